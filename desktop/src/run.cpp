#include "desktop/src/run.hpp"

#include "core/config/config.hpp"
#include "core/gateway/gateway.hpp"
#include "core/http/http_client.hpp"
#include "core/stack/stack.hpp"
#include "core/sys/net.hpp"
#include "desktop/src/app_config.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/fatal.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "desktop/src/setup_hook.hpp"
#include "desktop/src/shutdown.hpp"
#include "desktop/src/system_opener.hpp"
#include "desktop/src/webview_host.hpp"

#include <unistd.h>
#include <cstdio>

namespace hm::desktop {

namespace {

std::string gateway_error_debug(const GatewayError& error) {
  return "GatewayError { kind: " + debug_quoted(error.kind) + ", message: " + debug_quoted(error.message) + " }";
}

// The stack runs only for the exact switch "1" and a root that is present.
std::optional<LocalStackOrchestrator> start_stack_if_asked() {
  auto settings = stack_settings();
  if (!settings) return std::nullopt;
  auto started = LocalStackOrchestrator::start(settings->runtime_root, settings->web_mode);
  // A stack that cannot start leaves the program as without the switch.
  if (!started) return std::nullopt;
  return std::move(*started);
}

}  // namespace

void run() {
  // Room for as many connections as the system lets the program hold: the gateway takes
  // a descriptor for each client and each upstream connection.
  net::raise_open_files_limit();

  // Installed first, so a SIGTERM or SIGINT during start-up is handled by the exit
  // routine once the loop runs instead of leaving the stack's process group behind.
  WebviewHost* live_host = nullptr;
  exit_on_termination_signals([&live_host] {
    if (live_host) live_host->request_exit();
  });

  // The core runtime.
  auto core = AsyncRuntime::create();
  if (!core) fail_startup("failed to create the asynchronous runtime", debug_quoted(core.error()));
  std::shared_ptr<AsyncRuntime> core_runtime = std::move(*core);

  // The configuration.
  CoreConfig config = CoreConfig::from_env();
  std::string update_manifest_url = config.update_manifest_url;

  // The gateway, listening before anything else starts.
  auto gateway = start_gateway_blocking(core_runtime->executor(), std::move(config));
  if (!gateway) fail_startup("failed to start hollowmere-core local gateway", gateway_error_debug(gateway.error()));

  // The optional stack.
  std::optional<LocalStackOrchestrator> stack = start_stack_if_asked();

  // The host, with its own runtime for the asynchronous commands.
  auto host = make_gtk_webview_host();
  auto host_runtime_made = AsyncRuntime::create(1);
  if (!host_runtime_made) {
    stack.reset();  // releasing it kills the stack's group: nothing is left behind
    fail_startup("failed to build the desktop application", debug_quoted(host_runtime_made.error()));
  }
  std::shared_ptr<AsyncRuntime> host_runtime = std::move(*host_runtime_made);

  // The shell's own client and the state the commands and the exit share.
  auto state = std::make_shared<AppCoreState>();
  state->gateway_url = gateway->gateway_url();
  state->update_manifest_url = std::move(update_manifest_url);
  state->http_client = std::make_shared<http::HttpClient>(host_runtime->executor(), shell_client_config());
  state->update_manager = gateway->update_manager();
  state->gateway.emplace(std::move(*gateway));
  state->stack = std::move(stack);

  // The commands and the setup hook.
  auto dispatcher =
      std::make_shared<IpcDispatcher>(desktop_commands(state, open_with_system_handler), host_runtime->executor());
  host->set_ipc_handler(
      [dispatcher](IpcCall call, IpcResponder respond) { return dispatcher->dispatch(std::move(call), respond); });
  host->set_setup_hook([state](WebviewHost& h) { return run_setup_hook(h, state->gateway_url); });

  // The application.
  if (auto built = host->build(app_host_config(default_webview_data_dir())); !built) {
    {
      std::lock_guard lock(state->stack_lock);
      state->stack.reset();
    }
    fail_startup("failed to build the desktop application", debug_quoted(built.error()));
  }
  live_host = host.get();

  // The loop; the first exit event runs the exit routine.
  ShutdownOnce shutdown(state, core_runtime->executor());
  host->run([&shutdown, core_runtime](RunEvent) { shutdown(); });

  // The runtimes are never shut down; they end with the process.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace hm::desktop
