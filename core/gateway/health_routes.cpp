// The gateway's own routes: health, status (with the upstream probes) and the mode.
#include "core/gateway/health_routes.hpp"
#include "core/base/build_config.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/health.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>

namespace hm {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Bounds how long a silent upstream can hold up the status answer.
constexpr auto probe_timeout = std::chrono::milliseconds(800);

// Whether a GET of `url` gets an answer whose status passes `accept` within the timeout.
awaitable<bool> probe(std::shared_ptr<http::HttpClient> client, std::string url, bool (*accept)(unsigned)) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = probe_timeout;
  auto answer = co_await client->send_streamed(std::move(req));
  // Only the status counts: the body is not read, and a failed request is simply false.
  co_return answer&& accept((*answer)->status());
}

// For the web upstream, a 404 or a redirect still shows that a server is answering; 500 and above
// count as down. The API's /healthz is held to is_success instead.
bool below_500(unsigned s) { return s < 500; }

// Reads the fields without locking, so callers pass a copy taken under runtime_mode_lock.
nlohmann::json mode_json(const RuntimeModeState& m) {
  return nlohmann::json{
      {"cloud_origin", m.cloud_origin}, {"cloud_region", m.cloud_region}, {"mode", m.mode}, {"ok", true}};
}

// Asks no upstream and takes no lock, so it answers at once whatever state the services behind the
// gateway are in.
awaitable<http::Response> core_health(const GatewayState* state) {
  nlohmann::json body{
      {"engine", core_engine_label},      {"gateway_url", state->gateway_url}, {"ok", true},
      {"supports_browser", true},         {"supports_desktop", true},          {"supports_websocket_proxy", true},
      {"version", state->config.version},
  };
  co_return http::Response::json(200, body);
}

// Takes shared ownership because it suspends on the probes while config refers into the state.
awaitable<http::Response> core_status(std::shared_ptr<GatewayState> state) {
  using namespace asio::experimental::awaitable_operators;
  const auto& config = state->config;

  std::string web_mode;
  bool web_static = false;
  // Same test and order as dispatch_fallback, made anew on each request, so web_mode names what a
  // web request would get now. A configured but missing directory falls through to the web
  // upstream.
  if (config.static_web_dir) {
    std::error_code ec;
    auto st = std::filesystem::status(*config.static_web_dir, ec);
    web_static = !ec && st.type() != std::filesystem::file_type::not_found;
  }
  // Nothing is sent yet: an awaitable starts when it is awaited, so each branch below chooses
  // whether this probe runs alone or beside the web probe.
  auto api_probe = probe(state->local_client, config.api_upstream + "/healthz", http::is_success);
  bool api_ok = false;
  bool web_ok = false;
  if (web_static) {
    web_mode = "static-spa";
    web_ok = true;
    api_ok = co_await std::move(api_probe);
  } else if (!config.web_upstream) {
    // web_ok stays false here, so the boot stage is "starting" with the API up and
    // "waiting-services" with it down, never "ready".
    web_mode = "api-only";
    api_ok = co_await std::move(api_probe);
  } else {
    web_mode = "upstream-proxy";
    // The && operator runs both probes at once and waits for both, so the time is that of the
    // slower one, not the sum. A probe that yields false does not cancel the other; only an
    // exception would.
    std::tie(api_ok, web_ok) =
        co_await (std::move(api_probe) && probe(state->local_client, *config.web_upstream, below_500));
  }

  CoreStatus status;
  status.engine = core_engine_label;
  status.version = config.version;
  status.gateway_url = state->gateway_url;
  // Configured URLs are shown without any credentials they carry.
  status.api_upstream = http::url_without_userinfo(config.api_upstream);
  status.api_reachable = api_ok;
  status.web_reachable = web_ok;
  status.boot_stage = boot_stage_for(api_ok, web_ok);
  status.web_mode = web_mode;
  status.update_manifest_url = http::url_without_userinfo(config.update_manifest_url);
  // The steady clock is unaffected by changes to the system time. Fractions are cut off: 59.9
  // seconds gives 59.
  status.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started_at).count());
  co_return http::Response::json(200, to_json(status));
}

awaitable<http::Response> core_get_mode(GatewayState* state) {
  RuntimeModeState copy;
  {
    // One copy under the lock keeps mode, region and origin consistent with each other; the JSON
    // is built after the lock is released.
    std::shared_lock lock(state->runtime_mode_lock);
    copy = state->runtime_mode;
  }
  auto body = mode_json(copy);
  body["regions"] = nlohmann::json{{"cn", build::cloud_origin_cn}, {"us", build::cloud_origin_intl}};
  co_return http::Response::json(200, body);
}

awaitable<http::Response> core_set_mode(http::Request request, GatewayState* state) {
  UpdateModeRequest update;
  // A body that is refused returns here, before the lock, and leaves the mode as it was.
  if (auto rejected = http::read_json_body(request, update_mode_request_record(), update)) co_return *rejected;
  RuntimeModeState copy;
  {
    std::unique_lock lock(state->runtime_mode_lock);
    auto& m = state->runtime_mode;
    // An unknown mode is ignored, not refused: with mode "x" and region "us", only the region
    // changes, and the answer is still 200 with the mode in force.
    if (update.mode &&
        (*update.mode == "cloud-online" || *update.mode == "cloud-offline" || *update.mode == "guest-offline"))
      m.mode = *update.mode;
    // An empty optional equals no string, so a request without a region matches neither branch.
    // Region and origin are set together so that they never disagree.
    if (update.cloud_region == "us") {
      m.cloud_region = "us";
      m.cloud_origin = build::cloud_origin_intl;
    } else if (update.cloud_region == "cn") {
      m.cloud_region = "cn";
      m.cloud_origin = build::cloud_origin_cn;
    }
    // Copied under the same lock as the change, so the answer shows this request's result and not
    // that of a later one.
    copy = m;
  }
  co_return http::Response::json(200, mode_json(copy));
}

}  // namespace

// Each handler holds the state by shared_ptr, which keeps the raw pointers passed to the
// coroutines valid as long as the table exists.
std::vector<http::Route> health_routes(std::shared_ptr<GatewayState> state) {
  return {
      {"GET", "/_core/health", [state](http::Request) { return core_health(state.get()); }},
      {"GET", "/_core/status", [state](http::Request) { return core_status(state); }},
      {"GET", "/_core/mode", [state](http::Request) { return core_get_mode(state.get()); }},
      {"POST", "/_core/mode",
       [state](http::Request request) { return core_set_mode(std::move(request), state.get()); }},
  };
}

}  // namespace hm
