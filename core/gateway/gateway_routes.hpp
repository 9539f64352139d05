// The gateway's route table, assembled from each module's routes: a handler is a
// function of the request alone, and each module's list is built by a function that takes
// the services its routes need and captures them, so the HTTP layer and the modules never
// see the gateway's state. Also the fallback for every path no route names.
#pragma once
#include "core/config/config.hpp"
#include "core/http/http_server.hpp"
#include "core/http/route_types.hpp"

#include <memory>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}
struct GatewayState;

struct FallbackServices {
  std::shared_ptr<const CoreConfig> config;
  std::shared_ptr<http::HttpClient> local_client;
};
// The fallback for every path no route names: WebSocket bridge, API proxy, static web
// application, web upstream proxy, or 503.
http::Fallback fallback_handler(FallbackServices services);

// The whole table, in the gateway's order.
std::vector<http::Route> gateway_routes(const std::shared_ptr<GatewayState>& state);

}  // namespace hm
