// The update check, download, install, status and web hotfix routes.
#pragma once
#include "core/config/config.hpp"
#include "core/http/route_types.hpp"

#include <memory>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}
class UpdateManager;

struct UpdaterServices {
  std::shared_ptr<UpdateManager> update_manager;
  std::shared_ptr<http::HttpClient> update_client;
  std::shared_ptr<const CoreConfig> config;
};
std::vector<http::Route> updater_routes(UpdaterServices services);

}  // namespace hm
