# Writes a C++ source holding index.html and logo.webp of DIR as byte arrays.
function(hm_embed var file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "static const unsigned char ${var}_data[] = {${bytes}0x00};\nstatic constexpr std::size_t ${var}_size = ${size};\n" PARENT_SCOPE)
endfunction()
hm_embed(index "${DIR}/index.html")
hm_embed(logo "${DIR}/logo.webp")
file(WRITE "${OUT}.tmp" "// Generated from shell-ui/; do not edit.\n#include \"shell-ui/assets.hpp\"\n#include <cstddef>\n\n${index}${logo}
namespace hm::shell_ui {
std::optional<Asset> find_asset(std::string_view path) {
  auto view = [](const unsigned char* p, std::size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); };
  if (path == \"/\" || path == \"/index.html\") return Asset{view(index_data, index_size), \"text/html; charset=utf-8\"};
  if (path == \"/logo.webp\") return Asset{view(logo_data, logo_size), \"image/webp\"};
  return std::nullopt;
}
}  // namespace hm::shell_ui
")
file(RENAME "${OUT}.tmp" "${OUT}")
