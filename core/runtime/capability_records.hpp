// The capability runtime's shared records: the invocation request, what local execution
// hands back when it fails, the provenance object and the capability answers.
#pragma once
#include "core/base/env.hpp"
#include "core/base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

// "local-only": the mode of a request that names none.
std::string default_execution_mode();
// The same default, for the local tool request.
std::string default_security_mode();

using env::non_empty_trimmed;

struct CapabilityInvokePayload {
  std::string capability;
  std::string execution_mode = default_execution_mode();
  bool cloud_authorized = false;
  std::optional<std::string> preferred_model_id;
  std::optional<std::string> cloud_endpoint;
  std::optional<std::string> cloud_api_key;
  std::optional<std::string> cloud_model;
  std::optional<std::string> adapter_endpoint;
  std::optional<std::string> trace_id;
  nlohmann::json input;  // null when absent
};

// The reader of the request body: exact keys, aliases, nulls as absent.
const json::Record<CapabilityInvokePayload>& capability_invoke_payload_record();

// What local execution hands back when it fails; never written out whole.
struct LocalExecFailure {
  std::string code;
  std::string message;
  std::string model_id = "none";
  std::string model_version = "none";
  std::string backend = "local";
  std::optional<nlohmann::json> memory;
};

// Whole UNIX seconds now; 0 when the clock reads before 1970.
std::uint64_t unix_seconds_now();

// Whole milliseconds elapsed since `start`, rounded down.
std::uint64_t latency_ms_since(std::chrono::steady_clock::time_point start);

nlohmann::json build_provenance(std::string_view execution_mode, std::string_view actual_target,
                                bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                std::string_view model_version, std::string_view backend);

nlohmann::json build_provenance_with_endpoint(std::string_view execution_mode, std::string_view actual_target,
                                              bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                              std::string_view model_version, std::string_view backend,
                                              std::string_view endpoint, bool simulated);

// The capability answer of a success: `ok` true with the output, provenance, the
// memory result when there is one, and the latency.
nlohmann::json capability_success_answer(std::string_view capability, nlohmann::json output, nlohmann::json provenance,
                                         std::optional<nlohmann::json> memory, std::uint64_t latency_ms);

// The capability answer of a failure: `ok` false with the code and message; the
// provenance and memory where the caller has them.
nlohmann::json capability_error_answer(std::string_view capability, std::string_view error_code,
                                       std::string_view error_message, std::optional<nlohmann::json> provenance,
                                       std::optional<nlohmann::json> memory, std::uint64_t latency_ms);

}  // namespace hm
