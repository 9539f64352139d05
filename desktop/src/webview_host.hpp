// The desktop webview host: a small interface of ours over the platform's window and
// webview, so start-up, the IPC commands and the exit routine do not depend on the toolkit.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::desktop {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // an asset path under the host's own origin, e.g. "index.html"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
};

// What the host serves under its own origin.
struct AssetAnswer {
  std::string_view bytes;
  std::string_view mime_type;
};
using AssetResolver = std::function<std::optional<AssetAnswer>(std::string_view path)>;

struct HostConfig {
  std::string product_name;
  std::string identifier;
  // The host's own origin is scheme "://localhost".
  std::string scheme;
  // Sent with every asset the host serves.
  std::string content_security_policy;
  AssetResolver assets;
  std::vector<WindowSpec> windows;
  std::vector<std::string_view> icon_pngs;
  // Where the webview keeps its storage; empty: nothing is kept on disk.
  std::string data_dir;
};

enum class RunEvent {
  exit_requested,  // the loop is about to end (last window closed, an exit asked for)
  exit,            // the loop has ended
};

// One call from the page: the command name and its arguments as JSON text.
struct IpcCall {
  std::string command;
  std::string args_json;
};
// The JSON text of the result, or the plain message the page's promise is rejected with.
using IpcResult = std::expected<std::string, std::string>;
// Answers a call once; may be called from any thread.
using IpcResponder = std::function<void(IpcResult)>;
// Returns false when it does not know the command; the host then answers with its own
// unknown-command error.
using IpcHandler = std::function<bool(IpcCall call, IpcResponder respond)>;

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;

  virtual void set_ipc_handler(IpcHandler handler) = 0;
  // Called once when the event loop is ready, right after the windows were created.
  virtual void set_setup_hook(std::function<bool(WebviewHost&)> hook) = 0;

  // Creates the configured windows; the message says what failed.
  virtual std::expected<void, std::string> build(HostConfig config) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;
  virtual std::optional<std::string> current_url(std::string_view label) const = 0;
  // Whether the window's page is still loading (a navigation has not finished).
  virtual bool is_loading(std::string_view label) const = 0;

  // Evaluates a script in a window's page; the callback gets the value's JSON text or
  // the script's error (used by tests and diagnostics).
  virtual void evaluate_script(std::string_view label, std::string script,
                               std::function<void(std::expected<std::string, std::string>)> done) = 0;

  // Asks the loop to end as if the last window had been closed. Safe from the loop's thread only.
  virtual void request_exit() = 0;

  // Runs the event loop on the calling thread until it ends; on_event sees both run events.
  virtual void run(std::function<void(RunEvent)> on_event) = 0;
};

// The GTK 3 + WebKitGTK 4.1 host.
std::unique_ptr<WebviewHost> make_gtk_webview_host();

// Ends the event loop through the host's usual exit path on SIGTERM and SIGINT. The
// signals are handled from the event loop, so one that arrives during start-up waits for it.
void exit_on_termination_signals(std::function<void()> request_exit);

}  // namespace hm::desktop
