// Local capability execution through a real gateway: a fake Ollama and a fake sidecar
// adapter on 127.0.0.1 record what they receive; the tier is fixed by the hardware probe.
#include "core/base/unicode.hpp"
#include "core/http/http_client.hpp"
#include "core/runtime/capability_exec.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/stores/knowledge_store.hpp"

#include "core/sys/blocking.hpp"

#include "support/capability_gateway.hpp"
#include "support/env_scope.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using test::CapabilityGateway;
using test::FakeHttpServer;
using test::FakeResponse;
using test::keys_of;

std::vector<std::string> loaded_ids(MemoryManager& memory) {
  std::vector<std::string> ids;
  for (const auto& slot : memory.snapshot().loaded_models) ids.push_back(slot.model_id);
  return ids;
}

Json body_of(const test::FakeRequest& r) { return Json::parse(r.body); }

class LocalCapabilities : public ::testing::Test {
 protected:
  // A gateway on the given tier whose configuration names the fake Ollama.
  void start(std::uint64_t ram_gb = 16) {
    auto config = test::test_config();
    config.ollama_host = ollama_.url();
    gateway_ = std::make_unique<CapabilityGateway>(ram_gb, std::move(config));
  }
  Json invoke(Json payload) { return gateway_->invoke(payload); }

  FakeHttpServer ollama_;
  FakeHttpServer sidecar_;
  std::unique_ptr<CapabilityGateway> gateway_;
};

TEST_F(LocalCapabilities, OllamaGenerationBodiesAndReplies) {
  start();
  struct Case {
    std::string capability;
    Json input;
    std::optional<std::string> preferred;
    Json sent;  // the body Ollama receives
    FakeResponse reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text.generate",
       {{"prompt", "hi"}},
       {},
       {{"model", "qwen3.5:4b"}, {"prompt", "hi"}, {"stream", false}},
       {.body = R"({"response":"hello","done":true})"},
       "hello"},
      {"text.translate",
       {{"text", "no prompt"}},
       {},
       {{"model", "qwen3.5:4b"}, {"prompt", ""}, {"stream", false}},
       {.body = R"({"response":"translated"})"},
       "translated"},
      {"vision.analyze",
       {{"prompt", "what"}, {"images", {"AAAA", 5}}},
       {},
       {{"images", {"AAAA", 5}}, {"model", "qwen3.5:4b"}, {"prompt", "what"}, {"stream", false}},
       {.body = R"({"response":"a cat"})"},
       "a cat"},
      {"vision.analyze",
       {{"prompt", "what"}, {"images", "AAAA"}},
       {},
       {{"model", "qwen3.5:4b"}, {"prompt", "what"}, {"stream", false}},
       {.body = R"({"response":"?"})"},
       "?"},
      {"text.structure",
       {{"prompt", "p"}, {"images", {"AAAA"}}},
       {},  // images only for vision
       {{"model", "qwen3.5:4b"}, {"prompt", "p"}, {"stream", false}},
       {.body = R"({"response":"s"})"},
       "s"},
      {"text.generate",
       {{"prompt", 7}},
       "qwen3.5:2b",
       {{"model", "qwen3.5:2b"}, {"prompt", ""}, {"stream", false}},
       {.body = R"({"response":"small"})"},
       "small"},
      {"text.generate",
       "just a string",
       {},
       {{"model", "qwen3.5:4b"}, {"prompt", ""}, {"stream", false}},
       {.body = R"(["not an object"])"},
       ""},
      {"text.generate",
       {{"prompt", "x"}},
       {},
       {{"model", "qwen3.5:4b"}, {"prompt", "x"}, {"stream", false}},
       {.body = R"({"response":5})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability + " " + c.input.dump());
    ollama_.clear_requests();
    ollama_.on("/api/generate", c.reply);
    Json payload{{"capability", c.capability}, {"input", c.input}, {"traceId", "trace-1"}};
    if (c.preferred) payload["preferredModelId"] = *c.preferred;
    auto answer = invoke(payload);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["output"], Json({{"text", c.text}}));
    ASSERT_EQ(ollama_.request_count(), 1u);
    const auto request = ollama_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/generate");
    EXPECT_EQ(body_of(request), c.sent);
    EXPECT_EQ(request.header("x-trace-id"), nullptr);  // never on Ollama calls
    EXPECT_THAT(keys_of(answer), ElementsAre("capability", "latencyMs", "memory", "ok", "output", "provenance"));
    auto& p = answer["provenance"];
    EXPECT_EQ(p["backend"], "ollama");
    EXPECT_EQ(p["actualTarget"], "local");
    EXPECT_EQ(p["executionMode"], "local-only");
    EXPECT_EQ(p["modelId"], c.sent["model"]);
    EXPECT_EQ(p["modelVersion"], "q4_k_m");
    EXPECT_EQ(answer["memory"]["granted"], true);
    EXPECT_TRUE(answer["latencyMs"].is_number_unsigned());
  }
}

