// Answers, header look-up and the standard rejections shared by the JSON routes.
#include "core/http.hpp"

#include <algorithm>
#include <cctype>

namespace hm::http {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first byte that does not start a valid UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = json::detail::utf8_sequence(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Percent-decoding with "+" as a space; the result must be UTF-8.
bool decode_component(std::string_view raw, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits stays as written.
      out += c;
    }
  }
  const std::size_t bad = invalid_utf8_at(out);
  if (bad != std::string_view::npos) {
    error = "invalid utf-8 sequence of 1 bytes from index " + std::to_string(bad);
    return false;
  }
  return true;
}

}  // namespace

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return value;
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (iequals(trim_ows(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return &value;
  return nullptr;
}

namespace {
Response json_answer(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::json(unsigned status, const nlohmann::json& value) { return json_answer(status, json::write(value)); }

Response Response::json(unsigned status, const nlohmann::ordered_json& value) {
  return json_answer(status, json::write(value));
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

bool is_json_content_type(const Request& request) {
  const std::string* value = request.header("content-type");
  if (!value) return false;
  // Only visible ASCII (and tab) makes a readable header value.
  for (const char ch : *value) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b >= 0x7F) return false;
  }
  std::string_view mime = *value;
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  mime = trim_ows(mime);
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application") || !is_token(subtype)) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> body_rejection(const Request& request) {
  // Size is tested first, so a request with both marks set gets 413, not 400.
  if (request.body_too_large) return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  if (request.body_error) return Response::text(400, "Failed to buffer the request body: " + *request.body_error);
  return std::nullopt;
}

Response json_rejection(const json::ReadError& error) {
  if (error.kind == json::ReadError::Kind::syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.message);
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.full());
}

QueryResult read_query_map(const Request& request) {
  QueryResult result;
  std::string_view rest = request.query;
  std::string key, value, error;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The npos case is handled apart because npos + 1 wraps to 0 and would start the same query
    // again without end.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    // Splitting happens before decoding, so %26 and %3D remain data. Only the first "=" separates:
    // "x=1=2" gives "1=2", and a bare "x" gives an empty value.
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!decode_component(raw_key, key, error) || !decode_component(raw_value, value, error)) {
      // Pairs already read are dropped, so a caller gets either the full map or a rejection, never
      // part of a query.
      result.values.clear();
      result.rejection = Response::text(400, "Failed to deserialize query string: " + error);
      return result;
    }
    result.values[key] = value;  // a repeated key keeps its last value
  }
  return result;
}

}  // namespace hm::http
