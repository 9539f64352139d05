// The runtime's memory, unload and adapters endpoints.
#include "core/routes.hpp"
#include "core/memory_manager.hpp"
#include "core/native_adapters.hpp"
#include "core/runtime_v2.hpp"

namespace hm {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid for each later request.
const json::Record<UnloadRequest>& unload_request_record() {
  static const json::Record<UnloadRequest> r{
      "UnloadRequest", {json::field("model_id", &UnloadRequest::model_id, json::Presence::nullable)}};
  return r;
}

namespace {

// Present from the gateway's start on; a route list without one is a wiring fault.
std::optional<http::Response> missing_memory_manager(const std::shared_ptr<MemoryManager>& memory) {
  if (memory) return std::nullopt;
  return http::Response::text(500, "memory manager not available");
}

// The pointer is taken by value, so the coroutine frame owns a share of the manager for as long as
// the handler runs.
boost::asio::awaitable<http::Response> v1_runtime_memory(std::shared_ptr<MemoryManager> memory) {
  if (auto fault = missing_memory_manager(memory)) co_return *fault;
  co_return http::Response::json(200, to_ordered_json(memory->snapshot()));
}

// The body is read first, so a request with a bad body gets that rejection even when the manager
// is absent.
boost::asio::awaitable<http::Response> v1_runtime_unload(http::Request request, std::shared_ptr<MemoryManager> memory) {
  UnloadRequest body;
  if (auto rejected = http::read_json_body(request, unload_request_record(), body)) co_return *rejected;
  if (auto fault = missing_memory_manager(memory)) co_return *fault;
  auto unloaded = memory->unload(body.model_id);
  // Taken after the unload, so the memory figures in the reply describe the state it left behind.
  const auto snapshot = memory->snapshot();
  co_return http::Response::json(
      200, nlohmann::json{{"ok", true}, {"unloaded", std::move(unloaded)}, {"memory", to_json(snapshot)}});
}

boost::asio::awaitable<http::Response> v1_runtime_adapters() {
  // Made an array explicitly, so an empty registry is sent as [] and not as null.
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& spec : native_adapter_registry()) adapters.push_back(to_json(spec));
  co_return http::Response::json(200, nlohmann::json{{"adapters", std::move(adapters)},
                                                     {"localVectorEngine", "lancedb-columnar-compat"},
                                                     {"ok", true},
                                                     {"storageScheme", "B"}});
}

}  // namespace

std::vector<http::Route> runtime_routes(const RuntimeServices& services) {
  // The two memory handlers copy this pointer into their closures, so the manager lives at least
  // as long as the routes, whatever becomes of the services object.
  auto memory = services.memory_manager;
  std::vector<http::Route> routes{
      {"GET", "/v1/runtime/memory", [memory](http::Request) { return v1_runtime_memory(memory); }},
      {"POST", "/v1/runtime/unload",
       [memory](http::Request request) { return v1_runtime_unload(std::move(request), memory); }},
      {"GET", "/v1/runtime/adapters", [](http::Request) { return v1_runtime_adapters(); }},
  };
  // These lists follow the three routes above in the result; both are temporaries, so their
  // entries can be moved out.
  std::ranges::move(ollama_model_routes(services), std::back_inserter(routes));
  std::ranges::move(local_mcp_routes(services), std::back_inserter(routes));
  return routes;
}

}  // namespace hm
