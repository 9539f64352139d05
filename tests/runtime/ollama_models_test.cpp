/*
 * Checks the local model support on three levels: plain functions fed from tables, the status,
 * pull and chat handlers run directly on a thread pool, and the same routes through a started
 * gateway. The last two talk HTTP to a fake Ollama whose address reaches the routes through
 * OLLAMA_HOST. That variable and the hardware probe are process-wide state, so tests set them
 * through scope objects before the first call that reads them. Most route tests follow one path:
 * program the fake's answer for an endpoint, send a request, then compare the status, the body and
 * what the fake received.
 */
#include "core/runtime/ollama_models.hpp"
#include "core/base/json_writer.hpp"
#include "core/config/config.hpp"
#include "core/gateway/gateway.hpp"
#include "core/http/http_client.hpp"
#include "core/runtime/hardware_profile.hpp"
#include "core/runtime/native_adapters.hpp"
#include "core/runtime/ollama_models_routes.hpp"

#include "support/env_scope.hpp"
#include "support/eventually.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_gateway.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::EnvScope;
using test::FakeOllama;
using test::FakeResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Answers like `sysctl -n <key>`.
HardwareProbe scripted(std::optional<std::string> brand, std::optional<std::string> memsize) {
  // Captures both answers by copy, so the probe stays valid after the caller's strings are gone. A
  // nullopt argument plays a key that yields no answer, as does any key other than the two handled
  // here.
  return [brand, memsize](std::string_view key) -> std::optional<std::string> {
    if (key == "machdep.cpu.brand_string") return brand;
    if (key == "hw.memsize") return memsize;
    return std::nullopt;
  };
}

// The probe override is process-wide: every test leaves the platform's in place.
struct ProbeScope {
  explicit ProbeScope(HardwareProbe probe) { set_hardware_probe(std::move(probe)); }
  // Installs an empty probe instead of the one that was active before. Scopes therefore do not
  // nest: once an inner scope ends, an outer scope's scripted answers are no longer in force.
  ~ProbeScope() { set_hardware_probe({}); }
};

// ------------------------------------------------------------------ the module

TEST(OllamaBaseUrl, FromOllamaHost) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {" \t\n", "http://127.0.0.1:11434"},
      {std::string("http://h\xff"), "http://127.0.0.1:11434"},  // not UTF-8
      {"localhost:11434/", "http://localhost:11434"},
      {"https://127.0.0.1:8443//", "https://127.0.0.1:8443"},
      {"http://10.0.0.2:11434", "http://10.0.0.2:11434"},
      {"HTTP://x", "http://HTTP://x"},  // the scheme test is case-sensitive
      // Blanks around a value go, as the configuration drops them.
      {" 127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"\thttps://gpu:8443/ \n", "https://gpu:8443"},
      {" localhost:11434// ", "http://localhost:11434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // An unset case leaves the variable out of the map altogether, which is a different input from
    // setting it to a blank value.
    std::map<std::string, std::string> vars;
    if (c.value) vars["OLLAMA_HOST"] = *c.value;
    EnvScope env(vars);
    EXPECT_EQ(ollama_base_url(), c.base);
    // One reading for the model routes and for invocations, which take the configuration's.
    EXPECT_EQ(CoreConfig::from_env().ollama_host.value_or("http://127.0.0.1:11434"), c.base);
  }
}

