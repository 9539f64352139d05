// The gateway's own endpoints: health, status (with the upstream probes) and the
// cloud-region mode.
#pragma once
#include "core/base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace hm {

// The label naming the local core's engine in /_core/health and /_core/status.
inline constexpr const char* core_engine_label = "hollowmere-local-core";

struct CoreStatus {
  bool ok = true;
  std::string engine;
  std::string version;
  std::string gateway_url;
  std::string api_upstream;
  bool api_reachable = false;
  bool web_reachable = false;
  std::string boot_stage;
  std::string web_mode;
  bool supports_desktop = true;
  bool supports_browser = true;
  bool supports_websocket_proxy = true;
  std::string update_manifest_url;
  std::uint64_t uptime_secs = 0;
};

nlohmann::ordered_json to_json(const CoreStatus& status);

// "ready" when both sides answer, "waiting-services" when neither does, else "starting".
std::string boot_stage_for(bool api_reachable, bool web_reachable);

struct UpdateModeRequest {
  std::optional<std::string> mode;
  std::optional<std::string> cloud_region;
};
const json::Record<UpdateModeRequest>& update_mode_request_record();

}  // namespace hm
