/*
 * Starts and stops the local gateway. A start binds the listener, fills one GatewayState with
 * clients, stores and managers, builds the routes and the fallback from it, and spawns the serve
 * task; a failure on the way returns a GatewayError and the local objects free the port. The
 * caller gets a handle, which shares a GatewayRuntime with the serve task's completion handler.
 * Stopping signals the server, and the end of the serve task closes a channel on which shutdown()
 * waits. The two blocking functions do the same for callers outside a coroutine.
 */
#include "core/gateway/gateway.hpp"

#include "core/base/build_config.hpp"
#include "core/gateway/fallback.hpp"
#include "core/gateway/gateway_routes.hpp"
#include "core/gateway/request_classification.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_server.hpp"
#include "core/runtime/hardware_profile.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/stores/canvas_templates.hpp"
#include "core/stores/knowledge_store.hpp"
#include "core/sys/blocking.hpp"
#include "core/sys/net.hpp"
#include "core/updater/updater.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace hm {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the handle and the serve task's completion handler, so the channel is still there to
// close when the handle goes first.
struct GatewayRuntime {
  std::shared_ptr<GatewayState> state;
  std::shared_ptr<http::Server> server;
  std::unique_ptr<Signal> done;  // closed when the serve task has ended
};

GatewayHandle::GatewayHandle(std::string gateway_url, tcp::endpoint addr, std::shared_ptr<UpdateManager> update_manager,
                             std::shared_ptr<GatewayRuntime> runtime)
    : gateway_url_(std::move(gateway_url)),
      addr_(addr),
      update_manager_(std::move(update_manager)),
      runtime_(std::move(runtime)) {}

// The move leaves the source's runtime_ null, so destroying the source does not stop the gateway.
GatewayHandle::GatewayHandle(GatewayHandle&&) noexcept = default;

// The gateway held so far is told to stop before its runtime is replaced, or it would go on
// serving with no handle to it. The self-check keeps a self-move from stopping the gateway.
GatewayHandle& GatewayHandle::operator=(GatewayHandle&& other) noexcept {
  if (this != &other) {
    send_shutdown();
    gateway_url_ = std::move(other.gateway_url_);
    addr_ = other.addr_;
    update_manager_ = std::move(other.update_manager_);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

GatewayHandle::~GatewayHandle() { send_shutdown(); }

// Does nothing on a handle that was moved from or already shut down, since runtime_ is null then.
void GatewayHandle::send_shutdown() {
  if (runtime_ && runtime_->server) runtime_->server->shutdown();
}

// Null once the handle has been moved from or shut down, as both empty runtime_.
std::shared_ptr<GatewayState> gateway_state_for_testing(const GatewayHandle& handle) {
  return handle.runtime_ ? handle.runtime_->state : nullptr;
}

// Takes the runtime out of the handle first, so a second call returns at once and the destructor
// signals nothing more.
awaitable<void> GatewayHandle::shutdown() {
  auto runtime = std::move(runtime_);
  if (!runtime) co_return;
  if (runtime->server) runtime->server->shutdown();
  // No message is ever sent on the channel: closing it ends the receive with an error, which
  // as_tuple hands back as a value instead of throwing. A receive begun after the close ends the
  // same way.
  co_await runtime->done->async_receive(asio::as_tuple(asio::use_awaitable));
}

namespace {

std::string error_kind(const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return "address in use";
  if (ec == asio::error::access_denied) return "permission denied";
  if (ec == boost::system::errc::address_not_available) return "address not available";
  return "other";
}

// Tries the endpoints in order and returns the first that opens, binds and listens. When none
// does, the error of the last one tried is reported.
awaitable<std::expected<tcp::acceptor, GatewayError>> bind_listener(const CoreConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const std::string host(listen_host(config.host));
  // An error here only means that the host is a name, which then goes to the resolver; a literal
  // IP address skips it.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, config.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(config.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(GatewayError{"other", rec.message()});
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    // Without this check the loop below would not run, and the error returned would carry the
    // message of a success code.
    if (endpoints.empty()) co_return std::unexpected(GatewayError{"invalid input", "could not resolve to any address"});
  }
  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(ex);
    // Each step runs only if the one before succeeded, so bec keeps the first error. reuse_address
    // has to be set before bind to have an effect on it. A failed acceptor closes as its iteration
    // ends.
    boost::system::error_code bec = net::open_cloexec(acceptor, ep.protocol());
    if (!bec) acceptor.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) acceptor.bind(ep, bec);
    if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
    if (!bec) co_return std::move(acceptor);
    last = bec;
  }
  co_return std::unexpected(GatewayError{error_kind(last), last.message()});
}

}  // namespace

awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway(CoreConfig config, http::ServerLimits limits) {
  // The program's own template store starts empty: every listing is refused.
  auto store = SqliteCanvasTemplateStore::open_in_memory();
  // The store is opened before a port is bound, so a failure here leaves no listener behind.
  if (!store)
    co_return std::unexpected(GatewayError{"other", "failed to initialize template read store: " + store.error()});
  std::shared_ptr<CanvasTemplateReadPort> port = std::move(*store);
  co_return co_await start_gateway_with_template_store(std::move(config), std::move(port), limits);
}

