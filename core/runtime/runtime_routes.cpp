// The runtime's endpoints: capability invocation, the catalog and policy, the memory
// table, unloading and the adapter registry.
#include "core/runtime/runtime_routes.hpp"

#include "core/http/http_rules.hpp"
#include "core/runtime/capability_exec.hpp"
#include "core/runtime/hardware_profile.hpp"
#include "core/runtime/local_mcp_routes.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/model_catalog.hpp"
#include "core/runtime/native_adapters.hpp"
#include "core/runtime/ollama_models_routes.hpp"

namespace hm {

const json::Record<UnloadRequest>& unload_request_record() {
  // Nullable lets a body leave model_id out or send null; the unload handler passes the field on
  // to the memory manager as it was read.
  static const json::Record<UnloadRequest> r{
      "UnloadRequest", {json::field("model_id", &UnloadRequest::model_id, json::Presence::nullable)}};
  return r;
}

namespace {

// Present from the gateway's start on; a route list without one is a wiring fault.
std::optional<http::Response> missing_memory_manager(const std::shared_ptr<MemoryManager>& memory) {
  // Handlers call this before they dereference the manager and return the response it gives, so a
  // null pointer ends as a 500 and not a crash.
  if (memory) return std::nullopt;
  return http::Response::text(500, "memory manager not available");
}

boost::asio::awaitable<http::Response> v1_runtime_memory(std::shared_ptr<MemoryManager> memory) {
  if (auto fault = missing_memory_manager(memory)) co_return *fault;
  // This answer is the snapshot itself, written by to_ordered_json, while unloading nests a
  // snapshot written by to_json. Check both when the snapshot's members change.
  co_return http::Response::json(200, to_ordered_json(memory->snapshot()));
}

// The request and the pointer are taken by value because a coroutine can outlast the handler call
// that started it; a reference to the caller's objects could dangle after a suspension.
boost::asio::awaitable<http::Response> v1_runtime_unload(http::Request request, std::shared_ptr<MemoryManager> memory) {
  UnloadRequest body;
  // The body is checked first, so a malformed request gets its rejection even when the manager is
  // missing.
  if (auto rejected = http::read_json_body(request, unload_request_record(), body)) co_return *rejected;
  if (auto fault = missing_memory_manager(memory)) co_return *fault;
  auto unloaded = memory->unload(body.model_id);
  // Taken after the unload, so "memory" shows the state that the unload left behind.
  const auto snapshot = memory->snapshot();
  co_return http::Response::json(
      200, nlohmann::json{{"ok", true}, {"unloaded", std::move(unloaded)}, {"memory", to_json(snapshot)}});
}

// Needs no services: the rows come from the fixed registry, and the engine and storage values are
// constants, not something probed at run time.
boost::asio::awaitable<http::Response> v1_runtime_adapters() {
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& spec : native_adapter_registry()) adapters.push_back(to_json(spec));
  co_return http::Response::json(200, nlohmann::json{{"adapters", std::move(adapters)},
                                                     {"localVectorEngine", "lancedb-columnar-compat"},
                                                     {"ok", true},
                                                     {"storageScheme", "B"}});
}

// Both invocation paths share this handler.
boost::asio::awaitable<http::Response> v1_capabilities_invoke(http::Request request, RuntimeServices services) {
  CapabilityInvokePayload payload;
  if (auto rejected = http::read_json_body(request, capability_invoke_payload_record(), payload)) co_return *rejected;
  if (auto fault = missing_memory_manager(services.memory_manager)) co_return *fault;
  // Both pointers are dereferenced below, so this test has to stay ahead of them.
  if (!services.local_client || !services.config)
    co_return http::Response::text(500, "capability runtime not available");
  // The reference points into the object held by services, a by-value parameter that lives in the
  // coroutine's frame, so it stays valid across the co_await.
  const auto& config = *services.config;
  // A host in the configuration wins; ollama_base_url() is called only when there is none.
  std::string ollama_base = config.ollama_host ? *config.ollama_host : ollama_base_url();
  auto task = invoke_capability(std::move(payload), *services.local_client, std::move(ollama_base),
                                *services.memory_manager, config);
  // An asio awaitable can be moved but not copied, hence the std::move. The status below is 200
  // whatever the answer holds.
  const auto answer = co_await std::move(task);
  co_return http::Response::json(200, answer);
}

boost::asio::awaitable<http::Response> v1_capabilities_catalog() {
  const auto hardware = co_await detect_hardware_profile_async();
  const auto catalog = load_embedded_catalog();
  // A catalog that cannot be loaded turns the whole answer into a 500 with the loader's error, and
  // the hardware already probed is dropped.
  if (!catalog) co_return http::Response::json(500, http::failure_body(catalog.error()));
  co_return http::Response::json(
      200, nlohmann::json{{"catalog", to_json(*catalog)}, {"hardware", to_json(hardware)}, {"ok", true}});
}

// A null configuration is no failure here, unlike in the invoke handler: the answer is still 200,
// with the three "Configured" members false.
boost::asio::awaitable<http::Response> v1_runtime_policy(std::shared_ptr<const CoreConfig> config) {
  const auto hardware = co_await detect_hardware_profile_async();
  // Each use below tests this flag before it touches config, and && stops there when it is false.
  // The answer tells only whether a key or URL is set, never its value: with just the cloud key
  // set, the three members read true, false, false.
  const bool configured = config != nullptr;
  co_return http::Response::json(
      200, nlohmann::json{
               {"cloudApiKeyConfigured", configured && config->cloud_api_key.has_value()},
               {"cloudEndpointConfigured", configured && config->cloud_base_url.has_value()},
               {"defaultMode", default_execution_mode()},
               {"hardware", to_json(hardware)},
               {"hardwareTier", hardware.tier},
               {"ok", true},
               {"privateAiEndpointConfigured", configured && config->private_ai_base_url.has_value()},
               {"supportedModes", nlohmann::json::array({"local-only", "hybrid-ai", "private-ai", "cloud-only"})}});
}

}  // namespace

// The handlers capture copies of the shared pointers, so the returned routes do not depend on the
// services argument and keep the manager and the configuration alive as long as they exist.
std::vector<http::Route> runtime_routes(const RuntimeServices& services) {
  auto memory = services.memory_manager;
  auto config = services.config;
  // One handler is registered under two paths, so invoke and execute cannot come to differ. Each
  // call copies the captured services into its own coroutine.
  const http::Handler invoke = [services](http::Request request) {
    return v1_capabilities_invoke(std::move(request), services);
  };
  std::vector<http::Route> routes{
      {"POST", "/v1/capabilities/invoke", invoke},
      {"POST", "/v1/runtime/execute", invoke},
      {"GET", "/v1/capabilities/catalog", [](http::Request) { return v1_capabilities_catalog(); }},
      {"GET", "/v1/runtime/policy", [config](http::Request) { return v1_runtime_policy(config); }},
      {"GET", "/v1/runtime/memory", [memory](http::Request) { return v1_runtime_memory(memory); }},
      {"POST", "/v1/runtime/unload",
       [memory](http::Request request) { return v1_runtime_unload(std::move(request), memory); }},
      {"GET", "/v1/runtime/adapters", [](http::Request) { return v1_runtime_adapters(); }},
  };
  // No timeouts are passed, so the defaults of OllamaTimeouts apply: 2 seconds for the model list,
  // 10 minutes for a pull and 2 minutes for a chat.
  std::ranges::move(ollama_model_routes(services), std::back_inserter(routes));
  std::ranges::move(local_mcp_routes(services), std::back_inserter(routes));
  return routes;
}

}  // namespace hm