// The rows sit on both sides of each tier boundary: 15 is still light and 16 is standard, 31 is
// still standard and 32 is high. Zero falls into the light tier and is not an error.
TEST(HardwareReport, TiersAndChatRecommendationByMemory) {
  struct Case {
    std::uint64_t ram_gb;
    std::string tier;
    std::string chat;
    std::string size;
  };
  const std::vector<Case> cases = {
      {0, "light", "qwen3.5:2b", "~1.4 GB"},     {8, "light", "qwen3.5:2b", "~1.4 GB"},
      {15, "light", "qwen3.5:2b", "~1.4 GB"},    {16, "standard", "qwen3.5:4b", "~2.5 GB"},
      {24, "standard", "qwen3.5:4b", "~2.5 GB"}, {31, "standard", "qwen3.5:4b", "~2.5 GB"},
      {32, "high", "qwen3.5:9b", "~6.0 GB"},     {36, "high", "qwen3.5:9b", "~6.0 GB"},
      {128, "high", "qwen3.5:9b", "~6.0 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ram_gb);
    HardwareProfile profile{"macos", "aarch64", "Apple M2", c.ram_gb, hardware_tier_for_ram_gb(c.ram_gb), "metal"};
    const auto report = hardware_report_from(profile);
    EXPECT_EQ(report.ram_gb, c.ram_gb);
    EXPECT_EQ(report.tier, c.tier);
    // ASSERT stops the test here, because the lines below index both elements and would read past
    // the end of a shorter list. The order matters too: the chat model comes first, the embedding
    // model second.
    ASSERT_EQ(report.recommended_models.size(), 2u);
    EXPECT_EQ(report.recommended_models[0].id, c.chat);
    EXPECT_EQ(report.recommended_models[0].role, "chat");
    EXPECT_EQ(report.recommended_models[0].size, c.size);
    // The embedding model is the same in every tier; memory only changes the chat model.
    EXPECT_EQ(report.recommended_models[1].id, "qwen3-embedding:0.6b");
    EXPECT_EQ(report.recommended_models[1].role, "embedding");
  }
}

TEST(HardwareReport, WrittenWithSortedKeysAndExactTexts) {
  const auto body = [](std::uint64_t ram_gb) {
    return json::write(to_json(hardware_report_from({"macos", "aarch64", "Apple M3 Max", ram_gb, "", "metal"})));
  };
  // Shared by the three expectations below, since this entry does not vary with memory.
  const std::string embedding =
      R"({"id":"qwen3-embedding:0.6b","reason_en":"Required embedding model for local knowledge & whiteboard search",)"
      R"("reason_zh":"本地知识库与白板/对话语义检索必备向量模型","required":true,"role":"embedding","size":"~0.6 GB"})";
  EXPECT_EQ(
      body(8),
      R"({"arch":"aarch64","chip":"Apple M3 Max","os":"macos","ram_gb":8,"recommended_models":[)"
      R"({"id":"qwen3.5:2b","reason_en":"Under 16GB RAM — 2B ultra-light model recommended to keep your machine fast",)"
      R"("reason_zh":"内存小于 16GB，推荐 2B 超轻量模型保证系统流畅不卡顿","required":true,"role":"chat","size":"~1.4 GB"},)" +
          embedding + R"(],"tier":"light"})");
  EXPECT_EQ(
      body(16),
      R"({"arch":"aarch64","chip":"Apple M3 Max","os":"macos","ram_gb":16,"recommended_models":[)"
      R"({"id":"qwen3.5:4b","reason_en":"16GB RAM detected — 4B balanced model recommended for smooth local speed",)"
      R"("reason_zh":"16GB 主流内存，推荐 4B 均衡模型（流畅运行不占满内存）","required":true,"role":"chat","size":"~2.5 GB"},)" +
          embedding + R"(],"tier":"standard"})");
  EXPECT_EQ(
      body(64),
      R"({"arch":"aarch64","chip":"Apple M3 Max","os":"macos","ram_gb":64,"recommended_models":[)"
      R"({"id":"qwen3.5:9b","reason_en":"32GB+ RAM detected — 9B model recommended for near-cloud reasoning quality",)"
      R"("reason_zh":"32GB+ 大内存高性能芯片，推荐 9B 主模型以获得接近云端的推理质量","required":true,"role":"chat","size":"~6.0 GB"},)" +
          embedding + R"(],"tier":"high"})");
}

TEST(HardwareReport, DetectedWithTheHardwareProfileProbes) {
  // Taken before any scripted probe is installed, so it describes the real machine. The loop
  // expects the same os and arch from the report, which shows that scripting the probe changes
  // only the chip and the memory.
  const auto platform = detect_hardware_profile();
  struct Case {
    std::optional<std::string> brand;
    std::optional<std::string> memsize;
    std::string chip;
    std::uint64_t ram_gb;
    std::string tier;
  };
  const std::string fallback_chip = "Apple Silicon (" + platform.arch + ")";
  // Bytes are rounded to the nearest GiB: 15.5 * 1073741824 = 16642998272 gives 16 and the
  // standard tier, and one byte less gives 15 and light. A missing size, or one with a unit such
  // as "16 GB", ends up as 16. A missing or blank brand gives the chip name built from the
  // architecture. The trailing newlines imitate command output and must not reach the chip name.
  const std::vector<Case> cases = {
      {"Apple M2 Pro\n", "16642998272\n", "Apple M2 Pro", 16, "standard"},  // 15.5 GB rounds up
      {"Apple M2 Pro\n", "16642998271\n", "Apple M2 Pro", 15, "light"},
      {"Apple M1\n", "8589934592\n", "Apple M1", 8, "light"},
      {"Apple M3 Max\n", "38654705664\n", "Apple M3 Max", 36, "high"},
      {std::nullopt, std::nullopt, fallback_chip, 16, "standard"},
      {"  \n", "16 GB", fallback_chip, 16, "standard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memsize.value_or("<none>"));
    // Lives for one iteration, so each case starts from the platform's probe again.
    ProbeScope probe(scripted(c.brand, c.memsize));
    const auto report = detect_hardware();
    EXPECT_EQ(report.os, platform.os);
    EXPECT_EQ(report.arch, platform.arch);
    EXPECT_EQ(report.chip, c.chip);
    EXPECT_EQ(report.ram_gb, c.ram_gb);
    EXPECT_EQ(report.tier, c.tier);
  }
}

TEST(OllamaAnswers, InstalledNamesFromTagShapes) {
  struct Case {
    std::string tags;
    std::vector<std::string> names;
  };
  // Only elements of a "models" array that are objects with a string "name" count; everything else
  // is skipped without failing the whole list. In the third row six unusable elements come before
  // {"name":"c"} and the result is just "c". A "models" that is not an array, or a top level that
  // is not an object, gives an empty list.
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"qwen3:8b","size":1},{"name":"llama3:8b"}]})", {"qwen3:8b", "llama3:8b"}},
      {R"({"models":[{"name":"a"},{"name":"a"}]})", {"a", "a"}},  // duplicates stay
      {R"({"models":[{"model":"a"},{"name":5},{"name":null},"b",7,null,[],{"name":"c"}]})", {"c"}},
      {R"({"models":[]})", {}},
      {R"({"models":{"name":"a"}})", {}},
      {R"({"models":null})", {}},
      {R"({"other":[{"name":"a"}]})", {}},
      {R"([{"name":"a"}])", {}},
      {R"("models")", {}},
      {R"({"models":[{"name":" Qwen3 :1 "}]})", {" Qwen3 :1 "}},  // copied exactly
  };
  for (const auto& c : cases) EXPECT_EQ(installed_model_names(nlohmann::json::parse(c.tags)), c.names) << c.tags;
}

