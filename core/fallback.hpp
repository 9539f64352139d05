// The router's fallback for every path that no route names.
#pragma once
#include "core/http_server.hpp"

namespace hm {
boost::asio::awaitable<http::FallbackOutcome> dispatch_fallback(http::FallbackContext& ctx,
                                                                std::shared_ptr<GatewayState> state);
}
