// The updater's endpoints. Kept apart from the updater's helpers so that code using only
// the helpers does not pull in the server side.
#include "core/routes.hpp"
#include "core/updater.hpp"

namespace hm {

namespace {

boost::asio::awaitable<http::Response> core_update_status(std::shared_ptr<UpdateManager> manager) {
  const auto current = manager ? manager->download_state() : UpdateDownloadState::initial();
  co_return http::Response::json(200, current.to_json());
}

}  // namespace

std::vector<http::Route> updater_routes(UpdaterServices services) {
  auto manager = services.update_manager;
  return {
      {"GET", "/_core/update-status", [manager](http::Request) { return core_update_status(manager); }},
  };
}

}  // namespace hm
