// The model routes: what Ollama has and what this machine should have, pulling a model,
// and one chat exchange with a local model. Every call to Ollama waits on the network
// without holding a thread, so a pull may stay open for minutes while the gateway
// answers everything else.
#include "core/runtime/ollama_models_routes.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/config/config.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"
#include "core/runtime/native_adapters.hpp"
#include "core/runtime/ollama_models.hpp"

#include <fmt/format.h>

namespace hm {

namespace {

using boost::asio::awaitable;

// Present from the gateway's start on; a route list without one is a wiring fault.
std::optional<http::Response> missing_client(const std::shared_ptr<http::HttpClient>& client) {
  if (client) return std::nullopt;
  return http::Response::text(500, "local client not available");
}

http::Response failure(unsigned status, std::string error) {
  return http::Response::json(status, http::failure_body(error));
}

http::ClientRequest ollama_request(std::string method, std::string url, std::chrono::milliseconds timeout,
                                   std::optional<nlohmann::json> body = std::nullopt) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = json::write(*body);
  }
  return request;
}

// A body that cannot be parsed reads as an empty object.
nlohmann::json parsed_or_empty(const std::string& body) {
  nlohmann::json value;
  json::ReadError error;
  if (!json::parse_value(body, value, error)) return nlohmann::json::object();
  return value;
}

awaitable<http::Response> core_models_status(std::shared_ptr<http::HttpClient> client, OllamaTimeouts timeouts) {
  if (auto fault = missing_client(client)) co_return *fault;
  const std::string base = ollama_base_url();
  const auto hardware = co_await detect_hardware_async();

  bool running = false;
  std::vector<std::string> models;
  auto request = ollama_request("GET", base + "/api/tags", timeouts.tags);
  auto sent = co_await client->send_streamed(std::move(request));
  if (sent && http::is_success((*sent)->status())) {
    running = true;
    // An answer whose body breaks off or runs past its bound lists nothing, like one that
    // is not JSON.
    auto body = co_await http::read_rest(**sent, model_list_body_limit);
    if (body) models = installed_model_names(parsed_or_empty(*body));
  }
  const bool has_recommended = has_recommended_model(models);
  co_return http::Response::json(200, nlohmann::json{{"hardware", to_json(hardware)},
                                                     {"has_recommended", has_recommended},
                                                     {"models", std::move(models)},
                                                     {"ok", true},
                                                     {"ollama_running", running},
                                                     {"ollama_url", base},
                                                     {"recommended_model", std::string(default_local_chat_model)}});
}

awaitable<http::Response> core_models_pull(http::Request request, std::shared_ptr<http::HttpClient> client,
                                           OllamaTimeouts timeouts) {
  ModelPullRequest body;
  if (auto rejected = http::read_json_body(request, model_pull_request_record(), body)) co_return *rejected;
  const std::string model = text::trim(body.model);
  if (model.empty()) co_return failure(400, "model is required");
  if (auto fault = missing_client(client)) co_return *fault;

  const std::string url = ollama_base_url() + "/api/pull";
  auto pull =
      ollama_request("POST", url, timeouts.pull, std::optional(nlohmann::json{{"name", model}, {"stream", false}}));
  const std::string unreachable = "无法连接本机 Ollama 服务: ";
  auto sent = co_await client->send_streamed(std::move(pull));
  if (!sent) co_return failure(503, unreachable + client_error_text(sent.error(), url));
  const unsigned status = (*sent)->status();
  if (!http::is_success(status)) co_return failure(502, fmt::format("ollama returned HTTP {}", status));
  // The model is in place only when the answer has ended without an error: a pull that
  // fails may still answer 200, and one that streams its progress ends with its last
  // line. Leaving at the head would also cancel a streamed pull. The pull's timeout
  // bounds the whole read.
  PullAnswerReader answer;
  for (;;) {
    auto piece = co_await (*sent)->next_chunk();
    if (!piece) co_return failure(503, unreachable + body_error_text(piece.error()));
    if (piece->empty()) break;
    if (!answer.feed(*piece))
      co_return failure(
          503, unreachable + fmt::format("error decoding response body: a line longer than {} bytes", pull_line_limit));
    if (answer.error()) break;
  }
  answer.finish();
  if (answer.error()) co_return failure(502, "ollama returned an error: " + *answer.error());
  co_return http::Response::json(200, nlohmann::json{{"model", model}, {"ok", true}, {"status", "installed"}});
}

awaitable<http::Response> core_models_chat(http::Request request, std::shared_ptr<http::HttpClient> client,
                                           OllamaTimeouts timeouts) {
  LocalChatRequest body;
  if (auto rejected = http::read_json_body(request, local_chat_request_record(), body)) co_return *rejected;
  if (auto fault = missing_client(client)) co_return *fault;
  const std::string model = chat_model_for(body);

  const std::string url = ollama_base_url() + "/api/chat";
  auto chat = ollama_request("POST", url, timeouts.chat, std::optional(ollama_chat_body(model, body.messages)));
  auto sent = co_await client->send_streamed(std::move(chat));
  if (!sent) co_return failure(503, "本地模型暂不可用: " + client_error_text(sent.error(), url));
  const unsigned status = (*sent)->status();
  if (!http::is_success(status)) co_return failure(502, fmt::format("本地模型返回 HTTP {}", status));
  // A reply cut off, out of time or past its bound is no reply: it fails like an
  // exchange that never got an answer rather than passing for an empty one. A reply that
  // is not JSON is a failure of the model service.
  auto answer = co_await http::read_rest(**sent, reply_body_limit);
  if (!answer) co_return failure(503, "本地模型暂不可用: " + body_error_text(answer.error()));
  nlohmann::json reply;
  json::ReadError error;
  if (!json::parse_value(*answer, reply, error)) co_return failure(502, "本地模型返回 invalid JSON: " + error.full());
  co_return http::Response::json(200,
                                 nlohmann::json{{"model", model}, {"ok", true}, {"reply", chat_reply_text(reply)}});
}

}  // namespace

std::vector<http::Route> ollama_model_routes(const RuntimeServices& services, OllamaTimeouts timeouts) {
  auto client = services.local_client;
  return {
      {"GET", "/_core/models/status",
       [client, timeouts](http::Request) { return core_models_status(client, timeouts); }},
      {"POST", "/_core/models/pull",
       [client, timeouts](http::Request request) { return core_models_pull(std::move(request), client, timeouts); }},
      {"POST", "/_core/models/chat",
       [client, timeouts](http::Request request) { return core_models_chat(std::move(request), client, timeouts); }},
  };
}

}  // namespace hm