TEST(OllamaAnswers, AnyQwenModelCountsAsRecommended) {
  // The rows describe a case-sensitive prefix test on "qwen", with one match being enough.
  // "qwen2:1b" after "llama3:8b" counts, while "Qwen3:8b" fails on its capital and " qwen3" on its
  // leading blank, because names are not trimmed.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"qwen3.5:4b"}, true}, {{"qwen3:8b"}, true},          {{"llama3:8b", "qwen2:1b"}, true},
      {{"llama3:8b"}, false}, {{"Qwen3:8b", "QWEN"}, false}, {{}, false},
      {{" qwen3"}, false},
  };
  for (const auto& [names, expected] : cases) EXPECT_EQ(has_recommended_model(names), expected) << names.size();
}

// ------------------------------------------------------------------ the routes

// The model routes over a real client against the fake Ollama on loopback.
class ModelRoutes : public ::testing::Test {
 protected:
  // Runs the handlers and the client's I/O while the test thread blocks in call(). It is declared
  // before the client, which takes its executor, and is therefore destroyed after it.
  boost::asio::thread_pool pool{2};
  // Must be declared before env, whose initializer asks it for its URL. The two models are the
  // starting list that the status and pull tests count from.
  FakeOllama ollama{{"qwen3:8b", "llama3:8b"}};
  // Held in an optional so that point_at() can end one scope and begin another within a single
  // test.
  std::optional<EnvScope> env{std::in_place, std::map<std::string, std::string>{{"OLLAMA_HOST", ollama.url()}}};
  // 17179869184 bytes is exactly 16 GiB, so reports in these tests show the standard tier whatever
  // machine runs them.
  ProbeScope probe{scripted("Apple M2 Pro\n", "17179869184\n")};
  std::shared_ptr<http::HttpClient> client =
      std::make_shared<http::HttpClient>(pool.get_executor(), http::local_client_config());
  // Generous bounds for a loaded machine; the timeout tests set short ones.
  OllamaTimeouts timeouts{30s, 60s, 60s};

  // Waits for the pool's remaining work while the client, the environment and the fake still
  // exist. The members are destroyed only after this body returns, so no handler can outlive what
  // it uses.
  ~ModelRoutes() override { pool.join(); }

  void point_at(std::string ollama_host) {
    // The old scope is ended before the new one is created, so the two never overlap and the old
    // one's cleanup cannot disturb the new value.
    env.reset();
    env.emplace(std::map<std::string, std::string>{{"OLLAMA_HOST", std::move(ollama_host)}});
  }

  // Calls a route's handler directly, without a gateway, and blocks until it has answered. Passing
  // nullopt as the content type leaves the header out, which is not the same as sending an empty
  // one.
  http::Response call(const std::string& method, const std::string& path, std::string body = "",
                      std::optional<std::string> content_type = "application/json") {
    http::Request request;
    request.method = method;
    request.path = path;
    if (content_type) request.headers.emplace_back("Content-Type", *content_type);
    request.body = std::move(body);
    RuntimeServices services;
    services.local_client = client;
    // The routes are built anew for each call, which is why a test can change `timeouts`
    // beforehand and have it take effect. Waiting with get() inside the loop keeps the route and
    // its handler alive until the coroutine has finished; an exception from the handler is
    // rethrown here. The request is moved at most once, since a match returns at once.
    for (const auto& route : ollama_model_routes(services, timeouts))
      if (route.method == method && route.path == path)
        return boost::asio::co_spawn(pool, route.handler(std::move(request)), boost::asio::use_future).get();
    // Reached only when no route has this method and path. The failure is recorded and an empty
    // response returned, so the caller's own expectations still run.
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }

  nlohmann::json status() {
    const auto r = call("GET", "/_core/models/status");
    EXPECT_EQ(r.status, 200u);
    return nlohmann::json::parse(r.body);
  }

  // Produces the expected hardware part from the probe in force at this moment, so whole-body
  // comparisons hold on any os and architecture. Call it while the same probe is active as during
  // the request.
  std::string hardware_json() { return json::write(to_json(detect_hardware())); }
};

TEST_F(ModelRoutes, TheDefaultTimeoutsAreTwoSecondsTenMinutesAndTwoMinutes) {
  // Default-constructed on purpose: the fixture's own `timeouts` are longer and would hide a
  // change to the defaults.
  const OllamaTimeouts defaults;
  EXPECT_EQ(defaults.tags, 2s);
  EXPECT_EQ(defaults.pull, 600s);
  EXPECT_EQ(defaults.chat, 120s);
  std::vector<std::string> paths;
  // The services can stay empty because the routes are only listed here and no handler runs.
  for (const auto& r : ollama_model_routes({})) paths.push_back(r.method + " " + r.path);
  EXPECT_THAT(paths, ElementsAre("GET /_core/models/status", "POST /_core/models/pull", "POST /_core/models/chat"));
}

