// The router's fallback for every path that no route names: WebSocket bridge, API proxy,
// static web application, web upstream proxy, or 503.
#pragma once
#include "core/http/http_server.hpp"
#include "core/gateway/gateway_routes.hpp"

#include <cstddef>
#include <string>

namespace hm {

// Proxied request bodies are held whole before forwarding; larger ones get 413.
inline constexpr std::size_t proxy_body_limit = 64 * 1024 * 1024;

boost::asio::awaitable<http::FallbackOutcome> dispatch_fallback(http::FallbackContext& ctx,
                                                                const FallbackServices& services);

// Forwards the request to `upstream` + path-and-query and streams the answer back.
boost::asio::awaitable<http::FallbackOutcome> proxy_request(http::FallbackContext& ctx, http::HttpClient& client,
                                                            const std::string& upstream);

}  // namespace hm
