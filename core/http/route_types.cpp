// Answers and the standard rejections shared by the JSON routes.
#include "core/http/route_types.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/http/http_parser.hpp"

#include <algorithm>
#include <cctype>

namespace hm::http {

namespace {

// Percent-decoding with "+" as a space; the result must be UTF-8.
bool decode_component(std::string_view raw, std::string& out, std::string& error) {
  out = text::percent_decode(raw, true);
  const std::size_t bad = text::first_invalid_utf8(out);
  if (bad != std::string_view::npos) {
    error = "invalid utf-8 sequence of 1 bytes from index " + std::to_string(bad);
    return false;
  }
  return true;
}

}  // namespace

namespace {
Response json_answer(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::json(unsigned status, const nlohmann::json& value) {
  return json_answer(status, json::write(value));
}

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
  if (!text::ascii_iequals(type, "application") || !is_valid_header_name(subtype)) return false;
  if (text::ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> body_rejection(const Request& request) {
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
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!decode_component(raw_key, key, error) || !decode_component(raw_value, value, error)) {
      result.values.clear();
      result.rejection = Response::text(400, "Failed to deserialize query string: " + error);
      return result;
    }
    result.values[key] = value;  // a repeated key keeps its last value
  }
  return result;
}

}  // namespace hm::http
