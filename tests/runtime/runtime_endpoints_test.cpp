/*
 * Checks the memory, unload and adapters endpoints at two levels. The first fixture finds a route
 * in the table built by runtime_routes and runs its handler on a private io_context, with a named
 * tier and a constant clock so that whole bodies can be compared as text. The second starts one
 * gateway for its suite and sends requests to it, so the tier follows from the probed memory size.
 * In both, tests fill the memory manager directly and then read the effect from the answers, which
 * works because the handlers use that same manager.
 */
#include "core/gateway/gateway.hpp"
#include "core/runtime/hardware_profile.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/runtime_routes.hpp"

#include "support/test_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class RuntimeEndpoints : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so slots acquired in one test don't
  // reach the next. The constant clock is what makes lastUsedAt predictable in the expected
  // bodies.
  void SetUp() override {
    services_.memory_manager = MemoryManager::for_tier("standard-16gb", [] { return std::uint64_t{1700000000}; });
  }

  // Looks the route up by exact method and path, then runs its coroutine to the end on the calling
  // thread. An exception thrown by the handler comes out of answer.get() and fails the test.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::string content_type = "application/json") {
    http::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    // An empty content_type leaves the header out altogether, which is a different case from
    // sending a wrong type.
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    for (const auto& route : runtime_routes(services_)) {
      if (route.method != method || route.path != path) continue;
      boost::asio::io_context io;
      auto answer = boost::asio::co_spawn(io, route.handler(request), boost::asio::use_future);
      // Must come before get(): nothing else drives this io_context, so the future would never
      // become ready. run() returns once the coroutine has finished.
      io.run();
      return answer.get();
    }
    // ADD_FAILURE records the failure and carries on. The fatal FAIL() can't be used here because
    // it returns without a value.
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }

  RuntimeServices services_;
};

TEST_F(RuntimeEndpoints, RoutesAreTheRuntimePaths) {
  std::vector<std::string> routes;
  for (const auto& r : runtime_routes(services_)) routes.push_back(r.method + " " + r.path);
  // ElementsAre compares order as well as content, so adding, removing or moving a route means
  // changing this list.
  EXPECT_THAT(routes,
              ElementsAre("POST /v1/capabilities/invoke", "POST /v1/runtime/execute", "GET /v1/capabilities/catalog",
                          "GET /v1/runtime/policy", "GET /v1/runtime/memory", "POST /v1/runtime/unload",
                          "GET /v1/runtime/adapters", "GET /_core/models/status", "POST /_core/models/pull",
                          "POST /_core/models/chat", "GET /v1/mcp/tools", "POST /v1/mcp/invoke"));
}

TEST_F(RuntimeEndpoints, MemoryOfAFreshManagerInDeclaredOrder) {
  const auto r = call("GET", "/v1/runtime/memory");
  EXPECT_EQ(r.status, 200u);
  // Compared as raw text because parsing into nlohmann::json would sort the keys and hide the
  // order in which they were written.
  EXPECT_EQ(
      r.body,
      R"({"ok":true,"tier":"standard-16gb","budgetMb":9500,"allocatedMb":0,"availableMb":9500,"loadedModels":[]})");
}

TEST_F(RuntimeEndpoints, MemoryListsSlotsInDeclaredOrder) {
  // With one slot of 3800 MB the budget of 9500 leaves 5700 available.
  services_.memory_manager->acquire("qwen3.5:4b", 3800, "keep-warm");
  const auto r = call("GET", "/v1/runtime/memory");
  EXPECT_EQ(r.body, R"({"ok":true,"tier":"standard-16gb","budgetMb":9500,"allocatedMb":3800,"availableMb":5700,)"
                    R"("loadedModels":[{"modelId":"qwen3.5:4b","memoryMb":3800,"loadPolicy":"keep-warm",)"
                    R"("lastUsedAt":1700000000}]})");
}

