// Small text helpers shared by every module: UTF-8 checks and repair, ASCII case
// folding, hexadecimal digits, percent-decoding and Unicode white-space trimming.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace hm::text {

// The length of the well-formed UTF-8 sequence starting at s[i] (no overlongs, no
// surrogates, at most U+10FFFF), or 0 when none starts there. Requires i < s.size().
std::size_t utf8_sequence(std::string_view s, std::size_t i);
// The index of the first byte that does not start a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s);
bool valid_utf8(std::string_view s);
// Every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
bool is_ascii(std::string_view s);

// Tab and the visible ASCII bytes 32 to 126 only.
bool visible_ascii_or_tab(std::string_view s);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal when ASCII letters are compared without regard to case (other bytes exactly).
// Inline: every header line of every request meets it, mostly against a literal whose
// length already decides.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// "%XY" with two hex digits becomes that byte, "+" a space when asked; a "%" without two
// hex digits stays as written.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Without the Unicode White_Space characters at both ends.
std::string trim(std::string_view s);

}  // namespace hm::text
