// GET /v1/canvas/templates over a template read port.
#pragma once
#include "core/http/route_types.hpp"

#include <memory>
#include <vector>

namespace hm {

class CanvasTemplateReadPort;

std::vector<http::Route> canvas_templates_routes(std::shared_ptr<CanvasTemplateReadPort> store);

}  // namespace hm
