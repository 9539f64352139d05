// Small helpers for the base URLs the program is configured with.
#pragma once
#include <string>
#include <string_view>

namespace hm {

// Removes every trailing "/".
std::string strip_trailing_slashes(std::string_view text);

}  // namespace hm
