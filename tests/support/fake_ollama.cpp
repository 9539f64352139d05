/*
 * Answers model listing, pull and chat requests from a list of model names held in memory. The
 * constructor routes the server's requests to answer(), which picks a branch by method and path. A
 * pull appends to the list that the next tag listing reads, and the mutex guards that list between
 * the server's handler and the test.
 */
#include "support/fake_ollama.hpp"

#include <nlohmann/json.hpp>

namespace hm::test {

FakeOllama::FakeOllama(std::vector<std::string> installed) : installed_(std::move(installed)) {
  server_.handle([this](const FakeRequest& request) { return answer(request); });
}

std::vector<std::string> FakeOllama::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::vector<FakeRequest> FakeOllama::requests_to(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

FakeResponse FakeOllama::answer(const FakeRequest& request) {
  const auto json = [](unsigned status, const nlohmann::json& body) {
    return FakeResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  };
  // With exceptions turned off, an empty or malformed body becomes a discarded value that is not
  // an object, so the branches below test the type before they look inside.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.method == "GET" && request.path == "/api/tags") {
    nlohmann::json models = nlohmann::json::array();
    // installed() takes the mutex itself, so this branch must not already hold it.
    for (const auto& name : installed()) models.push_back({{"name", name}, {"model", name}, {"size", 1}});
    return json(200, {{"models", models}});
  }
  if (request.method == "POST" && request.path == "/api/pull") {
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return json(400, {{"error", "name is required"}});
    std::lock_guard lock(mutex_);
    installed_.push_back(body["name"].get<std::string>());
    return json(200, {{"status", "success"}});
  }
  if (request.method == "POST" && request.path == "/api/chat") {
    // Stays empty when there are no messages, which gives the answer "echo: ".
    std::string last;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty())
      last = body["messages"].back().value("content", "");
    return json(200, {{"done", true},
                      {"message", {{"content", "echo: " + last}, {"role", "assistant"}}},
                      {"model", body.is_object() ? body.value("model", "") : ""}});
  }
  return json(404, {{"error", "not found"}});
}

}  // namespace hm::test
