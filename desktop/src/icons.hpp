// The application icons compiled into the program.
#pragma once
#include <string_view>
#include <vector>

namespace hm::desktop {
// The window icon in several sizes, smallest first, as PNG files.
std::vector<std::string_view> window_icon_pngs();
}  // namespace hm::desktop
