#include "core/http/answer_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

namespace hm::http {
namespace {

// RFC 9110 tchar.
constexpr std::array<bool, 256> token_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The bytes of a field value or a reason phrase: tab, space and visible characters,
// and bytes from 128 on (obs-text). No other control byte, no DEL.
constexpr bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// ASCII case ignored, for a token and a name written in lower-case letters and '-': of
// the bytes a token may hold, only the letters' upper case turns into one of those when
// the 0x20 bit is set.
bool is_name(std::string_view token, std::string_view lower) {
  if (token.size() != lower.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if ((token[i] | 0x20) != lower[i]) return false;
  return true;
}

// Whether every byte of [p, end) may stand in a field value: eight at a time while none
// is a control byte or DEL (a tab among them is looked at byte by byte).
bool all_value_bytes(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t del = word ^ (ones * 0x7f);
    if ((below_space | ((del - ones) & ~del & highs)) != 0) break;
    p += 8;
  }
  for (; p < end; ++p)
    if (!is_value_byte(static_cast<unsigned char>(*p))) return false;
  return true;
}

bool all_token_bytes(const char* p, const char* end) {
  bool all = true;
  for (; p < end; ++p) all &= token_bytes[static_cast<unsigned char>(*p)];
  return all;
}

// A length written as decimal digits only, within 64 bits.
std::optional<std::uint64_t> read_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A Connection value of plain tokens between commas. False for anything else, and for
// "upgrade", which only the full parser follows.
bool read_connection(std::string_view value, PlainAnswerHead& head) {
  for (;;) {
    const auto comma = value.find(',');
    const auto element = trim_ows(value.substr(0, comma));
    if (element.empty()) return false;
    for (const char c : element)
      if (!token_bytes[static_cast<unsigned char>(c)]) return false;
    if (is_name(element, "close"))
      head.asks_close = true;
    else if (is_name(element, "keep-alive"))
      head.asks_keep_alive = true;
    else if (is_name(element, "upgrade"))
      return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Notes what a field means for the framing and the connection. False when the full
// parser must settle it.
bool read_field(std::string_view name, std::string_view value, PlainAnswerHead& head) {
  switch (name.size()) {
    case 7: return !is_name(name, "upgrade");
    case 10: return !is_name(name, "connection") || read_connection(value, head);
    case 14:
      if (!is_name(name, "content-length")) return true;
      if (head.content_length) return false;  // given twice
      head.content_length = read_length(value);
      return head.content_length.has_value();
    case 16: return !is_name(name, "proxy-connection") || read_connection(value, head);
    case 17: return !is_name(name, "transfer-encoding");
    default: return true;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line that starts at `p`, up to its CR LF: its end (the CR), or nothing when it has
// no CR LF before `end` or a bare LF.
const char* line_end(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (!lf || lf == p || lf[-1] != '\r') return nullptr;
  return lf - 1;
}

std::optional<PlainAnswerHead> read_head(std::string_view bytes, std::size_t limit, Headers& headers) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), limit);
  const char* p = begin;
  PlainAnswerHead head;
  // "HTTP/1.x ddd " then the reason phrase to the line's end.
  if (end - p < 15 || std::string_view(p, 7) != "HTTP/1." || (p[7] != '0' && p[7] != '1') || p[8] != ' ' ||
      !is_digit(p[9]) || !is_digit(p[10]) || !is_digit(p[11]) || p[12] != ' ')
    return std::nullopt;
  head.version = p[7] == '1' ? 11 : 10;
  head.status = static_cast<unsigned>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
  const char* eol = line_end(p + 13, end);
  if (!eol || !all_value_bytes(p + 13, eol)) return std::nullopt;
  p = eol + 2;
  for (;;) {
    if (end - p < 2) return std::nullopt;
    if (p[0] == '\r') {
      if (p[1] != '\n') return std::nullopt;
      head.size = static_cast<std::size_t>(p + 2 - begin);
      return head;
    }
    eol = line_end(p, end);
    // The first byte after the line too: a line that goes on folded is left to the full
    // parser.
    if (!eol || end - eol < 3 || is_ows(eol[2])) return std::nullopt;
    const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(eol - p)));
    if (!colon || colon == p || !all_token_bytes(p, colon)) return std::nullopt;
    const char* value_at = colon + 1;
    const char* value_end = eol;
    while (value_at != value_end && is_ows(*value_at)) ++value_at;
    while (value_end != value_at && is_ows(value_end[-1])) --value_end;
    if (!all_value_bytes(value_at, value_end)) return std::nullopt;
    const std::string_view name(p, static_cast<std::size_t>(colon - p));
    const std::string_view value(value_at, static_cast<std::size_t>(value_end - value_at));
    p = eol + 2;
    if (!read_field(name, value, head)) return std::nullopt;
    // Room for a usual head at once instead of growing line by line.
    if (headers.empty()) headers.reserve(12);
    headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                         std::forward_as_tuple(value.data(), value.size()));
  }
}

}  // namespace

std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes, std::size_t limit, Headers& headers) {
  const auto kept = headers.size();
  auto head = read_head(bytes, limit, headers);
  if (!head) headers.resize(kept);
  return head;
}

}  // namespace hm::http
