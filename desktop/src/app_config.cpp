/*
 * Gathers what the webview host needs to start into one HostConfig, from compiled-in constants and
 * a storage directory the caller passes in. The host's build step then takes the whole value over.
 * The directory is worked out by a separate function, and an empty result makes the host keep no
 * web data on disk.
 */
#include "desktop/src/app_config.hpp"

#include "core/base/build_config.hpp"
#include "core/config/config.hpp"
#include "desktop/src/icons.hpp"
#include "shell-ui/assets.hpp"

#include <fmt/format.h>

namespace hm::desktop {

std::string content_security_policy() {
  const std::string loopback = "http://127.0.0.1:*";
  const std::string cn = build::cloud_origin_cn;
  const std::string intl = build::cloud_origin_intl;
  const std::string manifest = build::update_manifest_origin;
  return fmt::format(
      "default-src 'self' {0} {1} {2}; "
      "script-src 'self' 'unsafe-inline' {0}; "
      "style-src 'self' 'unsafe-inline' {0}; "
      "font-src 'self' data: {0}; "
      "img-src 'self' data: blob: {0} https:; "
      "connect-src 'self' {0} ws://127.0.0.1:* {3} {1} {2}; "
      "media-src 'self' blob: {0}; "
      "base-uri 'self'; "
      "form-action 'self' {0} {1} {2}; "
      "frame-ancestors 'none'; "
      "object-src 'none'",
      loopback, cn, intl, manifest);
}

WindowSpec main_window_spec() {
  WindowSpec w;
  w.label = std::string(main_window_label);
  w.title = std::string(product_name);
  w.page = "index.html";
  w.width = 1360;
  w.height = 880;
  w.min_width = 960;
  w.min_height = 640;
  w.centred = true;
  return w;
}

HostConfig app_host_config(std::string data_dir) {
  HostConfig config;
  config.product_name = std::string(product_name);
  config.identifier = std::string(app_identifier);
  config.scheme = std::string(own_scheme);
  config.content_security_policy = content_security_policy();
  // A path without an asset gives nullopt, which the host answers with a 404.
  config.assets = [](std::string_view path) -> std::optional<AssetAnswer> {
    auto asset = shell_ui::find_asset(path);
    if (!asset) return std::nullopt;
    return AssetAnswer{asset->bytes, asset->mime_type};
  };
  config.windows.push_back(main_window_spec());
  config.icon_pngs = window_icon_pngs();
  config.data_dir = std::move(data_dir);
  return config;
}

std::string default_webview_data_dir() {
  // A relative setting is passed over: "data" falls through to the home directory, "/srv/data"
  // gives "/srv/data/com.hollowmere.local".
  if (auto xdg = xdg_data_home_setting(); xdg && xdg->starts_with('/')) return *xdg + "/" + std::string(app_identifier);
  if (auto home = unix_home_setting()) return *home + "/.local/share/" + std::string(app_identifier);
  return {};
}

}  // namespace hm::desktop
