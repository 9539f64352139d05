# Writes a C++ source holding the PNG files of FILES (joined by "|") as byte arrays.
string(REPLACE "|" ";" FILES "${FILES}")
set(decls "")
set(list "")
set(i 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND decls "static const unsigned char icon${i}[] = {${bytes}0x00};\n")
  string(APPEND list "    {reinterpret_cast<const char*>(icon${i}), ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from icons/; do not edit.\n#include \"desktop/src/icons.hpp\"\n\n${decls}
namespace hm::desktop {
std::vector<std::string_view> window_icon_pngs() {
  return {
${list}  };
}
}  // namespace hm::desktop
")
file(RENAME "${OUT}.tmp" "${OUT}")