TEST_F(RuntimeEndpoints, UnloadBodies) {
  struct Case {
    std::string body;
    std::vector<std::string> unloaded;
    std::vector<std::string> left;
  };
  // A missing or null model id unloads everything, while an id that isn't loaded unloads nothing
  // and still answers 200.
  const std::vector<Case> cases = {
      {"{}", {"a", "b"}, {}},
      {R"({"model_id":null})", {"a", "b"}, {}},
      {R"({"model_id":"a"})", {"a"}, {"b"}},
      {R"({"model_id":"missing"})", {}, {"a", "b"}},
      {R"({"modelId":"a","other":[1]})", {"a", "b"}, {}},  // only the snake-case key counts
      {R"(["b"])", {"b"}, {"a"}},                          // the positional form
      {R"([null])", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The cases share one manager. Without this reset, the "b" left behind by the {"model_id":"a"}
    // case would still be loaded when the next one starts.
    services_.memory_manager->unload(std::nullopt);
    services_.memory_manager->acquire("a", 100, "on-demand");
    services_.memory_manager->acquire("b", 200, "keep-warm");
    const auto r = call("POST", "/v1/runtime/unload", c.body);
    // Fatal, so that an error answer that isn't JSON never reaches parse(), which would throw and
    // hide the status.
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["unloaded"].get<std::vector<std::string>>(), c.unloaded);
    std::vector<std::string> left;
    for (const auto& slot : answer["memory"]["loadedModels"]) left.push_back(slot["modelId"]);
    EXPECT_EQ(left, c.left);
  }
  // Keys sorted at every depth in this answer.
  services_.memory_manager->unload(std::nullopt);
  services_.memory_manager->acquire("a", 100, "on-demand");
  // "x" isn't loaded, so the slot of 100 MB stays and 9500 - 100 = 9400 is available.
  const auto r = call("POST", "/v1/runtime/unload", R"({"model_id":"x"})");
  EXPECT_EQ(r.body, R"({"memory":{"allocatedMb":100,"availableMb":9400,"budgetMb":9500,"loadedModels":)"
                    R"([{"lastUsedAt":1700000000,"loadPolicy":"on-demand","memoryMb":100,"modelId":"a"}],)"
                    R"("ok":true,"tier":"standard-16gb"},"ok":true,"unloaded":[]})");
}

TEST_F(RuntimeEndpoints, MalformedUnloadBodiesAreRejectedAndUnloadNothing) {
  services_.memory_manager->acquire("a", 100, "on-demand");
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
  };
  // 415 is for a missing or wrong content type, 400 for text that can't be read to its end as the
  // expected form, and 422 for readable JSON whose fields are duplicated or of the wrong type.
  const std::vector<Case> cases = {
      {R"({"model_id":"a","model_id":"a"})", "application/json", 422},
      {R"({"model_id":5})", "application/json", 422},
      {R"(["a","b"])", "application/json", 400},  // an element too many reads as trailing characters
      {R"({"model_id":)", "application/json", 400},
      {"{}", "text/plain", 415},
      {"{}", "", 415},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/v1/runtime/unload", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
  }
  const auto dup = call("POST", "/v1/runtime/unload", R"({"model_id":"a","model_id":"a"})");
  EXPECT_THAT(dup.body, ::testing::HasSubstr("duplicate field `model_id`"));
  // "a" is acquired once, before the loop, so this single check covers all the rejected requests:
  // had one of them unloaded it, the count would be 0.
  EXPECT_EQ(services_.memory_manager->snapshot().loaded_models.size(), 1u);
}

