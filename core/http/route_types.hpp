// The server side's request and answer types, routes, and the standard rejections that
// every JSON route shares.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/http/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::http {

// JSON bodies above this size are refused with 413.
inline constexpr std::size_t json_body_limit = 2'097'152;

// How long a client may keep a gateway connection without sending. Upgraded connections
// and answers being written are never cut.
struct ServerLimits {
  // The whole head of a request must have arrived this long after the connection opened
  // or its previous answer was written; a kept-alive connection idle that long is closed.
  std::chrono::milliseconds request_head{60'000};
  // A request body closes its connection when no byte of it arrives for this long.
  std::chrono::milliseconds body_idle{60'000};
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // raw path, no percent-decoding
  std::string query;   // raw query without "?"
  bool has_query = false;
  Headers headers;
  std::string body;
  // Set when the body could not be read: "length limit exceeded" (413) or the
  // transport's error text (400).
  std::optional<std::string> body_error;
  bool body_too_large = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // A generic value: keys sorted.
  static Response json(unsigned status, const nlohmann::json& value);
  // A record in declared field order.
  static Response json(unsigned status, const nlohmann::ordered_json& value);
  // A plain-text body ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
  // No body at all.
  static Response empty(unsigned status);
};

// A route handler: a function of the request alone (routes capture what they need).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct Route {
  std::string method;  // "GET" routes also answer HEAD
  std::string path;    // matched exactly and case-sensitively
  Handler handler;
};

// The standard rejections, in the order they are checked: 415 for a missing or
// non-JSON Content-Type, 413 / 400 for a body that could not be buffered, 400 for
// malformed JSON, 422 for JSON that does not fit the record. Returns the rejection,
// or none when `out` was filled.
template <class T>
std::optional<Response> read_json_body(const Request& request, const json::Record<T>& record, T& out);

// The Content-Type test of JSON routes: application/json or application/*+json,
// parameters allowed.
bool is_json_content_type(const Request& request);
// The 413/400 body rejection, if the body could not be read.
std::optional<Response> body_rejection(const Request& request);
// The 400 / 422 answer for a reader fault: a syntax fault gives its message alone, a
// data fault its path (when below the top level) and message.
Response json_rejection(const json::ReadError& error);

template <class T>
std::optional<Response> read_json_body(const Request& request, const json::Record<T>& record, T& out) {
  if (!is_json_content_type(request))
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  if (auto rejected = body_rejection(request)) return rejected;
  json::ReadError error;
  if (!json::parse_record(request.body, record, out, error)) return json_rejection(error);
  return std::nullopt;
}

// For routes whose body is optional: a request without a Content-Type header has no
// body (`out` stays none and the body is not read); any Content-Type goes through
// read_json_body, so one that is not JSON still gets 415.
template <class T>
std::optional<Response> read_optional_json_body(const Request& request, const json::Record<T>& record,
                                                std::optional<T>& out) {
  out.reset();
  if (!request.header("content-type")) return std::nullopt;
  T value{};
  if (auto rejected = read_json_body(request, record, value)) return rejected;
  out = std::move(value);
  return std::nullopt;
}

// A query string as a map: percent-decoded, "+" read as a space, the last of a repeated
// key kept. A query that cannot be decoded gives the 400
// "Failed to deserialize query string: ..." answer.
struct QueryResult {
  std::map<std::string, std::string> values;
  std::optional<Response> rejection;
};
QueryResult read_query_map(const Request& request);

}  // namespace hm::http
