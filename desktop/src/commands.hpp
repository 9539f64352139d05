// The IPC commands of the desktop window, as plain functions over the values they use,
// so they are tested without a window.
#pragma once
#include "core/updater/updater.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hm {
class UpdateManager;
namespace http {
class HttpClient;
}
}  // namespace hm

namespace hm::desktop {

// The values the commands read; they never change once the window runs, so no lock.
struct CommandContext {
  std::string gateway_url;
  std::string update_manifest_url;
  // The shell's own client: no timeouts, no User-Agent of its own.
  std::shared_ptr<http::HttpClient> http_client;
  // The gateway's manager, so the IPC commands and the update routes share one state.
  std::shared_ptr<UpdateManager> update_manager;
};

// Names the desktop host and the local core (the gateway's health answer has its own label).
inline constexpr std::string_view desktop_engine_label = "hollowmere-desktop-gtk+hollowmere-core";

// The answer of get_desktop_info, written in this key order.
struct DesktopBridgeInfo {
  std::string version;
  std::string engine;
  std::string gateway_url;
  std::string runtime_execute_url;
  bool supports_desktop = true;
  bool supports_browser = true;
  bool supports_websocket_proxy = true;
  bool supports_unified_runtime = true;

  nlohmann::ordered_json to_json() const;
};

DesktopBridgeInfo get_desktop_info(std::string_view gateway_url);

// Whether a URL is plain http on the loopback address itself: scheme "http" (as written),
// host exactly 127.0.0.1, any port, no user-info. The URL is parsed, so a host hidden
// behind user-info ("http://127.0.0.1:1@example.net/") is that other host.
bool is_loopback_http_url(std::string_view url);

// Only URLs beginning with "https://" (byte for byte) and loopback http URLs are opened as
// given; anything else, and no URL at all, opens the gateway.
std::string choose_browser_target(const std::optional<std::string>& url, std::string_view gateway_url);

// Opens a target with the system's handler and waits for it to end, holding no thread
// meanwhile; the error is the opener's text.
using UrlOpener = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string target)>;

// The target that was opened, or "failed to open browser: " and the opener's error.
boost::asio::awaitable<std::expected<std::string, std::string>> open_in_browser(std::optional<std::string> url,
                                                                                std::string gateway_url,
                                                                                UrlOpener opener);

// The shared manager's download state, as the record's JSON.
nlohmann::ordered_json get_update_status(const UpdateManager& manager);

// check_for_update: the update check with the shell's own client, its copy of the
// manifest URL and the compiled-in version; the UpdateCheckResult, never an error.
boost::asio::awaitable<nlohmann::ordered_json> check_for_update(std::shared_ptr<const CommandContext> context);

// download_update: starts the download with the shell's own client; the task stays on the
// runtime the command runs on. The UpdateDownloadState, or the start's error text.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> download_update(
    std::shared_ptr<const CommandContext> context, DownloadUpdateRequest request);

// install_update: synchronous, on the caller's (the main) thread; never a platform
// override, so it always acts for macOS. The InstallUpdateResult, or the error text.
std::expected<nlohmann::ordered_json, std::string> install_update(const CommandContext& context,
                                                                  InstallUpdateRequest request);

}  // namespace hm::desktop
