// The updater's endpoints. Kept apart from the updater's helpers so that code using only
// the helpers does not pull in the server side.
#include "core/updater/updater_routes.hpp"

#include "core/http/http_rules.hpp"
#include "core/sys/blocking.hpp"
#include "core/updater/updater.hpp"

namespace hm {

namespace {

using boost::asio::awaitable;

http::Response failure(const std::string& message) { return http::Response::json(400, http::failure_body(message)); }

awaitable<http::Response> core_update_status(std::shared_ptr<UpdateManager> manager) {
  const auto current = manager ? manager->download_state() : UpdateDownloadState::initial();
  co_return http::Response::json(200, current.to_json());
}

awaitable<http::Response> core_update_check(UpdaterServices services) {
  auto checking = check_for_update(services.update_client, services.config->update_manifest_url,
                                   services.config->version, *services.update_manager);
  const UpdateCheckResult result = co_await std::move(checking);
  co_return http::Response::json(200, result.to_json());
}

awaitable<http::Response> core_update_download(UpdaterServices services, http::Request request) {
  DownloadUpdateRequest body;
  if (auto rejected = http::read_json_body(request, download_update_request_record(), body)) co_return *rejected;
  auto starting = services.update_manager->start_download(services.update_client, std::move(body));
  auto started = co_await std::move(starting);
  if (!started) co_return failure(started.error());
  co_return http::Response::json(200, started->to_json());
}

awaitable<http::Response> core_update_install(UpdaterServices services, http::Request request) {
  std::optional<InstallUpdateRequest> body;
  if (auto rejected = http::read_optional_json_body(request, install_update_request_record(), body))
    co_return *rejected;
  const InstallUpdateRequest install = body.value_or(InstallUpdateRequest{});
  // File work and a process start: off the network thread.
  auto work = [&services, &install] { return services.update_manager->install_update(install); };
  auto installed = co_await blocking_pool().run(std::move(work));
  if (!installed) co_return failure(installed.error());
  co_return http::Response::json(200, installed->to_json());
}

awaitable<http::Response> core_web_hotfix_status(UpdaterServices services) {
  auto read = [&services] { return services.update_manager->web_hotfix_status(services.config->version); };
  const WebHotfixStatus status = co_await blocking_pool().run(std::move(read));
  co_return http::Response::json(200, status.to_json());
}

awaitable<http::Response> core_web_hotfix_apply(UpdaterServices services) {
  auto applying = check_and_apply_web_hotfix(services.update_client, services.config->update_manifest_url,
                                             services.config->version, services.update_manager->web_hotfix_dir());
  const WebHotfixApplyResult result = co_await std::move(applying);
  services.update_manager->record_web_hotfix_outcome(result);
  co_return http::Response::json(200, result.to_json());
}

}  // namespace

std::vector<http::Route> updater_routes(UpdaterServices services) {
  auto manager = services.update_manager;
  return {
      {"GET", "/_core/update-check", [services](http::Request) { return core_update_check(services); }},
      {"GET", "/_core/update-status", [manager](http::Request) { return core_update_status(manager); }},
      {"POST", "/_core/update-download",
       [services](http::Request request) { return core_update_download(services, std::move(request)); }},
      {"POST", "/_core/update-install",
       [services](http::Request request) { return core_update_install(services, std::move(request)); }},
      {"GET", "/_core/web-hotfix/status", [services](http::Request) { return core_web_hotfix_status(services); }},
      {"POST", "/_core/web-hotfix/apply", [services](http::Request) { return core_web_hotfix_apply(services); }},
  };
}

}  // namespace hm
