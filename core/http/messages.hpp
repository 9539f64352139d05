// What both sides of an HTTP exchange share: header lines and the rules they follow.
// The client needs only these; the server's route types build on them.
#pragma once
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace hm::http {

// Header lines in the order received or to be sent; duplicates kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Header rules. A field name is an RFC 9110 token; a field value holds no control byte
// but tab (bytes from 128 on pass, as obs-text).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// Optional white space around a value: a space or a tab.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A header value without the spaces and tabs around it.
std::string_view trim_ows(std::string_view value);

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token);

// The first value of a header (names compare without regard to ASCII case).
const std::string* find_header(const Headers& headers, std::string_view name);

// Adds a line, built where it is kept: no pair of strings made first and moved in.
inline void add_header(Headers& headers, std::string_view name, std::string_view value) {
  headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                       std::forward_as_tuple(value.data(), value.size()));
}

// Appends "name: value" and its line end to a head being written by hand.
void append_header_line(std::string& head, std::string_view name, std::string_view value);

}  // namespace hm::http
