// Rules several modules share about HTTP messages: which statuses are a success, when a
// request has a body, and the shape of an error body.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>

namespace hm::http {

// 200 to 299.
inline bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Whether a request (its parsed head) announces a body: chunked, or a length above 0.
template <class Parser>
bool request_has_body(const Parser& parser) {
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

// {"error": error}
inline nlohmann::json error_body(std::string_view error) { return nlohmann::json{{"error", error}}; }
// {"error": error, "ok": false}
inline nlohmann::json failure_body(std::string_view error) { return nlohmann::json{{"error", error}, {"ok", false}}; }

}  // namespace hm::http