// The state is filled before the serve task is spawned, so handlers read its services and
// configuration without a lock; runtime_mode, which a request can change, has its own.
awaitable<std::expected<GatewayHandle, GatewayError>> start_gateway_with_template_store(
    CoreConfig config, std::shared_ptr<CanvasTemplateReadPort> template_store, http::ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;

  // Listener and the URL naming its port.
  auto listener = co_await bind_listener(config);
  if (!listener) co_return std::unexpected(listener.error());
  boost::system::error_code ec;
  // The port is asked of the socket, not taken from the configuration: with port 0 the system
  // picks one, say 49213, and the URL must end in that number.
  auto addr = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(GatewayError{error_kind(ec), ec.message()});

  auto state = std::make_shared<GatewayState>();
  state->gateway_url = "http://127.0.0.1:" + std::to_string(addr.port());

  // The two outbound clients.
  state->local_client = std::make_shared<http::HttpClient>(ex, http::local_client_config());
  state->update_client = std::make_shared<http::HttpClient>(ex, http::update_client_config(config.version));

  // The update manager, shared with the handle and the desktop shell.
  auto as_path = [](const std::optional<std::string>& p) -> std::optional<std::filesystem::path> {
    if (!p) return std::nullopt;
    return std::filesystem::path(*p);
  };
  state->update_manager =
      std::make_shared<UpdateManager>(as_path(config.update_download_dir), as_path(config.web_hotfix_dir));

  // The knowledge database: the configured path, else the variable read now, else
  // the default path. No in-memory store stands in for one that cannot be opened.
  std::optional<std::string> db_path = config.knowledge_db_path;
  if (!db_path) db_path = knowledge_db_setting();
  // Opening the database is blocking file work, so it runs on the blocking pool and not on an
  // executor thread. Capturing by reference holds because this frame stays suspended until the
  // call is done.
  auto store = co_await blocking_pool().run(
      [&] { return LocalKnowledgeStore::open_configured(db_path, default_knowledge_db_path()); });
  if (!store)
    co_return std::unexpected(GatewayError{
        "other",
        "failed to initialize persistent local SQLite knowledge store (fail-closed, no silent in-memory fallback): " +
            store.error()});
  state->knowledge_store = std::move(*store);

  // Hardware tier and the memory manager sized for it.
  auto profile = co_await detect_hardware_profile_async();
  state->memory_manager = MemoryManager::for_tier(profile.tier);

  state->template_store = std::move(template_store);

  // Start instant and the initial mode.
  state->started_at = std::chrono::steady_clock::now();
  // The mode is kept in memory only: each start begins here, whatever an earlier run was set to.
  // Region and origin must belong together.
  state->runtime_mode = RuntimeModeState{"cloud-online", "cn", build::cloud_origin_cn};

  // State, router, serve task.
  state->config = std::move(config);
  auto runtime = std::make_shared<GatewayRuntime>();
  runtime->state = state;
  // The fallback's configuration pointer shares ownership with the state, so holding it keeps the
  // whole state alive without a second copy of the configuration. The state does not own the
  // server, so this makes no cycle.
  runtime->server = std::make_shared<http::Server>(
      gateway_routes(state),
      fallback_handler({std::shared_ptr<const CoreConfig>(state, &state->config), state->local_client}),
      is_allowed_local_origin,
      [configured = state->config.host](std::string_view host) { return is_allowed_host(host, configured); }, limits);
  // Must exist before the spawn, because the completion handler dereferences it.
  runtime->done = std::make_unique<Signal>(ex, 1);
  auto server = runtime->server;
  // This copy keeps the runtime, and with it the server whose serve() is running, alive until the
  // task has ended, even if the handle is dropped earlier.
  auto done = runtime;
  // The strand keeps the task's steps from running concurrently on a multi-threaded executor. The
  // handler closes the channel whether serve() returned or threw, so shutdown() is woken in both
  // cases.
  asio::co_spawn(asio::make_strand(ex), server->serve(std::move(*listener)),
                 [done](std::exception_ptr) { done->done->close(); });

  // The handle the caller keeps.
  co_return GatewayHandle(state->gateway_url, addr, state->update_manager, std::move(runtime));
}

std::expected<GatewayHandle, GatewayError> start_gateway_blocking(
    asio::any_io_executor executor, CoreConfig config, std::shared_ptr<CanvasTemplateReadPort> template_store,
    bool use_template_store, http::ServerLimits limits) {
  // The result travels in an optional because co_spawn needs a default-constructible value to pass
  // along with an exception, and GatewayHandle has no default constructor.
  auto fut = asio::co_spawn(
      executor,
      [config = std::move(config), template_store = std::move(template_store), use_template_store,
       limits]() mutable -> awaitable<std::optional<std::expected<GatewayHandle, GatewayError>>> {
        // The flag decides, not the pointer: when it is false, template_store is ignored.
        if (use_template_store)
          co_return co_await start_gateway_with_template_store(std::move(config), std::move(template_store), limits);
        co_return co_await start_gateway(std::move(config), limits);
      },
      asio::use_future);
  // get() rethrows what the coroutine threw; otherwise the optional holds a value, as both
  // branches return one.
  return std::move(*fut.get());
}

void shutdown_gateway_blocking(asio::any_io_executor executor, GatewayHandle handle, std::chrono::milliseconds limit) {
  // Shared with the coroutine, which may still be waiting after this function has returned on its
  // limit.
  auto shared = std::make_shared<GatewayHandle>(std::move(handle));
  auto fut = asio::co_spawn(
      executor, [shared]() -> awaitable<void> { co_await shared->shutdown(); }, asio::use_future);
  // The future comes from use_future, not std::async, so its destructor does not block and the
  // limit holds. An exception from the coroutine stays in the future, unread.
  fut.wait_for(limit);
}

}  // namespace hm
