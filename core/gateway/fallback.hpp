// The router's fallback for every path that no route names: WebSocket bridge, API proxy,
// static web application, web upstream proxy, or 503.
#pragma once
#include "core/gateway/gateway_routes.hpp"
#include "core/http/http_server.hpp"

namespace hm {

boost::asio::awaitable<http::FallbackOutcome> dispatch_fallback(http::FallbackContext& ctx,
                                                                const FallbackServices& services);

}  // namespace hm