TEST_F(ModelRoutes, StatusListsTheInstalledModelsWithTheHardwareReport) {
  const auto r = call("GET", "/_core/models/status");
  EXPECT_EQ(r.status, 200u);
  // has_recommended is true although "qwen3.5:4b" is not installed, because "qwen3:8b" is enough
  // for the prefix test. The model names keep the order in which Ollama lists them.
  EXPECT_EQ(r.body, R"({"hardware":)" + hardware_json() +
                        R"(,"has_recommended":true,"models":["qwen3:8b","llama3:8b"],"ok":true,"ollama_running":true,)"
                        R"("ollama_url":")" +
                        ollama.url() + R"(","recommended_model":"qwen3.5:4b"})");
  const auto tags = ollama.requests_to("/api/tags");
  // One status call costs exactly one request to Ollama. The ASSERT also protects the indexing
  // below.
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].method, "GET");
  EXPECT_EQ(tags[0].body, "");
  EXPECT_EQ(tags[0].header("x-trace-id"), nullptr);

  // The report is built anew on every request.
  ProbeScope bigger(scripted("Apple M3 Max\n", "68719476736\n"));
  // 68719476736 bytes is 64 GiB, so the hardware report moves to the high tier and its 9b model.
  // The top-level recommended_model stays at 4b, since it is a fixed default and not taken from
  // the report.
  const auto again = status();
  EXPECT_EQ(again["hardware"]["ram_gb"], 64);
  EXPECT_EQ(again["hardware"]["tier"], "high");
  EXPECT_EQ(again["hardware"]["recommended_models"][0]["id"], "qwen3.5:9b");
  EXPECT_EQ(again["recommended_model"], "qwen3.5:4b");  // whatever the tier
}

// A tags answer listing "qwen3:8b", padded to exactly `size` bytes.
std::string padded_tags(std::uint64_t size) {
  // The head is 39 bytes and the tail 2, so a request for 8388608 bytes is filled with 8388567
  // times 'x'. `size` must be at least 41: the subtraction is unsigned and would wrap around to a
  // huge count below that.
  const std::string head = R"({"models":[{"name":"qwen3:8b"}],"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ModelRoutes, StatusReadsEveryTagAnswerShape) {
  struct Case {
    std::string name;
    FakeResponse tags;
    std::vector<std::string> models;
    bool has_recommended;
  };
  // All these answers have a success status, so Ollama counts as running even when its list cannot
  // be used. A body is used whole or not at all: in the row that breaks off, the 32 bytes sent are
  // complete JSON, but 500 were announced, so no model is listed. Pieces of 5 bytes split the name
  // across chunks, which must not matter.
  const std::vector<Case> cases = {
      {"qwen listed",
       {.body = R"({"models":[{"name":"llama3:8b"},{"name":"qwen3:8b"}]})"},
       {"llama3:8b", "qwen3:8b"},
       true},
      {"no qwen", {.body = R"({"models":[{"name":"llama3:8b"}]})"}, {"llama3:8b"}, false},
      {"elements without names", {.body = R"({"models":[{"model":"qwen3:8b"},"qwen3:8b"]})"}, {}, false},
      {"not JSON", {.body = "<html>ollama</html>"}, {}, false},
      {"empty body", {.status = 204}, {}, false},
      {"trailing bytes", {.body = R"({"models":[{"name":"qwen3:8b"}]} x)"}, {}, false},
      {"a body that breaks off", {.body = R"({"models":[{"name":"qwen3:8b"}]})", .declared_length = 500}, {}, false},
      {"chunked",
       {.body = R"({"models":[{"name":"qwen3:8b"}]})", .chunked = true, .piece_size = 5},
       {"qwen3:8b"},
       true},
      // The list is read within 8 MiB, whatever the framing.
      {"just under the bound", {.body = padded_tags(model_list_body_limit), .chunked = true}, {"qwen3:8b"}, true},
      {"past the bound", {.body = padded_tags(model_list_body_limit + 1), .chunked = true}, {}, false},
      {"past the bound, announced", {.body = padded_tags(model_list_body_limit + 1)}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fake's answer for this path, so each case overrides the one before it.
    ollama.server().on("/api/tags", c.tags);
    const auto s = status();
    EXPECT_EQ(s["ollama_running"], true);
    EXPECT_EQ(s["models"].get<std::vector<std::string>>(), c.models);
    EXPECT_EQ(s["has_recommended"], c.has_recommended);
  }
}

TEST_F(ModelRoutes, StatusOfAnOllamaThatIsDownOrFailing) {
  // Keeps the case that never answers short: the fake would wait 60 s, the route gives up after 1
  // s.
  timeouts.tags = 1s;
  struct Case {
    std::string name;
    std::optional<FakeResponse> tags;  // none: nothing listens
    std::string ollama_host;
  };
  // The HTTP 500 row carries a perfectly good model list to show that the body of a failed answer
  // is ignored. The refused row relies on nothing listening on port 1 of the loopback address.
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "http://127.0.0.1:1"},
      {"HTTP 500", FakeResponse{.status = 500, .body = R"({"models":[{"name":"qwen3:8b"}]})"}, ""},
      {"HTTP 404", FakeResponse{.status = 404}, ""},
      {"closed before an answer", FakeResponse{.close_before_answer = true}, ""},
      {"no answer within the timeout", FakeResponse{.body = "{}", .delay = 60s}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tags) ollama.server().on("/api/tags", *c.tags);
    // An empty ollama_host means the fake. It is set again in every round, because the refused
    // case has pointed the routes elsewhere.
    point_at(c.ollama_host.empty() ? ollama.url() : c.ollama_host);
    const auto r = call("GET", "/_core/models/status");
    EXPECT_EQ(r.status, 200u);
    // A missing Ollama is a normal result for this route: still status 200 and "ok":true, with
    // ollama_running false and an empty list. The page can therefore show the hardware report and
    // the recommendation without Ollama.
    EXPECT_EQ(r.body, R"({"hardware":)" + hardware_json() +
                          R"(,"has_recommended":false,"models":[],"ok":true,"ollama_running":false,"ollama_url":)" +
                          json::write(nlohmann::json(ollama_base_url())) + R"(,"recommended_model":"qwen3.5:4b"})");
  }
}