TEST_F(RuntimeEndpoints, AdaptersAnswer) {
  const auto r = call("GET", "/v1/runtime/adapters");
  EXPECT_EQ(r.status, 200u);
  const auto answer = nlohmann::json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("adapters", "localVectorEngine", "ok", "storageScheme"));
  EXPECT_EQ(answer["localVectorEngine"], "lancedb-columnar-compat");
  EXPECT_EQ(answer["storageScheme"], "B");
  // Fatal because indexing a const json array past its end is undefined behaviour, and the next
  // check reads element 0.
  ASSERT_EQ(answer["adapters"].size(), 8u);
  EXPECT_EQ(answer["adapters"][0]["modelId"], "qwen3.5:4b");
  EXPECT_THAT(r.body, ::testing::StartsWith(
                          R"({"adapters":[{"backend":"mistral-rs","capabilities":["text.generate","text.structure",)"
                          R"("text.translate","vision.analyze"],"lgplFree":true,"loadPolicy":"keep-warm",)"
                          R"("memoryBudgetMb":3200,"modelId":"qwen3.5:4b"},)"));
}

// ---------------------------------------------------------------------------------
// Through a running gateway: the tier comes from the hardware detected at start.

class RuntimeEndpointsOnGateway : public ::testing::Test {
 protected:
  // The probe has to be in place before start(), which is when the tier is chosen. 34359738368 is
  // 32 * 1024^3, and the trailing newline must not stop it from being read as a number.
  static void SetUpTestSuite() {
    // 32 GB reported: the pro tier and its 20000 MB budget.
    set_hardware_probe([](std::string_view key) -> std::optional<std::string> {
      if (key == "hw.memsize") return "34359738368\n";
      return "Test CPU\n";
    });
    // release() hands ownership to the static pointer, so TearDownTestSuite has to delete it.
    gateway_ = test::TestGateway::start().release();
    // Clearing the probe keeps the fake hardware from reaching later tests in the same process.
    set_hardware_probe({});
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  static test::TestGateway* gateway_;
};
test::TestGateway* RuntimeEndpointsOnGateway::gateway_ = nullptr;

TEST_F(RuntimeEndpointsOnGateway, MemoryUnloadAndAdapters) {
  auto r = gateway_->get("/v1/runtime/memory");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"ok":true,"tier":"pro-32gb","budgetMb":20000,"allocatedMb":0,"availableMb":20000,"loadedModels":[]})");

  auto manager = gateway_->state()->memory_manager;
  ASSERT_NE(manager, nullptr);
  // Goes straight to the gateway's own manager, so the next answers count these slots: 3800 + 1000
  // = 4800.
  manager->acquire("qwen3.5:4b", 3800, "keep-warm");
  manager->acquire("chronos-2", 1000, "on-demand");

  r = gateway_->post("/v1/runtime/unload", R"({"model_id":"not-loaded"})");
  EXPECT_EQ(r.status, 200u);
  auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer["unloaded"], nlohmann::json::array());
  EXPECT_EQ(answer["memory"]["allocatedMb"], 4800);

  // If the last key won, the null would unload both models. The duplicate has to be rejected
  // before anything is unloaded, hence the count of 2 below.
  r = gateway_->post("/v1/runtime/unload", R"({"model_id":"x","model_id":null})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_THAT(r.body, ::testing::HasSubstr("duplicate field `model_id`"));
  EXPECT_EQ(manager->snapshot().loaded_models.size(), 2u);

  r = gateway_->post("/v1/runtime/unload", "{}");
  EXPECT_EQ(r.status, 200u);
  answer = nlohmann::json::parse(r.body);
  EXPECT_THAT(answer["unloaded"].get<std::vector<std::string>>(), UnorderedElementsAre("qwen3.5:4b", "chronos-2"));
  EXPECT_EQ(answer["memory"]["availableMb"], 20000);
  EXPECT_EQ(answer["memory"]["tier"], "pro-32gb");

  r = gateway_->get("/v1/runtime/adapters");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["adapters"].size(), 8u);

  // The path exists for POST only, so GET gets 405 and not 404.
  EXPECT_EQ(gateway_->get("/v1/runtime/unload").status, 405u);
}

}  // namespace
}  // namespace hm
