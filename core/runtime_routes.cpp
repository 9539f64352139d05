// The runtime's memory, unload and adapters endpoints.
#include "core/gateway.hpp"
#include "core/memory_manager.hpp"
#include "core/native_adapters.hpp"
#include "core/runtime_v2.hpp"

namespace hm {

const json::Record<UnloadRequest>& unload_request_record() {
  static const json::Record<UnloadRequest> r{
      "UnloadRequest", {json::field("model_id", &UnloadRequest::model_id, json::Presence::nullable)}};
  return r;
}

namespace {

// Present from the gateway's start on; a state without one is a wiring fault.
std::optional<http::Response> missing_memory_manager(const std::shared_ptr<GatewayState>& state) {
  if (state && state->memory_manager) return std::nullopt;
  return http::Response::text(500, "memory manager not available");
}

}  // namespace

boost::asio::awaitable<http::Response> v1_runtime_memory(http::Request, std::shared_ptr<GatewayState> state) {
  if (auto fault = missing_memory_manager(state)) co_return *fault;
  co_return http::Response::json(200, to_ordered_json(state->memory_manager->snapshot()));
}

boost::asio::awaitable<http::Response> v1_runtime_unload(http::Request request, std::shared_ptr<GatewayState> state) {
  UnloadRequest body;
  if (auto rejected = http::read_json_body(request, unload_request_record(), body)) co_return *rejected;
  if (auto fault = missing_memory_manager(state)) co_return *fault;
  auto unloaded = state->memory_manager->unload(body.model_id);
  const auto snapshot = state->memory_manager->snapshot();
  co_return http::Response::json(
      200, nlohmann::json{{"ok", true}, {"unloaded", std::move(unloaded)}, {"memory", to_json(snapshot)}});
}

boost::asio::awaitable<http::Response> v1_runtime_adapters(http::Request, std::shared_ptr<GatewayState>) {
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& spec : native_adapter_registry()) adapters.push_back(to_json(spec));
  co_return http::Response::json(200, nlohmann::json{{"adapters", std::move(adapters)},
                                                     {"localVectorEngine", "lancedb-columnar-compat"},
                                                     {"ok", true},
                                                     {"storageScheme", "B"}});
}

std::vector<http::Route> runtime_routes() {
  return {
      {"GET", "/v1/runtime/memory", v1_runtime_memory},
      {"POST", "/v1/runtime/unload", v1_runtime_unload},
      {"GET", "/v1/runtime/adapters", v1_runtime_adapters},
  };
}

}  // namespace hm
