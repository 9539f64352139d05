// The desktop webview's own origins: its custom-scheme origin and the http and https
// origins of its localhost alias. The gateway's CORS filter and the desktop host share them.
#pragma once
#include <array>
#include <string_view>

namespace hm {
inline constexpr std::string_view webview_scheme = "hollowmere";
inline constexpr std::string_view webview_scheme_origin = "hollowmere://localhost";
inline constexpr std::array<std::string_view, 3> webview_origins = {
    "hollowmere://localhost",
    "http://hollowmere.localhost",
    "https://hollowmere.localhost",
};
}  // namespace hm
