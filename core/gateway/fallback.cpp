// The router's fallback: WebSocket bridge, API proxy, static web application, web
// upstream proxy, or 503, chosen by the request's path and the configuration.
#include "core/gateway/fallback.hpp"

#include "core/gateway/proxy.hpp"
#include "core/gateway/request_classification.hpp"
#include "core/gateway/ws_bridge.hpp"
#include "core/http/http_rules.hpp"
#include "core/http/static_files.hpp"

#include <filesystem>

namespace hm {

using boost::asio::awaitable;
using http::FallbackOutcome;

namespace {

bool static_dir_usable(const std::string& dir) {
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

awaitable<FallbackOutcome> answer_unconfigured(http::FallbackContext& ctx) {
  const bool body = http::request_has_body(ctx.parser);
  auto unconfigured = http::error_body("WEB_UPSTREAM_NOT_CONFIGURED");
  unconfigured["hint"] = "Configure HOLLOWMERE_STATIC_WEB_DIR or HOLLOWMERE_WEB_UPSTREAM";
  co_return co_await answer_json(ctx, 503, std::move(unconfigured), ctx.parser.keep_alive() && !body);
}

}  // namespace

// Not a coroutine: it picks the one that answers, whose frame is then the only one. What
// it passes on by reference lives in the services, which outlive every request.
awaitable<FallbackOutcome> dispatch_fallback(http::FallbackContext& ctx, const FallbackServices& services) {
  const auto& config = *services.config;
  auto& client = *services.local_client;
  if (is_websocket_upgrade(ctx.headers())) {
    const std::string& upstream = is_api_ws_path(ctx.path)
                                      ? config.api_upstream
                                      : (config.web_upstream ? *config.web_upstream : config.api_upstream);
    return accept_and_bridge(ctx, upstream);
  }
  if (is_api_path(ctx.path)) return proxy_request(ctx, client, config.api_upstream);
  if (config.static_web_dir && static_dir_usable(*config.static_web_dir))
    return serve_static(ctx, *config.static_web_dir);
  if (config.web_upstream) return proxy_request(ctx, client, *config.web_upstream);
  return answer_unconfigured(ctx);
}

http::Fallback fallback_handler(FallbackServices services) {
  return [services = std::move(services)](http::FallbackContext& ctx) { return dispatch_fallback(ctx, services); };
}

}  // namespace hm
