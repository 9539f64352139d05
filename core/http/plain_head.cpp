#include "core/http/plain_head.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace hm::http {
namespace {

// A length written as decimal digits only, within 64 bits.
std::optional<std::uint64_t> read_length(std::string_view value) {
  std::uint64_t n = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, ec] = std::from_chars(value.data(), end, n);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return n;
}

// A Connection value of plain tokens between commas. False for anything else, and for
// "upgrade", which only the full parser follows.
bool read_connection(std::string_view value, PlainHeadFraming& head) {
  for (;;) {
    const auto comma = value.find(',');
    const auto element = trim_ows(value.substr(0, comma));
    if (!is_valid_header_name(element)) return false;  // a token, as a name is
    if (text::ascii_iequals(element, "close"))
      head.asks_close = true;
    else if (text::ascii_iequals(element, "keep-alive"))
      head.asks_keep_alive = true;
    else if (text::ascii_iequals(element, "upgrade"))
      return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Notes what a field means for the framing and the connection. False when the full
// parser must settle it.
bool read_field(std::string_view name, std::string_view value, PlainHeadFraming& head) {
  if (text::ascii_iequals(name, "content-length")) {
    if (head.content_length) return false;  // given twice
    head.content_length = read_length(value);
    return head.content_length.has_value();
  }
  if (text::ascii_iequals(name, "connection") || text::ascii_iequals(name, "proxy-connection"))
    return read_connection(value, head);
  return !text::ascii_iequals(name, "transfer-encoding") && !text::ascii_iequals(name, "upgrade");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.0" or "HTTP/1.1" as 10 or 11; the other versions are the full parser's.
std::optional<int> http_1_version(std::string_view eight) {
  if (!eight.starts_with("HTTP/1.") || eight.size() != 8 || (eight[7] != '0' && eight[7] != '1')) return std::nullopt;
  return eight[7] == '1' ? 11 : 10;
}

// The line that starts at `p`, up to its CR LF: its end (the CR), or nothing when it has
// no CR LF before `end` or a bare LF.
const char* line_end(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (!lf || lf == p || lf[-1] != '\r') return nullptr;
  return lf - 1;
}

// The lines after the start line, which ends at `p`, to the blank line. False when the
// full parser must read them, as a name or value longer than a Beast field holds.
bool read_fields(const char* begin, const char* p, const char* end, PlainHeadFraming& head, Headers& headers) {
  for (;;) {
    if (end - p < 2) return false;
    if (p[0] == '\r') {
      if (p[1] != '\n') return false;
      head.size = static_cast<std::size_t>(p + 2 - begin);
      return true;
    }
    const char* eol = line_end(p, end);
    // The first byte after the line too: a line that goes on folded is left to the full
    // parser.
    if (!eol || end - eol < 3 || is_ows(eol[2])) return false;
    const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(eol - p)));
    if (!colon) return false;
    const std::string_view name(p, static_cast<std::size_t>(colon - p));
    if (name.size() > beast_field_limit || !is_valid_header_name(name)) return false;
    const std::string_view value = trim_ows({colon + 1, eol});
    if (value.size() > beast_field_limit || !is_valid_header_value(value)) return false;
    p = eol + 2;
    if (!read_field(name, value, head)) return false;
    // Room for a usual head at once instead of growing line by line.
    if (headers.empty()) headers.reserve(12);
    add_header(headers, name, value);
  }
}

std::optional<PlainAnswerHead> read_answer(std::string_view bytes, std::size_t limit, Headers& headers) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), limit);
  const char* p = begin;
  PlainAnswerHead head;
  // "HTTP/1.x ddd " then the reason phrase to the line's end.
  if (end - p < 15) return std::nullopt;
  const auto version = http_1_version({p, 8});
  if (!version || p[8] != ' ' || !is_digit(p[9]) || !is_digit(p[10]) || !is_digit(p[11]) || p[12] != ' ')
    return std::nullopt;
  head.version = *version;
  head.status = static_cast<unsigned>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
  const char* eol = line_end(p + 13, end);
  if (!eol || !is_valid_header_value({p + 13, eol})) return std::nullopt;
  if (!read_fields(begin, eol + 2, end, head, headers)) return std::nullopt;
  return head;
}

// Visible ASCII only: a target with bytes from 128 on, which Beast takes too, is its to read.
bool is_plain_target(std::string_view target) {
  bool ok = !target.empty();
  for (const char c : target) ok &= static_cast<unsigned char>(c) - 0x21u < 0x5eu;
  return ok;
}

std::optional<PlainRequestHead> read_request(std::string_view bytes, std::size_t limit, Headers& headers) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), limit);
  // "method SP target SP HTTP/1.x" to the line's end.
  const char* const eol = line_end(begin, end);
  if (!eol) return std::nullopt;
  const std::string_view line(begin, static_cast<std::size_t>(eol - begin));
  constexpr std::size_t version_size = 9;  // " HTTP/1.x"
  if (line.size() < version_size + 3 || line[line.size() - version_size] != ' ') return std::nullopt;
  const auto version = http_1_version(line.substr(line.size() - version_size + 1));
  if (!version) return std::nullopt;
  const auto rest = line.substr(0, line.size() - version_size);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  PlainRequestHead head;
  head.method = rest.substr(0, space);
  head.target = rest.substr(space + 1);
  if (!is_valid_header_name(head.method) || !is_plain_target(head.target)) return std::nullopt;
  head.version = *version;
  if (!read_fields(begin, eol + 2, end, head, headers)) return std::nullopt;
  return head;
}

// Whatever the reader leaves, it leaves `headers` as they were.
template <class Head, class Read>
std::optional<Head> keeping_lines(Read read, std::string_view bytes, std::size_t limit, Headers& headers) {
  const auto kept = headers.size();
  auto head = read(bytes, limit, headers);
  if (!head) headers.resize(kept);
  return head;
}

}  // namespace

std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes, std::size_t limit, Headers& headers) {
  return keeping_lines<PlainAnswerHead>(read_answer, bytes, limit, headers);
}

std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes, std::size_t limit, Headers& headers) {
  return keeping_lines<PlainRequestHead>(read_request, bytes, limit, headers);
}

}  // namespace hm::http
