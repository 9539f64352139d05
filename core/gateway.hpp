// The local gateway: start, shared state, route table, shutdown.
#pragma once
#include "core/config.hpp"
#include "core/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace hm {

namespace http {
class HttpClient;
}
class LocalKnowledgeStore;
class MemoryManager;
class UpdateManager;
class CanvasTemplateReadPort;

struct RuntimeModeState {
  std::string mode = "cloud-online";
  std::string cloud_region = "cn";
  std::string cloud_origin;
};

struct GatewayState {
  CoreConfig config;
  std::string gateway_url;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<http::HttpClient> local_client;
  std::shared_ptr<http::HttpClient> update_client;
  std::shared_ptr<LocalKnowledgeStore> knowledge_store;
  std::shared_ptr<MemoryManager> memory_manager;
  std::shared_ptr<UpdateManager> update_manager;
  std::shared_ptr<CanvasTemplateReadPort> template_store;
  // Held only to copy or set the three fields, never across a wait.
  mutable std::shared_mutex runtime_mode_lock;
  RuntimeModeState runtime_mode;
};

// A start failure: a kind ("invalid input", "other", or the system's error name) and a message.
struct GatewayError {
  std::string kind;
  std::string message;
};

class GatewayHandle;

boost::asio::awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway(CoreConfig config);
boost::asio::awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway_with_template_store(
    CoreConfig config, std::shared_ptr<CanvasTemplateReadPort> template_store);

}  // namespace hm
