// GET /v1/mcp/tools, POST /v1/mcp/invoke: the local tools, which never leave the machine.
#pragma once
#include "core/http/route_types.hpp"
#include "core/runtime/runtime_routes.hpp"

#include <vector>

namespace hm {

std::vector<http::Route> local_mcp_routes(const RuntimeServices& services);

}  // namespace hm