TEST_F(LocalCapabilities, OllamaEmbeddingBodiesAndReplies) {
  start();
  struct Case {
    Json input;
    std::string reply;
    Json embedding;
  };
  const std::vector<Case> cases = {
      {{{"text", "abc"}}, R"({"embedding":[0.5,1]})", {0.5, 1.0}},
      {{{"text", "abc"}}, R"({"other":1})", Json::array()},
      {{{"text", "abc"}}, R"({"embedding":"odd"})", "odd"},  // copied whatever its type
      {{{"text", "abc"}}, R"([1,2])", Json::array()},
      {{{"prompt", "not the text"}}, "{}", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ollama_.clear_requests();
    ollama_.on("/api/embeddings", {.body = c.reply});
    auto answer = invoke({{"capability", "embedding.encode"}, {"input", c.input}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["output"], Json({{"embedding", c.embedding}}));
    ASSERT_EQ(ollama_.request_count(), 1u);
    const std::string text = c.input.contains("text") ? c.input["text"].get<std::string>() : "";
    EXPECT_EQ(body_of(ollama_.requests().at(0)), Json({{"model", "qwen3-embedding:0.6b"}, {"prompt", text}}));
    EXPECT_EQ(answer["provenance"]["modelVersion"], "q8_0");
    EXPECT_EQ(answer["memory"]["allocatedMb"], 900);
  }
}

TEST_F(LocalCapabilities, OllamaFailuresKeepTheModelAndMemory) {
  start();
  const std::string base = ollama_.url();
  struct Case {
    std::string capability;
    FakeResponse reply;
    std::string code;
    std::string message;  // whole, or the start when the client's words follow
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"text.generate",
       {.status = 500, .body = R"({"error":"x"})"},
       "LOCAL_BACKEND_ERROR",
       "Local backend returned HTTP 500",
       false},
      {"text.generate",
       {.close_before_answer = true},
       "LOCAL_RUNTIME_UNAVAILABLE",
       "Local engine unavailable: error sending request for url (" + base + "/api/generate)",
       true},
      {"embedding.encode", {.status = 404}, "LOCAL_BACKEND_ERROR", "Local embedding backend returned HTTP 404", false},
      {"embedding.encode",
       {.close_before_answer = true},
       "LOCAL_RUNTIME_UNAVAILABLE",
       "Local embedding model is not running: error sending request for url (" + base + "/api/embeddings)",
       true},
      // A 2xx answer that cannot be read whole, or is not JSON, is no answer.
      {"text.generate",
       {.body = std::string(R"({"response":"the whole text)") + std::string(71, '.') + "\"}", .cut_after = 21},
       "LOCAL_BACKEND_ERROR",
       "Local backend returned an unreadable answer: error decoding response body: connection closed before the end "
       "of the body",
       false},
      {"text.generate",
       {.body = "<html>"},
       "LOCAL_BACKEND_ERROR",
       "Local backend returned an unreadable answer: invalid JSON: expected value at line 1 column 1",
       false},
      {"text.generate",
       {.body = "{}", .declared_length = reply_body_limit + 1},
       "LOCAL_BACKEND_ERROR",
       "Local backend returned an unreadable answer: error decoding response body: body larger than 67108864 bytes",
       false},
      {"embedding.encode",
       {.body = "<html>"},
       "LOCAL_BACKEND_ERROR",
       "Local embedding backend returned an unreadable answer: invalid JSON: ",
       true},
      {"embedding.encode",
       {.body = R"({"embedding":[0.5,)", .chunked = true, .cut_after = 10},
       "LOCAL_BACKEND_ERROR",
       "Local embedding backend returned an unreadable answer: error decoding response body: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability + " " + c.code);
    ollama_.on(c.capability == "text.generate" ? "/api/generate" : "/api/embeddings", c.reply);
    auto answer = invoke({{"capability", c.capability}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["errorCode"], c.code);
    if (c.prefix)
      EXPECT_THAT(answer["errorMessage"].get<std::string>(), StartsWith(c.message));
    else
      EXPECT_EQ(answer["errorMessage"], c.message);
    EXPECT_THAT(keys_of(answer),
                ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "memory", "ok", "provenance"));
    EXPECT_EQ(answer["memory"]["granted"], true);
    EXPECT_EQ(answer["provenance"]["backend"], "ollama");
    EXPECT_EQ(answer["provenance"]["modelId"], c.capability == "text.generate" ? "qwen3.5:4b" : "qwen3-embedding:0.6b");
  }
}

TEST(LocalCapabilitiesOllamaUrl, ConfigurationFirstThenTheEnvironmentPerRequest) {
  FakeHttpServer configured, from_env;
  configured.on("/api/generate", {.body = R"({"response":"configured"})"});
  from_env.on("/api/generate", {.body = R"({"response":"environment"})"});
  test::EnvScope env({{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(from_env.port()) + "//"}});
  {
    auto config = test::test_config();
    config.ollama_host = configured.url() + "///";
    CapabilityGateway gateway(16, std::move(config));
    EXPECT_EQ(gateway.invoke({{"capability", "text.generate"}})["output"]["text"], "configured");
  }
  {
    CapabilityGateway gateway(16);  // no ollama_host: OLLAMA_HOST read for the request
    EXPECT_EQ(gateway.invoke({{"capability", "text.generate"}})["output"]["text"], "environment");
  }
  EXPECT_EQ(configured.requests().at(0).target, "/api/generate");
  EXPECT_EQ(from_env.requests().at(0).target, "/api/generate");
}

TEST_F(LocalCapabilities, NoModelAndPendingBackends) {
  start();
  auto answer = invoke({{"capability", "forecast.nothing"}, {"executionMode", "local-only"}});
  EXPECT_EQ(answer["errorCode"], "CAPABILITY_UNSUPPORTED");
  EXPECT_EQ(answer["errorMessage"], "No local model registered for capability forecast.nothing");
  EXPECT_FALSE(answer.contains("memory"));
  EXPECT_EQ(answer["provenance"]["modelId"], "none");
  EXPECT_EQ(answer["provenance"]["modelVersion"], "none");
  EXPECT_EQ(answer["provenance"]["backend"], "local");

  // Nothing runs a pending capability, so it reserves nothing and evicts no working model,
  // even when its budget would not fit beside them.
  gateway_->memory().acquire("qwen3.5:4b", 3800, "keep-warm");
  gateway_->memory().acquire("other", 5200, "keep-warm");
  answer = invoke({{"capability", "vision.segment"}});
  EXPECT_EQ(answer["errorCode"], "BACKEND_ADAPTER_PENDING");
  EXPECT_EQ(answer["errorMessage"],
            "Model sam-2.1-tiny (ort) is registered for vision.segment, adapter activates in Stage 2-4");
  EXPECT_EQ(answer["provenance"]["backend"], "ort");
  EXPECT_EQ(answer["provenance"]["modelVersion"], "2.1-tiny");
  EXPECT_FALSE(answer.contains("memory"));
  EXPECT_THAT(loaded_ids(gateway_->memory()), ElementsAre("qwen3.5:4b", "other"));
  EXPECT_EQ(ollama_.request_count(), 0u);
}

// ---------------------------------------------------------------------------------
// Rerank

TEST(Rerank, ScoresAndOrder) {
  struct Case {
    std::string name;
    Json input;
    std::vector<std::size_t> order;
    std::vector<double> scores;
  };
  const std::string ideographic_space = "\xe3\x80\x80";  // U+3000, White_Space
  const std::vector<Case> cases = {
      {"two words in mixed case",
       {{"query", "Hello World"}, {"documents", {"nothing", "a WORLD apart", "say hello world!"}}},
       {2, 1, 0},
       {1.0, 0.5, 0.0}},
      {"missing query keeps the order", {{"documents", {"b", "a"}}}, {0, 1}, {0.0, 0.0}},
      {"empty query", {{"query", ""}, {"documents", {"", "a"}}}, {0, 1}, {0.0, 0.0}},
      {"only spaces, untrimmed: no words, the run itself counts",
       {{"query", "  "}, {"documents", {"ab", "a  b"}}},
       {1, 0},
       {1.0, 0.0}},
      {"a repeated word counts twice", {{"query", "a a b"}, {"documents", {"a"}}}, {0}, {2.0 / 3.0}},
      {"non-text documents",
       {{"query", "ok"}, {"documents", {5, {1}, {{"text", 3}}, {{"text", "OK"}}, nullptr}}},
       {3, 0, 1, 2, 4},
       {1.0, 0.0, 0.0, 0.0, 0.0}},
      {"full-width letters lower-case", {{"query", "ＡＢＣ"}, {"documents", {"abc", "xｘａｂｃ"}}}, {1, 0}, {1.0, 0.0}},
      // Root-locale lower-casing: İ becomes i with a combining dot, I becomes i, ı stays.
      {"Turkish capitals",
       {{"query", "İstanbul"}, {"documents", {"istanbul", "İSTANBUL", "ıstanbul"}}},
       {1, 0, 2},
       {1.0, 0.0, 0.0}},
      {"dotless i is its own letter", {{"query", "ı"}, {"documents", {"I", "ı"}}}, {1, 0}, {1.0, 0.0}},
      {"Unicode white space splits words",
       {{"query", "alpha" + ideographic_space + "beta"}, {"documents", {"beta only", "ALPHA and BETA"}}},
       {1, 0},
       {1.0, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = rerank_documents(c.input);
    ASSERT_EQ(out["results"].size(), c.order.size()) << out.dump();
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const auto& r = out["results"][i];
      EXPECT_THAT(keys_of(r), ElementsAre("index", "score", "text"));
      EXPECT_EQ(r["index"], c.order[i]);
      EXPECT_DOUBLE_EQ(r["score"].get<double>(), c.scores[i]);
      const auto& document = c.input["documents"][c.order[i]];
      const std::string text = document.is_string() ? document.get<std::string>()
                               : document.is_object() && document["text"].is_string()
                                   ? document["text"].get<std::string>()
                                   : "";
      EXPECT_EQ(r["text"], text);  // before lower-casing
    }
  }
  EXPECT_EQ(rerank_documents(Json{{"query", "x"}}), Json({{"results", Json::array()}}));
  EXPECT_EQ(rerank_documents(Json{{"query", "x"}, {"documents", "not a list"}}), Json({{"results", Json::array()}}));
  EXPECT_EQ(rerank_documents(Json("input that is no object")), Json({{"results", Json::array()}}));
}

// The ranking as it was first written, kept as the reference: every query word searched
// in every text. The ranking in use must give the same scores, bit for bit, and the same
// order.
Json reference_rerank(const Json& input) {
  const auto text_of = [](const Json& value, const char* key) {
    if (!value.is_object()) return std::string();
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string query = unicode_lower(text_of(input, "query"));
  const auto words = unicode_words(query);
  struct Scored {
    std::size_t index;
    double score;
    std::string text;
  };
  std::vector<Scored> scored;
  if (input.is_object() && input.contains("documents") && input["documents"].is_array()) {
    std::size_t index = 0;
    for (const auto& document : input["documents"]) {
      std::string text = document.is_string() ? document.get<std::string>() : text_of(document, "text");
      const std::string lowered = unicode_lower(text);
      double score = 0.0;
      if (!query.empty() && lowered.find(query) != std::string::npos) {
        score = 1.0;
      } else if (!words.empty()) {
        const auto found = std::count_if(words.begin(), words.end(),
                                         [&](const std::string& w) { return lowered.find(w) != std::string::npos; });
        score = static_cast<double>(found) / static_cast<double>(words.size());
      }
      scored.push_back({index++, score, std::move(text)});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  Json results = Json::array();
  for (auto& s : scored) results.push_back(Json{{"index", s.index}, {"score", s.score}, {"text", std::move(s.text)}});
  return Json{{"results", std::move(results)}};
}

void expect_same_ranking(const Json& input) {
  const auto expected = reference_rerank(input)["results"];
  const auto got = rerank_documents(input)["results"];
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    EXPECT_EQ(got[i]["index"], expected[i]["index"]);
    EXPECT_EQ(got[i]["text"], expected[i]["text"]);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]["score"].get<double>()),
              std::bit_cast<std::uint64_t>(expected[i]["score"].get<double>()));
  }
}

TEST(Rerank, ScoresBitForBitAsTheReferenceRanking) {
  // Words that hold one another, overlap, repeat or match inside other words.
  const std::vector<Json> inputs = {
      {{"query", "a aa aaa"}, {"documents", {"a", "aa", "aaa", "aaaa", "b", "baab", ""}}},
      {{"query", "he she hers his"}, {"documents", {"ushers", "this", "she", "hershey", "h e"}}},
      {{"query", "cat at t"}, {"documents", {"concatenate", "CAT", "a t", "tac", "catcat"}}},
      {{"query", "ab ab ab b"}, {"documents", {"ab", "b", "ba", "a b"}}},
      {{"query", "abcab bca cab"}, {"documents", {"abcabcab", "bcab", "xcabx", "abca"}}},
      {{"query", "x  y"}, {"documents", {"x  y", "x y", "xy", "y x"}}},  // the whole query with its blanks
      {{"query", "Ünïcode ÉCOLE naïve"}, {"documents", {"une école naïve", "UNÏCODE", "naive", "ÉcOlE ünïcode"}}},
      {{"query", "数据 检索 数据库"}, {"documents", {"本地数据库检索", "数据", "检", "据库"}}},
      {{"query", "İstanbul ı i"}, {"documents", {"istanbul", "İSTANBUL", "ıi", "I"}}},
      {{"query", "  "}, {"documents", {"a  b", "ab", "   "}}},
      {{"query", ""}, {"documents", {"a", "b"}}},
      {{"query", "one"}, {"documents", {1, {{"text", "one"}}, {{"text", 2}}, nullptr, Json::array({"one"})}}},
      // Enough words to be matched through the automaton rather than one by one.
      {{"query", "a aa aaa aaaa b ab ba bab abab ba"}, {"documents", {"abababa", "aaaa", "bb", "a b", "", "xabx"}}},
      {{"query", "he she his hers her is s e r rs"}, {"documents", {"ushers", "this", "sheer", "rhs", "HERS!"}}},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.dump());
    expect_same_ranking(input);
  }

  // Generated from a three-letter alphabet, where words and texts overlap in every way.
  std::mt19937 random(20240611);
  const auto word = [&](std::size_t most) {
    std::string w(1 + random() % most, 'a');
    for (auto& c : w) c = static_cast<char>('a' + random() % 3);
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    std::string query;
    for (std::size_t n = random() % 24; n > 0; --n) query += word(4) + (random() % 4 == 0 ? "  " : " ");
    if (random() % 2 == 0) query = "  " + query;
    Json documents = Json::array();
    for (std::size_t n = random() % 12; n > 0; --n) documents.push_back(word(3) + " " + word(12) + word(6));
    const Json input{{"query", query}, {"documents", documents}};
    SCOPED_TRACE(input.dump());
    expect_same_ranking(input);
  }

  // A query too large for the automaton's table: its edges are searched instead.
  std::string many;
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 6000; ++i) {
    std::string w(6 + random() % 5, 'a');
    for (auto& c : w) c = static_cast<char>('a' + random() % 26);
    vocabulary.push_back(w);
    many += w + " ";
  }
  Json documents = Json::array();
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += vocabulary[random() % vocabulary.size()].substr(random() % 3) + "x";
    documents.push_back(text);
  }
  documents.push_back(many);                             // the whole query
  documents.push_back(many.substr(0, many.size() / 2));  // its words met inside the query's own path
  documents.push_back(many.substr(many.size() / 3));
  SCOPED_TRACE("6000 words");
  expect_same_ranking({{"query", many}, {"documents", documents}});
}