TEST_F(ModelRoutes, PullSendsTheTrimmedModelAndWaitsForOllama) {
  // The blanks around the name are removed both in the request to Ollama and in the answer, and
  // the unknown field "other" is ignored.
  const auto r = call("POST", "/_core/models/pull", R"({"model":"  qwen3.5:4b  ","other":1})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"model":"qwen3.5:4b","ok":true,"status":"installed"})");
  const auto pulls = ollama.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].method, "POST");
  // "stream":false is sent, yet the route must also cope with an Ollama that streams progress
  // lines, as the later pull tests show.
  EXPECT_EQ(pulls[0].body, R"({"name":"qwen3.5:4b","stream":false})");
  ASSERT_NE(pulls[0].header("content-type"), nullptr);
  EXPECT_EQ(*pulls[0].header("content-type"), "application/json");
  EXPECT_THAT(ollama.installed(), ElementsAre("qwen3:8b", "llama3:8b", "qwen3.5:4b"));
  // The positional form of the record.
  EXPECT_EQ(call("POST", "/_core/models/pull", R"(["qwen3-embedding:0.6b"])").status, 200u);
  // Two models at the start plus the two pulled above. This counts through the status route, so it
  // also shows that the list is fetched again on each call.
  EXPECT_EQ(status()["models"].size(), 4u);
}

TEST_F(ModelRoutes, PullFailures) {
  timeouts.pull = 2s;
  const std::string unreachable = "无法连接本机 Ollama 服务: ";
  struct Case {
    std::string name;
    std::string body;
    std::optional<FakeResponse> pull;
    std::string ollama_host;
    unsigned status;
    std::string error;  // the whole error, or its start for the client's description
    // Tells apart the failures that look alike from outside: a rejected name and a refused
    // connection must leave no pull request at the fake, while the other cases must leave exactly
    // one.
    bool reaches_ollama;
  };
  // The status tells who is at fault: 400 for a name that is empty after trimming, 502 when Ollama
  // answered with something other than success, 503 when no answer came. A redirect counts as a
  // failed answer and is not followed.
  const std::vector<Case> cases = {
      {"blank model", R"({"model":"  \t "})", std::nullopt, "", 400, "model is required", false},
      {"empty model", R"({"model":""})", std::nullopt, "", 400, "model is required", false},
      {"unknown model", R"({"model":"nope"})", FakeResponse{.status = 404, .body = R"({"error":"not found"})"}, "", 502,
       "ollama returned HTTP 404", true},
      {"server error", R"({"model":"m"})", FakeResponse{.status = 500}, "", 502, "ollama returned HTTP 500", true},
      {"a redirect", R"({"model":"m"})", FakeResponse{.status = 302, .headers = {{"Location", "/x"}}}, "", 502,
       "ollama returned HTTP 302", true},
      {"refused", R"({"model":"m"})", std::nullopt, "http://127.0.0.1:1", 503,
       unreachable + "error sending request for url (http://127.0.0.1:1/api/pull)", false},
      {"closed before an answer", R"({"model":"m"})", FakeResponse{.close_before_answer = true}, "", 503, unreachable,
       true},
      {"no answer within the timeout", R"({"model":"m"})", FakeResponse{.delay = 60s}, "", 503, unreachable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the request count at the end of the loop would include the pulls of earlier
    // cases.
    ollama.server().clear_requests();
    if (c.pull) ollama.server().on("/api/pull", *c.pull);
    point_at(c.ollama_host.empty() ? ollama.url() : c.ollama_host);
    const auto r = call("POST", "/_core/models/pull", c.body);
    EXPECT_EQ(r.status, c.status);
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["ok"], false);
    // A prefix match, because the text after the prefix describes the network failure and is only
    // spelled out where it is predictable.
    EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(c.error));
    EXPECT_EQ(ollama.requests_to("/api/pull").size(), c.reaches_ollama ? 1u : 0u);
  }
}

// Blanks around OLLAMA_HOST are dropped for the model routes as for invocations.
TEST_F(ModelRoutes, BlanksAroundOllamaHostAreDroppedOnEveryRoute) {
  point_at(" \t" + ollama.url().substr(7) + "/ ");
  const auto s = status();
  EXPECT_EQ(s["ollama_running"], true);
  EXPECT_EQ(s["ollama_url"], ollama.url());
  EXPECT_EQ(s["models"].size(), 2u);
  EXPECT_EQ(call("POST", "/_core/models/pull", R"({"model":"qwen3.5:4b"})").status, 200u);
  EXPECT_EQ(call("POST", "/_core/models/chat", R"({"messages":[]})").status, 200u);
  // One request for each of the three calls, so all of them reached the fake through the padded
  // value.
  EXPECT_EQ(ollama.server().request_count(), 3u);
}

// Progress lines of a streamed pull, as Ollama writes them.
const std::string kManifest = R"({"status":"pulling manifest"})"
                              "\n";
// The newline belongs to each constant, so adding up their sizes gives the offset of a line
// boundary. The tests below use such offsets to cut or hold a stream exactly between two lines.
const std::string kLayer = R"({"status":"downloading","digest":"sha256:ab","total":10,"completed":10})"
                           "\n";
const std::string kSuccess = R"({"status":"success"})"
                             "\n";

