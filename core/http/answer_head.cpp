#include "core/http/answer_head.hpp"

#include <array>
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

// ASCII case ignored; `lower` is written in lower case.
bool is_name(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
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
  p += 13;
  while (p < end && is_value_byte(static_cast<unsigned char>(*p))) ++p;
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return std::nullopt;
  p += 2;
  for (;;) {
    if (end - p < 2) return std::nullopt;
    if (p[0] == '\r') {
      if (p[1] != '\n') return std::nullopt;
      head.size = static_cast<std::size_t>(p + 2 - begin);
      return head;
    }
    const char* const name_at = p;
    while (p < end && token_bytes[static_cast<unsigned char>(*p)]) ++p;
    if (p == name_at || p == end || *p != ':') return std::nullopt;
    const std::string_view name(name_at, static_cast<std::size_t>(p - name_at));
    ++p;
    while (p < end && is_ows(*p)) ++p;
    const char* const value_at = p;
    while (p < end && is_value_byte(static_cast<unsigned char>(*p))) ++p;
    // The line's end, and the first byte after it: a line that goes on folded is left
    // to the full parser.
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || is_ows(p[2])) return std::nullopt;
    const char* value_end = p;
    while (value_end != value_at && is_ows(value_end[-1])) --value_end;
    const std::string_view value(value_at, static_cast<std::size_t>(value_end - value_at));
    p += 2;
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