TEST_F(LocalCapabilities, RerankRunsInProcessWithTheRerankerBudget) {
  start();
  const auto r =
      gateway_->post("/v1/capabilities/invoke", R"({"capability":"search.rerank","input":{"query":"Blue Sky",)"
                                                R"("documents":["green",{"text":"a sky"},"BLUE SKY today"]}})");
  ASSERT_EQ(r.status, 200u);
  // Scores are written as floating-point numbers, results best first.
  EXPECT_THAT(r.body, HasSubstr(R"("output":{"results":[{"index":2,"score":1.0,"text":"BLUE SKY today"},)"
                                R"({"index":1,"score":0.5,"text":"a sky"},{"index":0,"score":0.0,"text":"green"}]})"));
  auto answer = Json::parse(r.body);
  EXPECT_EQ(answer["provenance"]["backend"], "ort");
  EXPECT_EQ(answer["provenance"]["modelId"], "qwen3-reranker:0.6b");
  EXPECT_EQ(answer["memory"]["allocatedMb"], 900);
  EXPECT_EQ(ollama_.request_count(), 0u);
}

// Large rankings take the pool's CPU share and wait behind it; file reads and store work
// still find threads. The share is held by jobs that stand in for rankings that take
// long, so what waits and what answers shows without any measure of time.
TEST(RerankUnderLoad, FilesAndStoreStatisticsAnswerWhileRankingsWait) {
  test::TempDir web;
  {
    std::ofstream(web.file("index.html")) << "<html>app</html>";
    std::ofstream(web.file("page.txt")) << "static text";
  }
  auto config = test::test_config();
  config.static_web_dir = web.path().string();
  CapabilityGateway gateway(16, std::move(config));

  auto& share = cpu_jobs();
  const std::size_t held = share.at_once();
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<std::size_t> holding{0};
  boost::asio::io_context holders;
  for (std::size_t i = 0; i < held; ++i)
    boost::asio::co_spawn(
        holders,
        [&]() -> boost::asio::awaitable<void> {
          // The bound only keeps a broken build from hanging; the checks below fail then.
          auto hold = [&] {
            ++holding;
            released.wait_for(std::chrono::seconds(120));
          };
          co_await share.run(std::move(hold));
        },
        boost::asio::detached);
  std::thread holder_thread([&] { holders.run(); });
  ASSERT_TRUE(test::eventually([&] { return holding.load() == held; }));

  // More rankings than the pool has threads, each of about a hundred kilobytes.
  Json documents = Json::array();
  for (int i = 0; i < 2000; ++i) documents.push_back(fmt::format("document {} about blue skies and green fields", i));
  documents.push_back("Blue Sky");
  const std::string body =
      Json{{"capability", "search.rerank"}, {"input", {{"query", "blue sky"}, {"documents", documents}}}}.dump();
  const std::size_t rankings = 2 * blocking_pool().thread_count();
  std::atomic<std::size_t> ranked{0};
  std::vector<test::HttpResult> results(rankings);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < rankings; ++i)
    callers.emplace_back([&, i] {
      results[i] = test::http_request(gateway.gateway().port(), "POST", "/v1/capabilities/invoke",
                                      {{"content-type", "application/json"}}, body, std::chrono::seconds(300));
      ++ranked;
    });
  ASSERT_TRUE(test::eventually([&] { return share.waiting() == rankings; })) << share.waiting();

  const auto page = gateway.gateway().get("/page.txt");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "static text");
  const auto stats = gateway.gateway().get("/v1/knowledge/stats");
  EXPECT_EQ(stats.status, 200u);
  EXPECT_THAT(stats.body, HasSubstr(R"("evidenceCount":0)"));
  EXPECT_EQ(ranked.load(), 0u);  // both answered while every ranking still waited

  release.set_value();
  for (auto& t : callers) t.join();
  holder_thread.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 200u);
    const auto answer = Json::parse(r.body);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["output"]["results"][0], Json({{"index", 2000}, {"score", 1.0}, {"text", "Blue Sky"}}));
  }
  EXPECT_EQ(share.waiting(), 0u);
}