// The answer is read to its end: whatever it says before then, the pull may still fail.
TEST_F(ModelRoutes, PullReadsTheAnswerToItsEnd) {
  timeouts.pull = 2s;
  const std::string unreachable = "无法连接本机 Ollama 服务: ";
  const std::string broke_off =
      unreachable + "error decoding response body: connection closed before the end of the body";
  struct Case {
    std::string name;
    FakeResponse pull;
    unsigned status;
    std::string error;  // empty: installed; else the whole error, or its start
  };
  // Success needs a complete body without an "error" member. An error sent with status 200 gives
  // 502, whether it is a single object, one line of a stream or JSON spread over several lines;
  // one that is not a string is quoted as JSON. A body that ends early gives 503 even if "success"
  // was already read. In the slow row 51 bytes go out in 4-byte pieces, 13 of them a second apart,
  // far beyond the 2 s allowed.
  const std::vector<Case> cases = {
      {"one object", {.body = R"({"status":"success"})"}, 200, ""},
      {"an empty body", {}, 200, ""},
      {"a stream of lines", {.body = kManifest + kLayer + kSuccess, .chunked = true, .piece_size = 7}, 200, ""},
      {"lines that are not JSON say nothing", {.body = "pulling...\n" + kSuccess}, 200, ""},
      {"an error with status 200",
       {.body = R"({"error":"pull model manifest: file does not exist"})"},
       502,
       "ollama returned an error: pull model manifest: file does not exist"},
      {"an error line in the stream",
       {.body = kManifest + kLayer +
                R"({"error":"max retries exceeded"})"
                "\n",
        .chunked = true},
       502,
       "ollama returned an error: max retries exceeded"},
      {"an error written over several lines",
       {.body = "{\n  \"error\": \"disk full\"\n}\n"},
       502,
       "ollama returned an error: disk full"},
      {"an error that is no text", {.body = R"({"error":{"code":7}})"}, 502, R"(ollama returned an error: {"code":7})"},
      {"a stream that breaks after two of three lines",
       {.body = kManifest + kLayer + kSuccess, .cut_after = kManifest.size() + kLayer.size()},
       503,
       broke_off},
      {"a chunked stream that breaks off",
       {.body = kManifest + kLayer + kSuccess, .chunked = true, .cut_after = kManifest.size()},
       503,
       unreachable},
      {"a body shorter than announced",
       {.body = R"({"status":"success"})", .declared_length = 1'000'000},
       503,
       broke_off},
      {"a body slower than the timeout",
       {.body = kManifest + kSuccess, .piece_size = 4, .piece_delay = 1s},
       503,
       unreachable + "error decoding response body: timed out"},
      {"a line past its bound",
       {.chunked = true, .generated_length = pull_line_limit + 1},
       503,
       unreachable + "error decoding response body: a line longer than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.server().on("/api/pull", c.pull);
    const auto r = call("POST", "/_core/models/pull", R"({"model":"qwen3.5:2b"})");
    EXPECT_EQ(r.status, c.status);
    // An empty error marks a case that must succeed; its answer has another shape, so the checks
    // on the error object are skipped.
    if (c.error.empty()) {
      EXPECT_EQ(r.body, R"({"model":"qwen3.5:2b","ok":true,"status":"installed"})");
      continue;
    }
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(c.error));
  }
}

TEST_F(ModelRoutes, APullAnswersOnlyOnceOllamaHasFinished) {
  // Shared between the test and the fake. The fake stops after the 30 bytes of the first line
  // until the gate is opened, which fixes the order of events without relying on sleeps.
  auto held = std::make_shared<test::FakeGate>();
  ollama.server().on("/api/pull",
                     {.body = kManifest + kLayer + kSuccess, .chunked = true, .holds = {{kManifest.size(), held}}});
  // call() blocks, so it needs a thread of its own. launch::async is required: a deferred task
  // would not start before get(), and the request awaited below would never arrive.
  auto answer = std::async(std::launch::async, [&] { return call("POST", "/_core/models/pull", R"({"model":"m"})"); });
  ASSERT_TRUE(test::eventually([&] { return ollama.requests_to("/api/pull").size() == 1; }));
  // Ollama has answered its head and a first line and is still pulling.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  held->open();
  const auto r = answer.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"model":"m","ok":true,"status":"installed"})");
}

TEST_F(ModelRoutes, ChatSendsTheConversationAndAnswersTheReply) {
  struct Case {
    std::string body;
    std::string sent;
    std::string answer;
  };
  // Only role and content are passed on, so "name" and "images" disappear, and an unknown role
  // goes through unchanged. A missing, null or blank model becomes the default, but any other name
  // keeps its blanks: " llama3 " is sent as it is, unlike in a pull. The last row is the
  // positional form, with the model first and the messages second, each message being a role and
  // content pair.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"hi","name":"x","images":[]}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"qwen3.5:4b","stream":false})",
       R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: hi"})"},
      {R"({"model":null,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"你好"}]})",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"你好","role":"user"}],"model":"qwen3.5:4b","stream":false})",
       R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: 你好"})"},
      {R"({"model":"  ","messages":[]})", R"({"messages":[],"model":"qwen3.5:4b","stream":false})",
       R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: "})"},
      {R"({"model":" llama3 ","messages":[{"role":"tool?","content":""}]})",
       R"({"messages":[{"content":"","role":"tool?"}],"model":" llama3 ","stream":false})",
       R"({"model":" llama3 ","ok":true,"reply":"echo: "})"},
      {R"([null,[["user","x"]]])",
       R"({"messages":[{"content":"x","role":"user"}],"model":"qwen3.5:4b","stream":false})",
       R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case must see only its own chat request, or the count of one below would fail from the
    // second round on.
    ollama.server().clear_requests();
    const auto r = call("POST", "/_core/models/chat", c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.answer);
    const auto chats = ollama.requests_to("/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].body, c.sent);
    EXPECT_EQ(chats[0].header("x-trace-id"), nullptr);
  }
}

