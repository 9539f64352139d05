/*
 * Describes how a capability request is read from JSON and assembles the JSON answers that go
 * back. The field table ties each request key to a payload member. On the way out, a provenance
 * object built here is meant to be passed into the success or error answer, together with a
 * latency such as the one measured from a steady start time. Apart from the field table, which is
 * built once, the functions keep no state between calls.
 */
#include "core/runtime/capability_records.hpp"

namespace hm {

std::string default_execution_mode() { return "local-only"; }
// Delegates so that the two defaults cannot drift apart.
std::string default_security_mode() { return default_execution_mode(); }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid; C++ makes that first initialisation thread-safe. The push order matters because it
// is also the order of the positional form: a field inserted in the middle shifts the ones after
// it, and `input` has to stay last to remain the one that can be left off.
const json::Record<CapabilityInvokePayload>& capability_invoke_payload_record() {
  using P = CapabilityInvokePayload;
  using json::Presence;
  static const json::Record<P> record = [] {
    json::Record<P> r;
    r.name = "CapabilityInvokePayload";
    r.fields.push_back(json::field("capability", &P::capability, Presence::required));
    // Both security spellings fill the same member as `executionMode`, so later code has a single
    // mode to look at.
    r.fields.push_back(
        json::field("executionMode", &P::execution_mode, Presence::defaulted, {"securityMode", "security_mode"}));
    r.fields.push_back(json::field("cloudAuthorized", &P::cloud_authorized, Presence::defaulted));
    r.fields.push_back(json::field("preferredModelId", &P::preferred_model_id, Presence::nullable));
    r.fields.push_back(json::field("cloudEndpoint", &P::cloud_endpoint, Presence::nullable));
    r.fields.push_back(json::field("cloudApiKey", &P::cloud_api_key, Presence::nullable));
    r.fields.push_back(json::field("cloudModel", &P::cloud_model, Presence::nullable));
    r.fields.push_back(json::field("adapterEndpoint", &P::adapter_endpoint, Presence::nullable, {"adapter_endpoint"}));
    r.fields.push_back(json::field("traceId", &P::trace_id, Presence::nullable));
    // Any value, null included; absent leaves null, so the positional form may end before it.
    json::Field<P> input;
    input.name = "input";
    input.presence = Presence::defaulted;
    input.read = [](json::Reader& reader, P& p) { return reader.read_any(p.input); };
    r.fields.push_back(std::move(input));
    return r;
  }();
  return record;
}

// A clock set before 1970 gives 0, since casting a negative count to unsigned would wrap to a huge
// number. Fractions are cut off: 1.9 s gives 1.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Uses the steady clock, so changes to the system time don't distort the result. A start that lies
// in the future gives 0, and part milliseconds are dropped: 1999 µs gives 1.
std::uint64_t latency_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

nlohmann::json build_provenance(std::string_view execution_mode, std::string_view actual_target,
                                bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                std::string_view model_version, std::string_view backend) {
  nlohmann::json p = nlohmann::json::object();
  // The views are copied into strings, so the object may outlive the caller's buffers.
  p["executionMode"] = std::string(execution_mode);
  p["actualTarget"] = std::string(actual_target);
  p["fallbackTriggered"] = fallback_triggered;
  p["cloudAuthorized"] = cloud_authorized;
  p["modelId"] = std::string(model_id);
  p["modelVersion"] = std::string(model_version);
  p["backend"] = std::string(backend);
  p["simulated"] = false;
  // Written as a string of decimal digits, not a JSON number, and taken when the provenance is
  // built rather than when the request began.
  p["timestamp"] = std::to_string(unix_seconds_now());
  return p;
}

nlohmann::json build_provenance_with_endpoint(std::string_view execution_mode, std::string_view actual_target,
                                              bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                              std::string_view model_version, std::string_view backend,
                                              std::string_view endpoint, bool simulated) {
  auto p = build_provenance(execution_mode, actual_target, fallback_triggered, cloud_authorized, model_id,
                            model_version, backend);
  p["endpoint"] = std::string(endpoint);
  // Replaces the false set by the plain builder; assigning to an existing key overwrites it.
  p["simulated"] = simulated;
  return p;
}

nlohmann::json capability_success_answer(std::string_view capability, nlohmann::json output, nlohmann::json provenance,
                                         std::optional<nlohmann::json> memory, std::uint64_t latency_ms) {
  nlohmann::json a = nlohmann::json::object();
  a["ok"] = true;
  a["capability"] = std::string(capability);
  a["output"] = std::move(output);
  a["provenance"] = std::move(provenance);
  // Without a value the key is left out altogether, not written as null.
  if (memory) a["memory"] = std::move(*memory);
  a["latencyMs"] = latency_ms;
  return a;
}

// Unlike a success answer, this may lack provenance, so readers should check `ok` before relying
// on that key.
nlohmann::json capability_error_answer(std::string_view capability, std::string_view error_code,
                                       std::string_view error_message, std::optional<nlohmann::json> provenance,
                                       std::optional<nlohmann::json> memory, std::uint64_t latency_ms) {
  nlohmann::json a = nlohmann::json::object();
  a["ok"] = false;
  a["capability"] = std::string(capability);
  a["errorCode"] = std::string(error_code);
  a["errorMessage"] = std::string(error_message);
  if (provenance) a["provenance"] = std::move(*provenance);
  if (memory) a["memory"] = std::move(*memory);
  a["latencyMs"] = latency_ms;
  return a;
}

}  // namespace hm
