// The setup hook: with HOLLOWMERE_STATIC_WEB_DIR present (any value, even empty), the
// main window leaves the launcher page for the gateway at once.
#pragma once
#include "desktop/src/webview_host.hpp"

#include <string_view>

namespace hm::desktop {

// Always reports success; a missing window, an unparsable URL or a failed navigation
// leaves the window as it is.
bool run_setup_hook(WebviewHost& host, std::string_view gateway_url);

}  // namespace hm::desktop
