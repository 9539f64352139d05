// The desktop program's compiled-in configuration: application, window, assets and the
// window's content security policy.
#pragma once
#include "core/base/webview_origins.hpp"
#include "desktop/src/webview_host.hpp"

#include <string>
#include <string_view>

namespace hm::desktop {

inline constexpr std::string_view product_name = "Hollowmere";
inline constexpr std::string_view app_identifier = "com.hollowmere.local";
// The launcher page is served under scheme://localhost, an origin the gateway's CORS
// filter admits.
inline constexpr std::string_view own_scheme = webview_scheme;
inline constexpr std::string_view own_origin = webview_scheme_origin;
static_assert(own_origin.starts_with(own_scheme) && own_origin.ends_with("://localhost"));
inline constexpr std::string_view main_window_label = "main";

// The policy sent with every asset of the program's own origin.
std::string content_security_policy();

// The main window: 1360 by 880, at least 960 by 640, centred, showing the launcher page.
WindowSpec main_window_spec();

// The whole host configuration with the compiled-in assets and icons; data_dir is where
// the webview keeps the page's storage.
HostConfig app_host_config(std::string data_dir);

// Where the webview keeps its storage: the user's data directory (XDG_DATA_HOME, else
// ~/.local/share) under the application identifier; empty when neither is known.
std::string default_webview_data_dir();

}  // namespace hm::desktop
