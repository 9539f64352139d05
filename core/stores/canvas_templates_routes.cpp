// GET /v1/canvas/templates: the listing's answers over the template read port.
#include "core/stores/canvas_templates_routes.hpp"

#include "core/http/http_rules.hpp"
#include "core/stores/canvas_templates.hpp"
#include "core/sys/blocking.hpp"

namespace hm {

namespace {

// 200 {"templates": [...]}, or the error's answer.
http::Response answer_of(const std::expected<ListTemplatesResponse, TemplateApiError>& result) {
  if (result) {
    nlohmann::json templates = nlohmann::json::array();
    for (const auto& listing : result->templates) templates.push_back(to_json(listing));
    return http::Response::json(200, nlohmann::json{{"templates", std::move(templates)}});
  }
  const auto& error = result.error();
  // The store's message stays inside: an internal failure says nothing more.
  if (error.kind == TemplateApiError::Kind::internal)
    return http::Response::json(500, http::error_body("INTERNAL_ERROR"));
  auto body = http::error_body(error.code);
  body["message"] = error.message;
  return http::Response::json(error.http_status(), body);
}

boost::asio::awaitable<http::Response> v1_canvas_templates_list(http::Request request,
                                                                std::shared_ptr<CanvasTemplateReadPort> port) {
  auto query = http::read_query_map(request);
  if (query.rejection) co_return std::move(*query.rejection);
  if (!port)
    co_return answer_of(std::unexpected(TemplateApiError{TemplateApiError::Kind::internal, {}, "no template store"}));
  const auto token = bearer_token_of(request.header("Authorization"));
  // The handler's frame outlives the pool's run, so the work refers to it.
  auto result = co_await blocking_pool().run([&] { return execute_list_templates(*port, token, query.values); });
  co_return answer_of(result);
}

}  // namespace

std::vector<http::Route> canvas_templates_routes(std::shared_ptr<CanvasTemplateReadPort> store) {
  return {{"GET", "/v1/canvas/templates",
           [store](http::Request request) { return v1_canvas_templates_list(std::move(request), store); }}};
}

}  // namespace hm
