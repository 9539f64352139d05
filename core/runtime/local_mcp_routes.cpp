// The local tool bridge's routes: the tool list and one tool call. A tool's own failure
// is answered 200 inside the response record.
#include "core/runtime/local_mcp_routes.hpp"

#include "core/runtime/local_mcp.hpp"

namespace hm {

namespace {

boost::asio::awaitable<http::Response> v1_mcp_tools() {
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& tool : list_local_mcp_tools()) tools.push_back(to_json(tool));
  co_return http::Response::json(200,
                                 nlohmann::json{{"egressScope", "local"}, {"ok", true}, {"tools", std::move(tools)}});
}

// Both parameters are taken by value so that they live in the coroutine frame; references to the
// route lambda's own arguments would dangle once it had returned.
boost::asio::awaitable<http::Response> v1_mcp_invoke(http::Request request,
                                                     std::shared_ptr<LocalKnowledgeStore> store) {
  LocalMcpInvokeRequest body;
  // A body the record reader rejects is answered here, and no tool runs.
  if (auto rejected = http::read_json_body(request, local_mcp_invoke_request_record(), body)) co_return *rejected;
  auto response = co_await invoke_local_mcp_tool(std::move(store), std::move(body));
  co_return http::Response::json(200, to_json(response));
}

}  // namespace

std::vector<http::Route> local_mcp_routes(const RuntimeServices& services) {
  // A copy of its own, so the POST handler does not refer to `services` after this function
  // returns. Each call passes on a further copy, and a null store becomes a tool failure in the
  // response.
  auto store = services.knowledge_store;
  return {
      {"GET", "/v1/mcp/tools", [](http::Request) { return v1_mcp_tools(); }},
      {"POST", "/v1/mcp/invoke", [store](http::Request request) { return v1_mcp_invoke(std::move(request), store); }},
  };
}

}  // namespace hm
