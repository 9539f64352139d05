// The updater's endpoints. Kept apart from the updater's helpers so that code using only
// the helpers does not pull in the server side.
#include "core/gateway.hpp"
#include "core/updater.hpp"

namespace hm {

boost::asio::awaitable<http::Response> core_update_status(http::Request, std::shared_ptr<GatewayState> state) {
  const auto current = state && state->update_manager ? state->update_manager->download_state()
                                                      : UpdateDownloadState::initial();
  co_return http::Response::json(200, current.to_json());
}

std::vector<http::Route> updater_routes() {
  return {
      {"GET", "/_core/update-status", core_update_status},
  };
}

}  // namespace hm
