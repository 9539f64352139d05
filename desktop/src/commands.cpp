/*
 * Turns plain values and a shared context into the JSON or error text that the window's commands
 * answer with. Opening a link first chooses a target and then awaits the opener it was given; the
 * update commands forward to the shared manager and convert its records. The coroutines take their
 * arguments by value or shared_ptr, since they can be suspended after the caller's frame is gone.
 */
#include "desktop/src/commands.hpp"

#include "core/base/build_config.hpp"
#include "core/updater/updater.hpp"

#include <boost/url/parse.hpp>

namespace hm::desktop {

nlohmann::ordered_json DesktopBridgeInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["engine"] = engine;
  out["gateway_url"] = gateway_url;
  out["runtime_execute_url"] = runtime_execute_url;
  out["supports_desktop"] = supports_desktop;
  out["supports_browser"] = supports_browser;
  out["supports_websocket_proxy"] = supports_websocket_proxy;
  out["supports_unified_runtime"] = supports_unified_runtime;
  return out;
}

DesktopBridgeInfo get_desktop_info(std::string_view gateway_url) {
  DesktopBridgeInfo info;
  info.version = build::version;
  info.engine = std::string(desktop_engine_label);
  info.gateway_url = std::string(gateway_url);
  info.runtime_execute_url = std::string(gateway_url) + "/v1/runtime/execute";
  return info;
}

bool is_loopback_http_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http" || !parsed->has_authority()) return false;
  if (parsed->has_userinfo()) return false;
  // After an authority the path is empty or begins with "/". Boost.URL 1.81 also takes
  // "http://127.0.0.1.example.net/" as host 127.0.0.1 and path ".example.net/", which a
  // browser reads as the host 127.0.0.1.example.net.
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  return parsed->host_type() == boost::urls::host_type::ipv4 && parsed->encoded_host() == "127.0.0.1";
}

std::string choose_browser_target(const std::optional<std::string>& url, std::string_view gateway_url) {
  if (url && (url->starts_with("https://") || is_loopback_http_url(*url))) return *url;
  return std::string(gateway_url);
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_in_browser(std::optional<std::string> url,
                                                                                std::string gateway_url,
                                                                                UrlOpener opener) {
  std::string target = choose_browser_target(url, gateway_url);
  auto opening = opener(target);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("failed to open browser: " + opened.error());
  // This is the chosen target, so a caller whose URL was replaced sees the gateway's address here.
  co_return target;
}

nlohmann::ordered_json get_update_status(const UpdateManager& manager) { return manager.download_state().to_json(); }

boost::asio::awaitable<nlohmann::ordered_json> check_for_update(std::shared_ptr<const CommandContext> context) {
  // The hm:: is needed: inside this namespace the bare name finds this coroutine first.
  auto checking = hm::check_for_update(context->http_client, context->update_manifest_url, std::string(build::version),
                                       *context->update_manager);
  const UpdateCheckResult result = co_await std::move(checking);
  co_return result.to_json();
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> download_update(
    std::shared_ptr<const CommandContext> context, DownloadUpdateRequest request) {
  auto starting = context->update_manager->start_download(context->http_client, std::move(request));
  auto started = co_await std::move(starting);
  // Only the start is reported here; later progress is read with get_update_status from the same
  // manager.
  if (!started) co_return std::unexpected(started.error());
  co_return started->to_json();
}

std::expected<nlohmann::ordered_json, std::string> install_update(const CommandContext& context,
                                                                  InstallUpdateRequest request) {
  // The request is a copy, so clearing the override before the manager sees it leaves the caller's
  // value alone.
  request.platform_override.reset();
  auto installed = context.update_manager->install_update(request);
  if (!installed) return std::unexpected(installed.error());
  return installed->to_json();
}

}  // namespace hm::desktop
