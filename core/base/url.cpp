/*
 * Shortens a view first, so only the kept part is copied.
 */
#include "core/base/url.hpp"

namespace hm {

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace hm
