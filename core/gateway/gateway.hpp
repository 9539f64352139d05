// The local gateway: start, shared state, route table, shutdown.
#pragma once
#include "core/config/config.hpp"
#include "core/http/route_types.hpp"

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

// The serve task's completion and the shutdown signal, shared by the handle and the task.
struct GatewayRuntime;

// What the caller of start_gateway keeps. Dropping it sends the shutdown signal without
// waiting; shutdown() sends it and waits for the serve task.
class GatewayHandle {
 public:
  GatewayHandle(std::string gateway_url, boost::asio::ip::tcp::endpoint addr,
                std::shared_ptr<UpdateManager> update_manager, std::shared_ptr<GatewayRuntime> runtime);
  GatewayHandle(GatewayHandle&&) noexcept;
  GatewayHandle& operator=(GatewayHandle&&) noexcept;
  ~GatewayHandle();

  const std::string& gateway_url() const { return gateway_url_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  const std::shared_ptr<UpdateManager>& update_manager() const { return update_manager_; }

  // Signals and waits for the serve task (returns at once when it has already ended).
  boost::asio::awaitable<void> shutdown();

 private:
  friend std::shared_ptr<GatewayState> gateway_state_for_testing(const GatewayHandle& handle);
  void send_shutdown();
  std::string gateway_url_;
  boost::asio::ip::tcp::endpoint addr_;
  std::shared_ptr<UpdateManager> update_manager_;
  std::shared_ptr<GatewayRuntime> runtime_;
};

// The running gateway's state (tests inspect the shared services through it).
std::shared_ptr<GatewayState> gateway_state_for_testing(const GatewayHandle& handle);

// `limits`: the connection time limits (tests shorten them).
boost::asio::awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway(CoreConfig config,
                                                                                 http::ServerLimits limits = {});
boost::asio::awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway_with_template_store(
    CoreConfig config, std::shared_ptr<CanvasTemplateReadPort> template_store, http::ServerLimits limits = {});

// Runs start_gateway on `executor` and blocks the calling thread (which must not be one
// of the runtime's own threads) until it has started or failed.
std::expected<GatewayHandle, GatewayError> start_gateway_blocking(
    boost::asio::any_io_executor executor, CoreConfig config,
    std::shared_ptr<CanvasTemplateReadPort> template_store = nullptr, bool use_template_store = false,
    http::ServerLimits limits = {});

// Signals the shutdown and waits for the serve task at most `limit`, blocking the calling
// thread; the serve task goes on by itself when the limit runs out.
void shutdown_gateway_blocking(boost::asio::any_io_executor executor, GatewayHandle handle,
                               std::chrono::milliseconds limit);

}  // namespace hm
