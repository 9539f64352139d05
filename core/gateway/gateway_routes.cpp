/*
 * Joins the modules' route lists into one table, handing each module the services it needs from
 * the shared state; only the health routes get the state itself.
 */
#include "core/gateway/gateway_routes.hpp"

#include "core/gateway/gateway.hpp"
#include "core/gateway/health_routes.hpp"
#include "core/runtime/runtime_routes.hpp"
#include "core/stores/canvas_templates_routes.hpp"
#include "core/stores/knowledge_routes.hpp"
#include "core/updater/updater_routes.hpp"

namespace hm {

// Call it once the state's services are set: their pointers are passed on as they are now, so one
// assigned later would not reach the routes.
std::vector<http::Route> gateway_routes(const std::shared_ptr<GatewayState>& state) {
  // The configuration lives as long as the state does.
  std::shared_ptr<const CoreConfig> config(state, &state->config);
  std::vector<http::Route> routes;
  auto add = [&](std::vector<http::Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  add(health_routes(state));
  add(updater_routes({state->update_manager, state->update_client, config}));
  add(knowledge_routes(state->knowledge_store));
  add(canvas_templates_routes(state->template_store));
  add(runtime_routes({state->local_client, state->memory_manager, state->knowledge_store, config}));
  return routes;
}

}  // namespace hm
