// Every module's route list. A handler is a function of the request alone: each list is
// built by a function that takes the services its routes need and captures them, so the
// HTTP layer and the subsystems never see the gateway's state.
#pragma once
#include "core/config/config.hpp"
#include "core/http/http.hpp"
#include "core/http/http_server.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}
struct GatewayState;
class LocalKnowledgeStore;
class MemoryManager;
class UpdateManager;
class CanvasTemplateReadPort;

// GET /_core/health, GET /_core/status, GET and POST /_core/mode: the gateway's own.
std::vector<http::Route> health_routes(std::shared_ptr<GatewayState> state);

struct UpdaterServices {
  std::shared_ptr<UpdateManager> update_manager;
  std::shared_ptr<http::HttpClient> update_client;
  std::shared_ptr<const CoreConfig> config;
};
// The update check, download, install, status and web hotfix routes.
std::vector<http::Route> updater_routes(UpdaterServices services);

// POST /v1/knowledge/ingest, POST /v1/knowledge/search, GET /v1/knowledge/stats,
// POST /v1/benchmark/record, GET /v1/benchmark/summary.
std::vector<http::Route> knowledge_routes(std::shared_ptr<LocalKnowledgeStore> store);

// GET /v1/canvas/templates.
std::vector<http::Route> canvas_templates_routes(std::shared_ptr<CanvasTemplateReadPort> store);

struct RuntimeServices {
  std::shared_ptr<http::HttpClient> local_client;
  std::shared_ptr<MemoryManager> memory_manager;
  std::shared_ptr<LocalKnowledgeStore> knowledge_store;  // the local tools search it
  std::shared_ptr<const CoreConfig> config;
};
// The AI runtime's routes.
std::vector<http::Route> runtime_routes(const RuntimeServices& services);

// How long each exchange of the model routes with Ollama may take, from connecting until
// the answer has been read.
struct OllamaTimeouts {
  std::chrono::milliseconds tags{2'000};
  std::chrono::milliseconds pull{600'000};
  std::chrono::milliseconds chat{120'000};
};
// GET /_core/models/status, POST /_core/models/pull, POST /_core/models/chat.
std::vector<http::Route> ollama_model_routes(const RuntimeServices& services, OllamaTimeouts timeouts = {});

// GET /v1/mcp/tools, POST /v1/mcp/invoke: the local tools, which never leave the machine.
std::vector<http::Route> local_mcp_routes(const RuntimeServices& services);

struct FallbackServices {
  std::shared_ptr<const CoreConfig> config;
  std::shared_ptr<http::HttpClient> local_client;
};
// The fallback for every path no route names: WebSocket bridge, API proxy, static web
// application, web upstream proxy, or 503.
http::Fallback fallback_handler(FallbackServices services);

// The whole table, in the gateway's order.
std::vector<http::Route> gateway_routes(const std::shared_ptr<GatewayState>& state);

}  // namespace hm