TEST_F(ModelRoutes, ChatReplyShapes) {
  // The reply is taken from message.content and only if that is a string. Any other valid JSON
  // gives an empty reply with status 200, even when the text stands in a different field such as
  // "response".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"message":{"role":"assistant","content":"fine"},"done":true})", "fine"},
      {R"({"message":{"role":"assistant"}})", ""},
      {R"({"message":{"content":5}})", ""},
      {R"({"message":"fine"})", ""},
      {R"({"response":"fine"})", ""},
      {R"(["fine"])", ""},
  };
  for (const auto& [answer, reply] : cases) {
    SCOPED_TRACE(answer);
    ollama.server().on("/api/chat", {.body = answer});
    const auto r = call("POST", "/_core/models/chat", R"({"messages":[]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"model":"qwen3.5:4b","ok":true,"reply":)" + json::write(nlohmann::json(reply)) + "}");
  }
}

TEST_F(ModelRoutes, ChatFailures) {
  timeouts.chat = 2s;
  const std::string unavailable = "本地模型暂不可用: ";
  struct Case {
    std::string name;
    std::optional<FakeResponse> chat;
    std::string ollama_host;
    unsigned status;
    std::string error;
  };
  // The timeout spans the whole exchange: the slow body has 30 bytes in 3-byte pieces, ten of them
  // a second apart, against 2 s. The row past the bound sends just two bytes but announces one
  // more than 64 MiB, and is refused for its size. Unlike the status route, which takes an
  // unreadable body for an empty list, chat turns a body that is not JSON into a 502.
  const std::vector<Case> cases = {
      {"server error", FakeResponse{.status = 500, .body = R"({"message":{"content":"x"}})"}, "", 502,
       "本地模型返回 HTTP 500"},
      {"model missing", FakeResponse{.status = 404}, "", 502, "本地模型返回 HTTP 404"},
      {"refused", std::nullopt, "http://127.0.0.1:1", 503,
       unavailable + "error sending request for url (http://127.0.0.1:1/api/chat)"},
      {"closed before an answer", FakeResponse{.close_before_answer = true}, "", 503, unavailable},
      {"no answer within the timeout", FakeResponse{.delay = 60s}, "", 503, unavailable},
      // The timeout covers the body too, and a reply that never arrives whole is none.
      {"a body slower than the timeout",
       FakeResponse{.body = R"({"message":{"content":"slow"}})", .piece_size = 3, .piece_delay = 1s}, "", 503,
       unavailable + "error decoding response body"},
      {"a body that breaks off", FakeResponse{.body = R"({"message":{"content":"cut"}})", .cut_after = 10}, "", 503,
       unavailable + "error decoding response body: connection closed before the end of the body"},
      {"a reply past its bound", FakeResponse{.body = "{}", .declared_length = reply_body_limit + 1}, "", 503,
       unavailable + "error decoding response body: body larger than 67108864 bytes"},
      // A 2xx answer that is not JSON is no reply, not an empty one.
      {"a reply that is not JSON", FakeResponse{.body = "not json"}, "", 502, "本地模型返回 invalid JSON: "},
      {"an empty reply", FakeResponse{}, "", 502, "本地模型返回 invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chat) ollama.server().on("/api/chat", *c.chat);
    point_at(c.ollama_host.empty() ? ollama.url() : c.ollama_host);
    const auto r = call("POST", "/_core/models/chat", R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(r.status, c.status);
    const auto answer = nlohmann::json::parse(r.body);
    // A failure answer holds just "ok" and "error"; a partial reply such as "cut" must not appear
    // beside them.
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(c.error));
  }
}

TEST_F(ModelRoutes, BadBodiesAreRefusedBeforeOllama) {
  const std::string type_error = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string path;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string message;
  };
  // Three kinds of refusal: 415 for a missing or wrong content type, 400 for text that is not
  // valid JSON, 422 for valid JSON of the wrong shape. Columns count from 1 and mark where reading
  // stopped: in {"model":null} the null ends at column 13, and in the duplicate row the second
  // "model" key ends at column 20. A missing field is reported at the closing brace of its object.
  const std::vector<Case> cases = {
      {"/_core/models/pull", "{}", "application/json", 422, type_error + "missing field `model` at line 1 column 2"},
      {"/_core/models/pull", R"({"model":null})", "application/json", 422,
       type_error + "model: invalid type: null, expected a string at line 1 column 13"},
      {"/_core/models/pull", R"({"model":"a","model":"b"})", "application/json", 422,
       type_error + "duplicate field `model` at line 1 column 20"},
      {"/_core/models/pull", R"({"model":"a")", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 12"},
      {"/_core/models/pull", R"({"model":"a"})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/_core/models/pull", R"({"model":"a"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/_core/models/chat", R"({"model":"m"})", "application/json", 422,
       type_error + "missing field `messages` at line 1 column 13"},
      {"/_core/models/chat", R"({"messages":[{"role":"user"}]})", "application/json", 422,
       type_error + "messages[0]: missing field `content` at line 1 column 28"},
      {"/_core/models/chat", R"({"messages":[{"role":"user","content":7}]})", "application/json", 422,
       type_error + "messages[0].content: invalid type: integer `7`, expected a string at line 1 column 39"},
      {"/_core/models/chat", R"({"messages":{}})", "application/json", 422,
       type_error + "messages: invalid type: map, expected a sequence at line 1 column 12"},
      {"/_core/models/chat", "[]", "application/json", 422,
       type_error + "invalid length 0, expected struct LocalChatRequest with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = call("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    // These messages are the whole body as plain text, not wrapped in the ok and error object that
    // the other failures use.
    EXPECT_EQ(r.body, c.message);
  }
  // Holds for all cases together: none of them may cause a request to Ollama.
  EXPECT_EQ(ollama.server().request_count(), 0u);
}

// ------------------------------------------------------------------ through the gateway

TEST(ModelGateway, RoutesAnswerThroughTheGateway) {
  FakeOllama ollama{{"qwen3.5:4b", "qwen3-embedding:0.6b"}};
  // Set before the gateway starts, and with a trailing slash that must be gone from the URL the
  // status route reports. The gateway is declared last, so it is destroyed before the environment
  // and the fake it depends on.
  EnvScope env({{"OLLAMA_HOST", ollama.url() + "/"}});
  auto gateway = test::TestGateway::start();
  ASSERT_TRUE(gateway);
  const auto status = gateway->get("/_core/models/status");
  EXPECT_EQ(status.status, 200u);
  const auto body = nlohmann::json::parse(status.body);
  EXPECT_EQ(body["ollama_url"], ollama.url());
  EXPECT_EQ(body["models"], nlohmann::json::array({"qwen3.5:4b", "qwen3-embedding:0.6b"}));
  EXPECT_EQ(gateway->post("/_core/models/pull", R"({"model":"qwen3.5:9b"})").status, 200u);
  const auto chat = gateway->post("/_core/models/chat", R"({"messages":[{"role":"user","content":"ping"}]})");
  EXPECT_EQ(chat.body, R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: ping"})");
  // A known path with the wrong method is answered with 405. The fixture cannot show this, because
  // its call() looks up method and path together without a router.
  EXPECT_EQ(gateway->post("/_core/models/status", "{}").status, 405u);
  EXPECT_EQ(gateway->get("/_core/models/pull").status, 405u);
  EXPECT_EQ(gateway->get("/_core/models/chat").status, 405u);
  // The page calls cross-origin.
  const auto preflight =
      test::http_request(gateway->port(), "OPTIONS", "/_core/models/pull",
                         {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "POST"}});
  // ASSERT_NE guards the dereference that follows. The answer must name the origin that asked, or
  // a browser would not let the page send its POST.
  ASSERT_NE(preflight.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*preflight.header("access-control-allow-origin"), "http://127.0.0.1:5173");
}

TEST(ModelGateway, OpenPullsLeaveEveryOtherRouteAnswering) {
  // Held in an optional so that the fake can be taken away in the middle of the test while the
  // gateway keeps running.
  std::optional<FakeOllama> ollama(std::in_place, std::vector<std::string>{"qwen3:8b"});
  // Ollama takes its time with every pull: far longer than the test.
  ollama->server().on("/api/pull", {.body = R"({"status":"success"})", .delay = 3600s});
  EnvScope env({{"OLLAMA_HOST", ollama->url()}});
  auto gateway = test::TestGateway::start();
  ASSERT_TRUE(gateway);

  // More open pulls than the gateway has threads.
  constexpr int pulls = 16;
  std::vector<std::thread> pulling;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<test::HttpResult> results(pulls);
  for (int i = 0; i < pulls; ++i)
    pulling.emplace_back([&, i] {
      // Doubled braces are literal in the format string, so i = 3 sends {"model":"m3"}. The index
      // is captured by value because the loop variable changes while the threads run. The client
      // waits up to 300 s, so that the pull ends through Ollama going away and not through its own
      // limit.
      results[i] =
          test::http_request(gateway->port(), "POST", "/_core/models/pull", {{"content-type", "application/json"}},
                             fmt::format(R"({{"model":"m{}"}})", i), std::chrono::seconds(300));
    });
  // Every pull has reached Ollama and waits there.
  for (int waited = 0; ollama->requests_to("/api/pull").size() < pulls && waited < 3000; ++waited)
    std::this_thread::sleep_for(20ms);
  // The loop before this polls every 20 ms for at most 3000 rounds, about a minute. The checks
  // below mean something only if all 16 pulls are really open at the same time.
  ASSERT_EQ(ollama->requests_to("/api/pull").size(), static_cast<std::size_t>(pulls));

  // If a waiting pull held on to a gateway thread, 16 of them would use up the threads and this
  // request would run into its 60 s limit.
  const auto health = test::http_request(gateway->port(), "GET", "/_core/health", {}, "", std::chrono::seconds(60));
  EXPECT_EQ(health.status, 200u);
  const auto status =
      test::http_request(gateway->port(), "GET", "/_core/models/status", {}, "", std::chrono::seconds(60));
  EXPECT_EQ(status.status, 200u);
  EXPECT_THAT(status.body, HasSubstr(R"("models":["qwen3:8b"])"));
  // Status and chat go to the same Ollama as the pulls, so this also shows that the open pulls do
  // not block further requests to it.
  const auto chat =
      test::http_request(gateway->port(), "POST", "/_core/models/chat", {{"content-type", "application/json"}},
                         R"({"messages":[{"role":"user","content":"still here"}]})", std::chrono::seconds(60));
  EXPECT_EQ(chat.body, R"({"model":"qwen3.5:4b","ok":true,"reply":"echo: still here"})");

  // Ollama goes away: every open pull ends as a failed exchange.
  ollama.reset();
  // Joining first makes every result complete and visible to this thread; reading `results`
  // earlier would race with the threads that write to it.
  for (auto& t : pulling) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 503u);
    EXPECT_THAT(r.body, HasSubstr("无法连接本机 Ollama 服务: "));
  }
}

}  // namespace
}  // namespace hm
