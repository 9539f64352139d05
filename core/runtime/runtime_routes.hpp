// The AI runtime's routes and the services they are built from: capability invocation,
// the catalog and policy, the memory table, unloading and the adapter registry, with the
// model routes and the local tools.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/config/config.hpp"
#include "core/http/route_types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}
class LocalKnowledgeStore;
class MemoryManager;

struct RuntimeServices {
  std::shared_ptr<http::HttpClient> local_client;
  std::shared_ptr<MemoryManager> memory_manager;
  std::shared_ptr<LocalKnowledgeStore> knowledge_store;  // the local tools search it
  std::shared_ptr<const CoreConfig> config;
};

// The body of POST /v1/runtime/unload; no id unloads every model.
struct UnloadRequest {
  std::optional<std::string> model_id;
};
const json::Record<UnloadRequest>& unload_request_record();

// Every route of the runtime, the model routes and the local tools included.
std::vector<http::Route> runtime_routes(const RuntimeServices& services);

}  // namespace hm
