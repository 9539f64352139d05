// The API and web upstream proxy, and the JSON answers the fallback paths give.
#pragma once
#include "core/http/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace hm {

namespace http {
class HttpClient;
}

// Proxied request bodies are held whole before forwarding; larger ones get 413.
inline constexpr std::size_t proxy_body_limit = 64 * 1024 * 1024;

// Forwards the request to `upstream` + path-and-query and streams the answer back.
boost::asio::awaitable<http::FallbackOutcome> proxy_request(http::FallbackContext& ctx, http::HttpClient& client,
                                                            const std::string& upstream);

// A JSON answer on a fallback path; the outcome closes the connection unless `keep_alive`
// and the answer went out.
boost::asio::awaitable<http::FallbackOutcome> answer_json(http::FallbackContext& ctx, unsigned status,
                                                          const nlohmann::json& body, bool keep_alive);

}  // namespace hm
