// GET /_core/health, GET /_core/status, GET and POST /_core/mode: the gateway's own.
#pragma once
#include "core/http/route_types.hpp"

#include <memory>
#include <vector>

namespace hm {

struct GatewayState;

std::vector<http::Route> health_routes(std::shared_ptr<GatewayState> state);

}  // namespace hm
