#include "core/base/unicode.hpp"

#include "core/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace hm {

void unicode_lower_into(std::string_view text, std::string& out) {
  out.clear();
  if (text::is_ascii(text)) {
    // ASCII's default lower-case mapping is A-Z only; skip the UTF-16 round trip and
    // lower eight bytes at a time (every byte is below 0x80, so no sum carries over).
    out.resize(text.size());
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      const std::uint64_t above_z = x + (0x7f - 'Z') * ones;  // high bit set where byte > 'Z'
      const std::uint64_t from_a = x + (0x80 - 'A') * ones;   // high bit set where byte >= 'A'
      x |= ((from_a & ~above_z) & (0x80 * ones)) >> 2;        // 0x20 added to 'A'..'Z'
      std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the default mapping (no Turkish or Lithuanian rules), with
  // final sigma handled in context.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  unicode_lower_into(text, out);
  return out;
}

std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace hm