// ---------------------------------------------------------------------------------
// Sidecar adapters

TEST_F(LocalCapabilities, SidecarCallWithOverrideTraceAndProvenance) {
  start();
  sidecar_.on("/v1/ocr", {.body = R"({"blocks":[{"text":"a"},{"score":1},{"text":"b"}],"backend":" ocr-custom "})"});
  FakeHttpServer other;  // named by the input; the request's own field wins
  auto answer = invoke({{"capability", "document.ocr"},
                        {"adapterEndpoint", " " + sidecar_.url() + "/ "},
                        {"traceId", " t-1 "},
                        {"input", {{"imageBase64", "QUJD"}, {"adapterEndpoint", other.url()}}}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["output"]["text"], "a\nb");
  ASSERT_EQ(sidecar_.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 0u);
  const auto request = sidecar_.requests().at(0);
  ASSERT_NE(request.header("x-trace-id"), nullptr);
  EXPECT_EQ(*request.header("x-trace-id"), "t-1");
  EXPECT_EQ(
      body_of(request),
      Json({{"capability", "document.ocr"}, {"image", "QUJD"}, {"imageBase64", "QUJD"}, {"model", "pp-ocrv5-mobile"}}));
  auto& p = answer["provenance"];
  EXPECT_THAT(keys_of(p), ElementsAre("actualTarget", "backend", "cloudAuthorized", "endpoint", "executionMode",
                                      "fallbackTriggered", "modelId", "modelVersion", "simulated", "timestamp"));
  EXPECT_EQ(p["backend"], "ocr-custom");
  EXPECT_EQ(p["endpoint"], sidecar_.url() + "/v1/ocr");
  EXPECT_EQ(p["simulated"], false);
  EXPECT_EQ(p["modelVersion"], "v5-mobile");
  EXPECT_EQ(answer["memory"]["allocatedMb"], 300);

  // Without the request's field the input's is used.
  const auto from_input = invoke({{"capability", "vision.ocr"}, {"input", {{"adapterEndpoint", sidecar_.url()}}}});
  EXPECT_EQ(from_input["ok"], true);
  EXPECT_EQ(sidecar_.request_count(), 2u);
}

TEST_F(LocalCapabilities, SidecarFailures) {
  start();
  sidecar_.on("/v1/ocr", {.status = 503});
  const std::string with_credentials = "http://user:secret@127.0.0.1:" + std::to_string(sidecar_.port());
  struct Case {
    Json payload;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{{"capability", "document.ocr"}, {"adapterEndpoint", sidecar_.url()}},
       "ADAPTER_UNAVAILABLE",
       "Local OCR adapter at " + sidecar_.url() + "/v1/ocr returned HTTP 503"},
      {{{"capability", "document.ocr"}, {"adapterEndpoint", with_credentials}},
       "ADAPTER_UNAVAILABLE",
       "Local OCR adapter unreachable at " + sidecar_.url() + "/v1/ocr: builder error for url (" + sidecar_.url() +
           "/v1/ocr): credentials in the URL are not sent"},
      {{{"capability", "document.ocr"}, {"adapterEndpoint", sidecar_.url()}, {"traceId", "a\r\nInjected: 1"}},
       "ADAPTER_UNAVAILABLE",
       "Local OCR adapter unreachable at " + sidecar_.url() + "/v1/ocr: invalid x-trace-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto answer = invoke(c.payload);
    const auto text = answer.dump();
    EXPECT_EQ(answer["errorCode"], c.code);
    EXPECT_THAT(answer["errorMessage"].get<std::string>(), StartsWith(c.message_start));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
    EXPECT_THAT(text, Not(HasSubstr("Injected")));
    EXPECT_EQ(answer["memory"]["granted"], true);  // reserved before the call
    EXPECT_EQ(answer["provenance"]["backend"], "ort-pp-ocrv5");
    EXPECT_EQ(answer["provenance"]["modelId"], "pp-ocrv5-mobile");
  }
  EXPECT_EQ(sidecar_.request_count(), 1u);  // only the 503: neither the credentials nor the bad header went out
}

// An adapter endpoint named by a request is called only on this machine; the configured
// sidecar URLs are not the request's to choose and stay as configured.
TEST_F(LocalCapabilities, RequestNamedAdapterEndpointsStayOnThisMachine) {
  start();
  sidecar_.on("/v1/ocr", {.body = R"({"text":"read"})"});
  const std::string port = std::to_string(sidecar_.port());
  struct Case {
    std::string name;
    std::string endpoint;
    bool in_input;             // named inside `input` instead of the request's own field
    std::string refused_host;  // empty: the call goes ahead
  };
  const std::vector<Case> cases = {
      {"another host", "http://ocr.example.com:18102", false, "ocr.example.com"},
      {"another host inside the input", "http://ocr.example.com", true, "ocr.example.com"},
      {"an address elsewhere, with user-info", "http://user:pw-secret@10.1.2.3:9/?key=sk-q", false, "10.1.2.3"},
      {"an IPv6 address elsewhere", "http://[2001:db8::7]:18102", false, "[2001:db8::7]"},
      {"an IPv4-mapped address", "http://[::ffff:127.0.0.1]:" + port, false, "[::ffff:127.0.0.1]"},
      {"a host that only starts like localhost", "http://localhost.example.com:" + port, false,
       "localhost.example.com"},
      {"127.0.0.1", sidecar_.url(), false, ""},
      {"localhost in capitals", "http://LOCALHOST:" + port, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.clear_requests();
    gateway_->memory().unload(std::nullopt);
    Json payload{{"capability", "document.ocr"}, {"input", {{"imageBase64", "QUJD"}}}};
    if (c.in_input)
      payload["input"]["adapterEndpoint"] = c.endpoint;
    else
      payload["adapterEndpoint"] = c.endpoint;
    auto answer = invoke(payload);
    if (c.refused_host.empty()) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(sidecar_.request_count(), 1u);
      EXPECT_EQ(answer["provenance"]["actualTarget"], "local");
      continue;
    }
    EXPECT_EQ(answer["errorCode"], "ADAPTER_UNAVAILABLE");
    EXPECT_EQ(answer["errorMessage"],
              "Local OCR adapter endpoint refused: host " + c.refused_host +
                  " is not on this machine; a request may name only a loopback adapter (127.0.0.0/8, [::1] or "
                  "localhost)");
    EXPECT_FALSE(answer.contains("memory"));  // refused before anything was reserved
    EXPECT_TRUE(loaded_ids(gateway_->memory()).empty());
    EXPECT_EQ(answer["provenance"]["backend"], "ort-pp-ocrv5");
    EXPECT_EQ(sidecar_.request_count(), 0u);
    const auto text = answer.dump();
    EXPECT_THAT(text, Not(HasSubstr("pw-secret")));
    EXPECT_THAT(text, Not(HasSubstr("sk-q")));
  }

  // The exclusive image run is refused before it empties the table.
  gateway_->memory().unload(std::nullopt);
  gateway_->memory().acquire("qwen3.5:4b", 3800, "keep-warm");
  auto answer = invoke({{"capability", "image.generate"}, {"adapterEndpoint", "https://images.example.net"}});
  EXPECT_EQ(answer["errorCode"], "ADAPTER_UNAVAILABLE");
  EXPECT_THAT(answer["errorMessage"].get<std::string>(),
              StartsWith("Local image generation adapter endpoint refused: host images.example.net "));
  EXPECT_EQ(answer["provenance"]["backend"], "flux2-local-http");
  EXPECT_THAT(loaded_ids(gateway_->memory()), ElementsAre("qwen3.5:4b"));
}

// ---------------------------------------------------------------------------------
// The exclusive image run

TEST_F(LocalCapabilities, ExclusiveImageRunTakesTheWholeBudgetAndReleasesIt) {
  start(16);
  sidecar_.on("/v1/images/edits", {.body = R"({"data":[{"b64_json":"AAA"},{"url":"http://x/i.png"},{}]})"});
  gateway_->memory().acquire("qwen3.5:4b", 3800, "keep-warm");
  auto answer = invoke({{"capability", "image.edit"}, {"adapterEndpoint", sidecar_.url()}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["output"]["images"], Json({"AAA", "http://x/i.png"}));
  EXPECT_EQ(answer["memory"], Json::parse(R"({"acquired":{"allocatedMb":5200,"budgetMb":9500,)"
                                          R"("evictedModels":["qwen3.5:4b"],"granted":true},)"
                                          R"("modelId":"flux-2-klein-4b","releasedAfterRun":true})"));
  EXPECT_EQ(answer["provenance"]["backend"], "flux2-local-http");
  EXPECT_EQ(answer["provenance"]["endpoint"], sidecar_.url() + "/v1/images/edits");
  EXPECT_EQ(body_of(sidecar_.requests().at(0))["model"], "flux-2-klein-4b");
  EXPECT_TRUE(loaded_ids(gateway_->memory()).empty());
}

TEST_F(LocalCapabilities, ExclusiveImageRunReleasesAfterAFailingSidecar) {
  start(16);
  struct Case {
    FakeResponse reply;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{.status = 500, .body = "boom"},
       "LOCAL_BACKEND_ERROR",
       "Local image generation adapter at " + sidecar_.url() + "/v1/images/generations returned HTTP 500: boom"},
      {{.status = 502}, "ADAPTER_UNAVAILABLE", "Local image generation adapter at "},
      {{.close_before_answer = true}, "ADAPTER_UNAVAILABLE", "Local image generation adapter unreachable at "},
      {{.body = "not json"}, "LOCAL_BACKEND_ERROR", "Local image generation adapter at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.reply.status));
    sidecar_.on("/v1/images/generations", c.reply);
    gateway_->memory().acquire("qwen3-embedding:0.6b", 900, "keep-warm");
    auto answer = invoke({{"capability", "image.generate"}, {"adapterEndpoint", sidecar_.url()}});
    EXPECT_EQ(answer["errorCode"], c.code);
    EXPECT_THAT(answer["errorMessage"].get<std::string>(), StartsWith(c.message_start));
    EXPECT_FALSE(answer.contains("memory"));
    EXPECT_EQ(answer["provenance"]["backend"], "flux2-local-http");
    EXPECT_EQ(answer["provenance"]["modelId"], "flux-2-klein-4b");
    EXPECT_EQ(answer["provenance"]["modelVersion"], "q4");
    EXPECT_TRUE(loaded_ids(gateway_->memory()).empty());  // the others evicted, the image model released
  }
}

TEST_F(LocalCapabilities, ExclusiveImageRunOnTheSmallestTierIsRefused) {
  start(8);
  gateway_->memory().acquire("qwen3.5:2b", 2200, "on-demand");
  auto answer = invoke({{"capability", "image.generate"}, {"adapterEndpoint", sidecar_.url()}});
  EXPECT_EQ(answer["errorCode"], "MEMORY_BUDGET_EXCEEDED");
  EXPECT_EQ(answer["errorMessage"], "FLUX.2 Klein 4B requires 5200 MB GPU/RAM budget, host budget is 4500 MB");
  EXPECT_FALSE(answer.contains("memory"));
  EXPECT_EQ(answer["provenance"]["backend"], "flux2-local-http");
  EXPECT_THAT(loaded_ids(gateway_->memory()), ElementsAre("qwen3.5:2b"));  // a refusal evicts nothing
  EXPECT_EQ(sidecar_.request_count(), 0u);
}

TEST(ExclusiveImageRun, ReleasesWhenTheCallThrowsOrIsAbandoned) {
  auto memory = MemoryManager::for_tier("standard-16gb");
  {
    boost::asio::io_context io;
    AdapterCall call = []() -> boost::asio::awaitable<AdapterOutcome> {
      throw std::runtime_error("adapter call broke");
      co_return AdapterOutcome{};
    };
    auto future =
        boost::asio::co_spawn(io, run_flux2_with_exclusive_gpu_async(*memory, 5200, call), boost::asio::use_future);
    io.run();
    EXPECT_THROW(future.get(), std::runtime_error);
    EXPECT_TRUE(loaded_ids(*memory).empty());
  }
  {
    // The call never ends; the run is dropped with its io_context while it waits.
    auto io = std::make_unique<boost::asio::io_context>();
    AdapterCall call = []() -> boost::asio::awaitable<AdapterOutcome> {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::use_awaitable);
      co_return AdapterOutcome{};
    };
    boost::asio::co_spawn(*io, run_flux2_with_exclusive_gpu_async(*memory, 5200, call), boost::asio::detached);
    while (io->poll() > 0) {
    }
    EXPECT_THAT(loaded_ids(*memory), ElementsAre("flux-2-klein-4b"));
    io.reset();
    EXPECT_TRUE(loaded_ids(*memory).empty());
  }
}

// ---------------------------------------------------------------------------------
// The endpoints

TEST_F(LocalCapabilities, BadPayloadsAreRejectedBeforeAnythingRuns) {
  start();
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{}", 422, "missing field `capability`"},
      {R"({"capability":"text.generate","executionMode":"local-only","securityMode":"x"})", 422,
       "duplicate field `executionMode`"},
      {R"({"capability":"x","adapterEndpoint":"a","adapter_endpoint":"b"})", 422, "duplicate field `adapterEndpoint`"},
      {R"({"capability":"text.generate","cloudAuthorized":null})", 422, "invalid type: null, expected a boolean"},
      {R"({"capability":null})", 422, "invalid type: null, expected a string"},
      {R"("text.generate")", 422, "expected struct CapabilityInvokePayload"},
      {R"({"capability":"text.generate")", 400, "EOF while parsing an object"},
  };
  for (const std::string path : {"/v1/capabilities/invoke", "/v1/runtime/execute"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.body);
      const auto r = gateway_->post(path, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_THAT(r.body, HasSubstr(c.text));
    }
  }
  const auto no_type = test::http_request(gateway_->gateway().port(), "POST", "/v1/capabilities/invoke", {},
                                          R"({"capability":"text.generate"})");
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(gateway_->gateway().get("/v1/capabilities/invoke").status, 405u);
  EXPECT_EQ(ollama_.request_count(), 0u);
  EXPECT_TRUE(loaded_ids(gateway_->memory()).empty());
}

TEST_F(LocalCapabilities, BothPathsAnswerTheSameWay) {
  start();
  ollama_.on("/api/generate", {.body = R"({"response":"same"})"});
  for (const std::string path : {"/v1/capabilities/invoke", "/v1/runtime/execute"}) {
    SCOPED_TRACE(path);
    auto answer = gateway_->invoke({{"capability", "text.generate"}, {"securityMode", "local-only"}}, path);
    EXPECT_EQ(answer["output"]["text"], "same");
    answer = gateway_->invoke({{"capability", "text.generate"}, {"security_mode", "cloud-only"}}, path);
    EXPECT_EQ(answer["ok"], false);  // still 200
    EXPECT_EQ(answer["errorCode"], "CLOUD_AUTHORIZATION_REQUIRED");
  }
}

TEST_F(LocalCapabilities, CatalogAnswer) {
  start(32);
  const auto r = gateway_->gateway().get("/v1/capabilities/catalog");
  ASSERT_EQ(r.status, 200u);
  auto answer = Json::parse(r.body);
  EXPECT_THAT(keys_of(answer), ElementsAre("catalog", "hardware", "ok"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["hardware"]["tier"], "pro-32gb");
  EXPECT_EQ(answer["hardware"]["ramGb"], 32);
  EXPECT_EQ(answer["hardware"]["chip"], "Test CPU");
  EXPECT_EQ(answer["catalog"]["schemaVersion"], "2.0");
  ASSERT_EQ(answer["catalog"]["models"].size(), 11u);
  const auto& first = answer["catalog"]["models"][0];
  EXPECT_THAT(keys_of(first), ElementsAre("backends", "capabilities", "execution", "identity", "validation"));
  EXPECT_THAT(keys_of(first["identity"]),
              ElementsAre("displayName", "id", "quantization", "sha256", "sizeMb", "source", "version"));
  EXPECT_THAT(r.body, StartsWith(R"({"catalog":{"models":[{"backends":{"fallbacks":["ollama","llama.cpp"],)"));
}

TEST(CapabilityPolicy, ReportsWhatTheConfigurationHolds) {
  {
    CapabilityGateway gateway(16);
    const auto r = gateway.gateway().get("/v1/runtime/policy");
    ASSERT_EQ(r.status, 200u);
    auto answer = Json::parse(r.body);
    EXPECT_THAT(keys_of(answer),
                ElementsAre("cloudApiKeyConfigured", "cloudEndpointConfigured", "defaultMode", "hardware",
                            "hardwareTier", "ok", "privateAiEndpointConfigured", "supportedModes"));
    EXPECT_EQ(answer["cloudApiKeyConfigured"], false);
    EXPECT_EQ(answer["cloudEndpointConfigured"], false);
    EXPECT_EQ(answer["privateAiEndpointConfigured"], false);
    EXPECT_EQ(answer["defaultMode"], "local-only");
    EXPECT_EQ(answer["supportedModes"], Json({"local-only", "hybrid-ai", "private-ai", "cloud-only"}));
    EXPECT_EQ(answer["hardwareTier"], "standard-16gb");
    EXPECT_EQ(answer["hardwareTier"], answer["hardware"]["tier"]);
  }
  auto config = test::test_config();
  config.cloud_base_url = "https://cloud.example";
  config.cloud_api_key = "sk-configured-secret";
  config.private_ai_base_url = "https://private.example";
  CapabilityGateway gateway(64, std::move(config));
  const auto r = gateway.gateway().get("/v1/runtime/policy");
  auto answer = Json::parse(r.body);
  EXPECT_EQ(answer["cloudApiKeyConfigured"], true);
  EXPECT_EQ(answer["cloudEndpointConfigured"], true);
  EXPECT_EQ(answer["privateAiEndpointConfigured"], true);
  EXPECT_EQ(answer["hardwareTier"], "studio-64gb");
  EXPECT_THAT(r.body, Not(HasSubstr("sk-configured-secret")));
}

}  // namespace
}  // namespace hm
