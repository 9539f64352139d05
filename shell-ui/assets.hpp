// The launcher page's assets, compiled into the program.
#pragma once
#include <optional>
#include <string_view>

namespace hm::shell_ui {
struct Asset {
  std::string_view bytes;
  std::string_view mime_type;
};
// The asset at a path such as "/index.html" or "/logo.webp"; "/" is the page.
std::optional<Asset> find_asset(std::string_view path);
}  // namespace hm::shell_ui
