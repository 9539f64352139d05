/*
 * Holds the data side of the gateway's own endpoints: the status as JSON, the boot stage derived
 * from two probe results, and the description by which a mode change is read.
 */
#include "core/gateway/health.hpp"

namespace hm {

// ordered_json keeps keys in the order of assignment, so moving a line changes the output.
nlohmann::ordered_json to_json(const CoreStatus& s) {
  nlohmann::ordered_json j;
  j["ok"] = s.ok;
  j["engine"] = s.engine;
  j["version"] = s.version;
  j["gateway_url"] = s.gateway_url;
  j["api_upstream"] = s.api_upstream;
  j["api_reachable"] = s.api_reachable;
  j["web_reachable"] = s.web_reachable;
  j["boot_stage"] = s.boot_stage;
  j["web_mode"] = s.web_mode;
  j["supports_desktop"] = s.supports_desktop;
  j["supports_browser"] = s.supports_browser;
  j["supports_websocket_proxy"] = s.supports_websocket_proxy;
  j["update_manifest_url"] = s.update_manifest_url;
  j["uptime_secs"] = s.uptime_secs;
  return j;
}

std::string boot_stage_for(bool api_reachable, bool web_reachable) {
  if (api_reachable && web_reachable) return "ready";
  if (!api_reachable && !web_reachable) return "waiting-services";
  return "starting";
}

// Built on the first call and shared afterwards; C++ makes that initialization thread-safe, so
// concurrent requests need no lock.
const json::Record<UpdateModeRequest>& update_mode_request_record() {
  static const json::Record<UpdateModeRequest> record{
      "UpdateModeRequest",
      {
          json::field("mode", &UpdateModeRequest::mode, json::Presence::nullable),
          json::field("cloud_region", &UpdateModeRequest::cloud_region, json::Presence::nullable),
      }};
  return record;
}

}  // namespace hm
