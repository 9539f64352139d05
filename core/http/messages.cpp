// Header rules and look-up, and the framing errors of the bounded chunked reader.
#include "core/http/messages.hpp"

#include "core/base/text.hpp"
#include "core/http/http_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace hm::http {

namespace {

// Every header name of every proxied message is checked against this, byte by byte.
constexpr auto tchar_table = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "hm.http.framing"; }
  std::string message(int value) const override {
    switch (static_cast<FramingError>(value)) {
      case FramingError::chunk_line_too_long: return "chunk size line too long";
      case FramingError::trailer_section_too_large: return "trailer section too large";
    }
    return "chunked framing past its bounds";
  }
};

}  // namespace

const boost::system::error_category& framing_category() {
  static const FramingCategory category;
  return category;
}

bool is_valid_header_name(std::string_view name) {
  // No early exit: names are short, and a loop without branches runs through them faster.
  bool ok = !name.empty();
  for (const char c : name) ok &= tchar_table[static_cast<unsigned char>(c)];
  return ok;
}

bool is_valid_header_value(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  // Eight bytes at a time while none is a control byte or DEL: every value of every
  // proxied answer is checked here. A tab among them is looked at byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t del = word ^ (ones * 0x7f);
    if ((below_space | ((del - ones) & ~del & highs)) != 0) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b - 0x20u < 0x5fu) continue;  // space and visible ASCII, nearly every byte: one comparison
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
  return value;
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (text::ascii_iequals(trim_ows(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::ascii_iequals(key, name)) return &value;
  return nullptr;
}

void append_header_line(std::string& head, std::string_view name, std::string_view value) {
  // One growth check for the line's four parts: every header of every proxied head is
  // written here.
  const std::size_t at = head.size();
  const std::size_t line = name.size() + value.size() + 4;
  head.resize_and_overwrite(at + line, [&](char* p, std::size_t) {
    p = std::copy(name.begin(), name.end(), p + at);
    *p++ = ':';
    *p++ = ' ';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\r';
    *p = '\n';
    return at + line;
  });
}

}  // namespace hm::http
