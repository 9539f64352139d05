/*
 * Checks the local tool bridge at three depths: the planning of a call from its JSON body, the
 * route handlers run on an io_context, and whole HTTP requests through a test gateway. Planning
 * needs no store: it yields either a search to run or a finished answer, and the plan helper turns
 * both into one comparable value. The route and gateway tests then cover what happens around the
 * store, such as waiting for it, ranking its items and reporting that it is broken. Most answers
 * are compared as exact text, so key order and wording are part of what is checked.
 */
#include "core/runtime/local_mcp.hpp"
#include "core/base/json_writer.hpp"
#include "core/gateway/gateway.hpp"
#include "core/runtime/local_mcp_routes.hpp"
#include "core/stores/knowledge_store.hpp"

#include "support/env_scope.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_gateway.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Compared byte for byte, once against the bare handler and once through the gateway. The keys are
// in alphabetical order at every level, unlike the answers of the invoke route, which start with
// ok and toolName.
const std::string tools_body =
    R"({"egressScope":"local","ok":true,"tools":[)"
    R"({"description":"Search local SQLite/LanceDB multimodal evidence and notes (zero egress).","egressScope":"local",)"
    R"("inputSchema":{"properties":{"query":{"type":"string"},"topK":{"maximum":50,"minimum":1,"type":"integer"}},)"
    R"("required":["query"],"type":"object"},"name":"hm_local_knowledge_search","requiredCapability":"embedding.encode"},)"
    R"({"description":"Extract structured text from a local whiteboard snapshot or image via PP-OCRv5 / Qwen3.5.",)"
    R"("egressScope":"local","inputSchema":{"properties":{"imagePath":{"type":"string"},"language":{"type":"string"}},)"
    R"("required":["imagePath"],"type":"object"},"name":"hm_local_ocr","requiredCapability":"document.ocr"},)"
    R"({"description":"Read local whiteboard sticky notes and evidence items stored in the local workspace.",)"
    R"("egressScope":"local","inputSchema":{"properties":{"boardId":{"type":"string"},)"
    R"("limit":{"maximum":100,"minimum":1,"type":"integer"}},"type":"object"},"name":"hm_local_board_read",)"
    R"("requiredCapability":null}]})";

// A request body read the way the route reads it.
LocalMcpInvokeRequest read_request(const std::string& body) {
  LocalMcpInvokeRequest request;
  json::ReadError error;
  // A body that does not parse is recorded as a failure but does not stop the test, so the caller
  // still gets a request, possibly with only its defaults.
  EXPECT_TRUE(json::parse_record(body, local_mcp_invoke_request_record(), request, error)) << error.full();
  return request;
}

std::string written(const LocalMcpInvokeResponse& response) { return json::write(to_json(response)); }

// The search a store-backed call would run, or the answer given without the store.
struct Planned {
  std::optional<EvidenceSearchRequest> search;
  std::string answer;  // when there is no search
};
// Needs no store, because planning only decides what to do. If the plan holds no search, std::get
// requires it to be a finished answer and throws otherwise.
Planned plan(const std::string& body) {
  auto planned = plan_local_mcp_call(read_request(body));
  if (auto* s = std::get_if<LocalMcpStoreSearch>(&planned)) return {s->search, ""};
  return {std::nullopt, written(std::get<LocalMcpInvokeResponse>(planned))};
}

// Both texts are pasted in without escaping, so they must not contain quotes, backslashes or
// control characters.
std::string invalid(const std::string& tool, const std::string& message) {
  return R"({"ok":false,"toolName":")" + tool +
         R"(","egressScope":"local","result":null,"errorCode":"INVALID_ARGUMENTS","errorMessage":")" + message +
         R"("})";
}

// ------------------------------------------------------------------ reading a call

TEST(LocalMcp, ToolsAreListedInOrderWithTheirSchemas) {
  std::vector<std::string> names;
  for (const auto& t : list_local_mcp_tools()) names.push_back(t.name);
  EXPECT_THAT(names, ElementsAre("hm_local_knowledge_search", "hm_local_ocr", "hm_local_board_read"));
  // The route answers them as generic values.
  boost::asio::io_context io;
  // Empty services are enough here, since listing the tools does not touch a store.
  auto routes = local_mcp_routes({});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method + " " + routes[0].path, "GET /v1/mcp/tools");
  EXPECT_EQ(routes[1].method + " " + routes[1].path, "POST /v1/mcp/invoke");
  auto answer = boost::asio::co_spawn(io, routes[0].handler({}), boost::asio::use_future);
  // The handler only makes progress while the io_context runs, so this has to come before get,
  // which would otherwise wait forever.
  io.run();
  const auto r = answer.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, tools_body);
}

TEST(LocalMcp, StoreToolArguments) {
  const std::string search = "hm_local_knowledge_search";
  const std::string board = "hm_local_board_read";
  struct Case {
    std::string tool;
    std::string arguments;
    std::string query;
    std::uint64_t top_k;
    std::vector<float> vector = {};
  };
  // Only a non-negative integer that fits 64 bits counts as a number of results, and it is clamped
  // to 1..50 for the search and 1..100 for the board read. Anything else gives the default of 5 or
  // 20, so 500 becomes 50 while 7.0 becomes 5, because it is written as a float. In a query vector
  // the elements that are not numbers are dropped and the others close up: seven elements leave
  // four.
  const std::vector<Case> cases = {
      {search, R"({"query":"  wall  ","topK":0})", "wall", 1},
      {search, R"({"query":"wall","topK":1})", "wall", 1},
      {search, R"({"query":"wall","topK":50})", "wall", 50},
      {search, R"({"query":"wall","topK":500})", "wall", 50},
      {search, R"({"query":"wall","topK":18446744073709551615})", "wall", 50},
      {search, R"({"query":"wall"})", "wall", 5},
      {search, R"({"query":"wall","topK":-3})", "wall", 5},
      {search, R"({"query":"wall","topK":2.5})", "wall", 5},
      {search, R"({"query":"wall","topK":7.0})", "wall", 5},
      {search, R"({"query":"wall","topK":1e1})", "wall", 5},
      {search, R"({"query":"wall","topK":"7"})", "wall", 5},
      {search, R"({"query":"wall","topK":null})", "wall", 5},
      {search, R"({"query":"wall","topK":99999999999999999999})", "wall", 5},  // beyond u64: a float
      {search,
       R"({"query":"\u3000墙\n","queryVector":[1,2.5,"x",null,-3,[4],1e-1]})",
       "墙",
       5,
       {1.0f, 2.5f, -3.0f, 0.1f}},
      {search, R"({"query":"wall","queryVector":{"0":1}})", "wall", 5},
      {search, R"({"query":"wall","queryVector":7})", "wall", 5},
      // The board read: the id as given (not trimmed) or "whiteboard", no vector, no blend.
      {board, "null", "whiteboard", 20},
      {board, "{}", "whiteboard", 20},
      {board, R"(["b1",5])", "whiteboard", 20},
      {board, R"({"boardId":"b1","limit":0})", "b1", 1},
      {board, R"({"boardId":"  b1  ","limit":100})", "  b1  ", 100},
      {board, R"({"boardId":"","limit":500})", "", 100},
      {board, R"({"boardId":7,"limit":-1})", "whiteboard", 20},
      {board, R"({"boardId":null,"limit":2.0})", "whiteboard", 20},
      {board, R"({"limit":"5","queryVector":[1,2]})", "whiteboard", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const auto p = plan(R"({"toolName":")" + c.tool + R"(","arguments":)" + c.arguments + "}");
    // Has to stop the test on failure, because the lines below dereference the search.
    ASSERT_TRUE(p.search) << p.answer;
    EXPECT_EQ(p.search->query_text, c.query);
    EXPECT_EQ(p.search->top_k, c.top_k);
    EXPECT_EQ(p.search->query_vector, c.vector);
    // Only the knowledge search asks for the blend of vector and text scores; a board read ranks
    // by text alone.
    EXPECT_EQ(p.search->rerank, c.tool == search);
  }
  // Leaving the arguments out has the same effect as passing null.
  EXPECT_EQ(plan(R"({"toolName":"hm_local_board_read"})").search->query_text, "whiteboard");
  // A component beyond the f32 range becomes an infinity of its sign; an integer goes
  // straight to its nearest f32 (through a double 2^60 + 2^36 + 1 would land on 2^60).
  const auto huge = plan(R"({"toolName":"hm_local_knowledge_search","arguments":{"query":"q",)"
                         R"("queryVector":[1e39,-1e39,1152921573326323713]}})");
  ASSERT_TRUE(huge.search);
  // Floats just above 2^60 lie 2^37 apart, so 2^60 + 2^36 + 1 is slightly past the midpoint and
  // rounds up to 2^60 + 2^37, which is 0x1.000002p60. A double cannot hold the final 1, which
  // leaves an exact tie that goes to the even neighbour, 2^60.
  EXPECT_THAT(huge.search->query_vector, ElementsAre(INFINITY, -INFINITY, 0x1.000002p60f));
}

TEST(LocalMcp, KnowledgeSearchNeedsAQuery) {
  const std::string required = invalid("hm_local_knowledge_search", "query is required");
  // Each text is pasted in right after the tool name, hence the leading comma; the empty one
  // leaves the arguments out. An array is not read as an object even when it contains one with a
  // proper query.
  for (const std::string args : {"", R"(,"arguments":null)", R"(,"arguments":{})", R"(,"arguments":{"query":" \t "})",
                                 R"(,"arguments":{"query":5})", R"(,"arguments":{"query":["wall"]})",
                                 R"(,"arguments":[{"query":"wall"}])", R"(,"arguments":"wall")"}) {
    SCOPED_TRACE(args);
    const auto p = plan(R"({"toolName":"hm_local_knowledge_search")" + args + "}");
    EXPECT_FALSE(p.search);
    EXPECT_EQ(p.answer, required);
  }
}

TEST(LocalMcp, OcrIsOnlyPlannedForLocalPaths) {
  // The answer names the trimmed path and two recommended models but carries no recognized text:
  // planning this tool reads no image.
  const auto dispatched = [](const std::string& path) {
    return R"({"ok":true,"toolName":"hm_local_ocr","egressScope":"local","result":{"capability":"document.ocr",)"
           R"("imagePath":")" +
           path +
           R"(","recommendedModels":["pp-ocrv5-mobile","qwen3.5:4b"],)"
           R"("status":"dispatched-local"},"errorCode":null,"errorMessage":null})";
  };
  const std::string remote =
      R"({"ok":false,"toolName":"hm_local_ocr","egressScope":"local","result":null,)"
      R"("errorCode":"LOCAL_SANDBOX_REMOTE_URI_FORBIDDEN","errorMessage":"hm_local_ocr only accepts local file paths, never remote URLs"})";
  const std::string required = invalid("hm_local_ocr", "imagePath is required");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"imagePath":" /tmp/a.png ","language":"zh"})", dispatched("/tmp/a.png")},
      {R"({"imagePath":"/no/such/dir/board.png"})", dispatched("/no/such/dir/board.png")},
      {R"({"imagePath":"HTTP://x/a.png"})", dispatched("HTTP://x/a.png")},
      {R"({"imagePath":"ftp://x/a.png"})", dispatched("ftp://x/a.png")},
      {R"({"imagePath":"http:/"})", dispatched("http:/")},
      {R"({"imagePath":"  https://x/a.png"})", remote},
      {R"({"imagePath":"http://"})", remote},
      {R"({"imagePath":"http://127.0.0.1/a.png"})", remote},
      {R"({"imagePath":"  "})", required},
      {R"({"imagePath":5})", required},
      {R"({"language":"zh"})", required},
      {"null", required},
  };
  for (const auto& [arguments, answer] : cases) {
    SCOPED_TRACE(arguments);
    const auto p = plan(R"({"toolName":"hm_local_ocr","arguments":)" + arguments + "}");
    EXPECT_FALSE(p.search);
    EXPECT_EQ(p.answer, answer);
  }
}

TEST(LocalMcp, UnknownToolsAreNotInTheSandbox) {
  // Names are compared exactly, so a stray space or another case makes a tool unknown even with
  // arguments that would suit it. The last name is already escaped for JSON and is read back as
  // it's "x".
  for (const std::string name :
       {" hm_local_ocr", "HM_LOCAL_OCR", "hm_local_ocr ", "", "web_search", "it's \\\"x\\\""}) {
    SCOPED_TRACE(name);
    const auto p = plan(R"({"toolName":")" + name + R"(","arguments":{"imagePath":"/a.png"}})");
    EXPECT_FALSE(p.search);
    // The name is read and written again to get its escaped form. Without the outer quotes it can
    // be pasted into the error message, where the quotes around x must stay escaped.
    const std::string shown = json::write(nlohmann::json(read_request(R"({"toolName":")" + name + R"("})").tool_name));
    const std::string bare = shown.substr(1, shown.size() - 2);
    EXPECT_EQ(p.answer, R"({"ok":false,"toolName":)" + shown +
                            R"(,"egressScope":"network","result":null,"errorCode":"MCP_TOOL_NOT_IN_LOCAL_SANDBOX",)"
                            R"("errorMessage":"Tool ')" +
                            bare + R"(' is not registered in the local zero-egress MCP bridge"})");
  }
}

TEST(LocalMcp, RequestRecordForms) {
  struct Case {
    std::string body;
    std::string tool;
    std::string arguments;
    std::string security_mode;
  };
  // A request may be an object with its keys in any order or an array in the order tool name,
  // arguments, security mode. Left-out fields become null and local-only, an unknown key is
  // ignored, and arguments keep whatever JSON type they had.
  const std::vector<Case> cases = {
      {R"({"toolName":"t"})", "t", "null", "local-only"},
      {R"({"toolName":"t","arguments":null,"other":[1]})", "t", "null", "local-only"},
      {R"({"securityMode":"cloud-only","arguments":[1,"a"],"toolName":"t"})", "t", R"([1,"a"])", "cloud-only"},
      {R"(["t"])", "t", "null", "local-only"},
      {R"(["t",{"query":"q"}])", "t", R"({"query":"q"})", "local-only"},
      {R"(["t",null,"hybrid"])", "t", "null", "hybrid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = read_request(c.body);
    EXPECT_EQ(r.tool_name, c.tool);
    EXPECT_EQ(json::write(r.arguments), c.arguments);
    EXPECT_EQ(r.security_mode, c.security_mode);
  }
}

// ------------------------------------------------------------------ the routes

// The invoke route over a store of its own, run on a one-thread io_context.
struct Routes {
  // Must be declared before the routes: members are initialized in this order, and the routes are
  // built from the store.
  std::shared_ptr<LocalKnowledgeStore> store = *LocalKnowledgeStore::open_in_memory();
  std::vector<http::Route> routes = local_mcp_routes(services(store));

  static RuntimeServices services(std::shared_ptr<LocalKnowledgeStore> store) {
    RuntimeServices s;
    // The other services keep their defaults, as the tools under test use only the store.
    s.knowledge_store = std::move(store);
    return s;
  }

  static http::Request invoke_request(std::string body) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/mcp/invoke";
    // The gateway answers 415 to a call without this header, so requests made here carry it too.
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
  }
  // Each call gets a fresh io_context and runs it on the calling thread until the handler is done,
  // even if the handler waits for work on another thread in between.
  http::Response invoke(std::string body) {
    boost::asio::io_context io;
    auto answer =
        boost::asio::co_spawn(io, routes[1].handler(invoke_request(std::move(body))), boost::asio::use_future);
    io.run();
    return answer.get();
  }
};

TEST(LocalMcpRoutes, TheOcrToolReachesNothing) {
  // Neither the store nor any model service: the store is broken for good and both
  // services listen, yet the call succeeds and nobody hears of it.
  test::FakeOllama ollama;
  test::FakeHttpServer ocr_adapter;
  // Both addresses are set before the call, so a request to either service would arrive at one of
  // these servers and be counted.
  test::EnvScope env({{"OLLAMA_HOST", ollama.url()}, {"HOLLOWMERE_LOCAL_OCR_URL", ocr_adapter.url()}});
  Routes f;
  // The exception does not escape: it comes back as a failed result, and the store refuses its
  // later uses.
  ASSERT_FALSE(f.store->with_connection([](sqlite::Database&) -> int { throw std::runtime_error("broken"); }));
  const auto r = f.invoke(R"({"toolName":"hm_local_ocr","arguments":{"imagePath":"/tmp/board.png"}})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(r.body, HasSubstr(R"("ok":true)"));
  EXPECT_EQ(ollama.server().request_count(), 0u);
  EXPECT_EQ(ocr_adapter.request_count(), 0u);
}

TEST(LocalMcpRoutes, WaitingForTheStoreLeavesTheNetworkThreadFree) {
  Routes f;
  std::promise<void> release;
  std::promise<void> holding;
  // Keeps the only connection busy from another thread. The first promise reports that the
  // connection is taken, and the second tells the thread to let go.
  std::thread holder([&] {
    auto held = f.store->with_connection([&](sqlite::Database&) {
      holding.set_value();
      release.get_future().wait_for(std::chrono::seconds(20));  // only keeps a broken build from hanging
    });
    EXPECT_TRUE(held);
  });
  // Without this wait the calls below could reach the store before the holder does, and nothing
  // would be tested.
  holding.get_future().wait();

  boost::asio::io_context io;  // one network thread: this one
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    const std::string tool = i % 2 ? "hm_local_board_read" : "hm_local_knowledge_search";
    auto request = Routes::invoke_request(R"({"toolName":")" + tool + R"(","arguments":{"query":"q"}})");
    // Nothing runs until io.run, long after this loop iteration has ended, so the request is
    // copied into the coroutine while the longer-lived locals are captured by reference.
    boost::asio::co_spawn(
        io,
        [&, request]() -> boost::asio::awaitable<void> {
          const auto answer = co_await f.routes[1].handler(request);
          if (answer.status == 200 && answer.body.starts_with(R"({"ok":true)")) ++answered;
        },
        boost::asio::detached);
  }
  // The value -1 would show that the task never ran. It is queued after the 16 calls, so if a
  // handler blocked this thread while waiting for the store, calls would be answered first and the
  // count would be above 0.
  int answered_when_task_ran = -1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        answered_when_task_ran = answered.load();
        // The store is let go only here, so the calls can finish only after this unrelated task
        // has had its turn.
        release.set_value();
        co_return;
      },
      boost::asio::detached);
  // Returns once the 16 calls and the extra task are done. The holder is joined afterwards,
  // because it uses locals of this test.
  io.run();
  holder.join();
  EXPECT_EQ(answered_when_task_ran, 0) << "the unrelated task waited for the store";
  EXPECT_EQ(answered.load(), 16);
}

// ------------------------------------------------------------------ through the gateway

// A gateway whose store holds `count` board notes ("note i on the whiteboard") and a few
// items about walls, two of them with vectors.
class SeededGateway : public ::testing::Test {
 protected:
  // More than the 50 hits a search can return, so a result of exactly 50 shows the limit at work
  // and not a shortage of items.
  static constexpr int notes = 60;
  std::unique_ptr<test::TestGateway> gateway = test::TestGateway::start();

  void SetUp() override {
    ASSERT_TRUE(gateway);
    // A failed assertion in this lambda leaves only the lambda, so the remaining items are still
    // sent; the fatal failure then keeps the test body from running.
    const auto ingest = [&](const std::string& body) {
      const auto r = gateway->post("/v1/knowledge/ingest", body);
      ASSERT_EQ(r.status, 200u) << r.body;
    };
    // The vectors are at right angles or equal, so against [1,0] the cosine is exactly 1 for
    // wall-1 and door and exactly 0 for wall-2.
    ingest(R"({"id":"wall-1","sourceId":"board-1","modality":"sticky","content":"The Wall of ideas","vector":[1,0]})");
    ingest(R"({"id":"wall-2","sourceId":"board-1","modality":"sticky","content":"wall paint","vector":[0,1]})");
    ingest(
        R"({"id":"door","sourceId":"board-2","modality":"note","content":"a door","vector":[1,0],"simulated":true})");
    for (int i = 0; i < notes; ++i)
      ingest(fmt::format(
          R"({{"id":"n{:02}","sourceId":"board-3","modality":"sticky","content":"note {} on the whiteboard"}})", i, i));
  }

  // Parsed into the ordered form, which keeps the keys as they were written; the plain form would
  // sort them and hide a wrong order.
  nlohmann::ordered_json invoke(const std::string& body) {
    const auto r = gateway->post("/v1/mcp/invoke", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::ordered_json::parse(r.body);
  }

  static std::vector<std::string> ids(const nlohmann::ordered_json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["id"]);
    return out;
  }
};

TEST_F(SeededGateway, KnowledgeSearchFindsTheBestHitsWithTheRequestsMode) {
  const auto r = gateway->post("/v1/mcp/invoke",
                               R"({"toolName":"hm_local_knowledge_search","arguments":{"query":"  wall  ","topK":0}})");
  EXPECT_EQ(r.status, 200u);
  auto body = r.body;
  const auto at = body.find(R"("createdAt":)");
  ASSERT_NE(at, std::string::npos);
  // The creation time differs from run to run, so its value is replaced by T before the
  // comparison. The 12 is the length of the key with its quotes and colon, and the value ends at
  // the next comma.
  body.replace(at + 12, body.find(',', at) - at - 12, "T");
  EXPECT_EQ(
      body,
      R"({"ok":true,"toolName":"hm_local_knowledge_search","egressScope":"local","result":{"hits":[)"
      R"({"content":"The Wall of ideas","createdAt":T,"id":"wall-1","modality":"sticky","modelId":"qwen3-embedding:0.6b",)"
      R"("modelVersion":"q8_0","score":1.0,"simulated":false,"sourceId":"board-1"}],"securityMode":"local-only"},)"
      R"("errorCode":null,"errorMessage":null})");

  struct Case {
    std::string arguments;
    std::size_t hits;
  };
  // The same clamping as in the planning test, now seen in the number of hits. The 60 notes
  // contain the query word, so there are enough matches for the largest case.
  const std::vector<Case> cases = {
      {R"({"query":"note"})", 5},
      {R"({"query":"note","topK":500})", 50},
      {R"({"query":"note","topK":-3})", 5},
      {R"({"query":"note","topK":2.5})", 5},
      {R"({"query":"note","topK":7.0})", 5},
      {R"({"query":"note","topK":12})", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto answer = invoke(R"({"toolName":"hm_local_knowledge_search","arguments":)" + c.arguments + "}");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["hits"].size(), c.hits);
  }

  // The vector and the text blend (rerank on): 0.75 of the cosine and 0.25 of the overlap.
  const auto blended = invoke(R"({"toolName":"hm_local_knowledge_search","securityMode":"hybrid",)"
                              R"("arguments":{"query":"wall","queryVector":[1,0],"topK":3}})");
  EXPECT_EQ(blended["result"]["securityMode"], "hybrid");
  const auto& hits = blended["result"]["hits"];
  // With the weights above, wall-1 gets 0.75 + 0.25 = 1.0, door gets 0.75 from its vector alone
  // and wall-2 gets 0.25 from its text alone. The door thus ranks above a text match.
  EXPECT_THAT(ids(hits), ElementsAre("wall-1", "door", "wall-2"));
  EXPECT_EQ(hits[0]["score"], 1.0);
  EXPECT_EQ(hits[1]["score"], 0.75);
  EXPECT_EQ(hits[2]["score"], 0.25);
}

TEST_F(SeededGateway, BoardReadRanksByTheBoardIdAndClampsTheLimit) {
  const auto answer = invoke(R"({"toolName":"hm_local_board_read"})");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["result"]["boardId"], "whiteboard");
  EXPECT_EQ(answer["result"]["source"], "local-sqlite");
  const auto& items = answer["result"]["items"];
  ASSERT_EQ(items.size(), 20u);
  // The default id is whiteboard, a word found in each of the 60 notes, so the 20 items returned
  // have full overlap.
  for (const auto& item : items) EXPECT_EQ(item["score"], 1.0) << item["id"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer["result"].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("boardId", "items", "source"));

  // Planning cuts 500 to 100, yet 50 items come back although 60 notes match, so the search has a
  // lower limit of its own.
  EXPECT_EQ(invoke(R"({"toolName":"hm_local_board_read","arguments":{"limit":500}})")["result"]["items"].size(), 50u);
  EXPECT_EQ(invoke(R"({"toolName":"hm_local_board_read","arguments":{"limit":0}})")["result"]["items"].size(), 1u);
  // The id selects no board: it only ranks every stored item by its overlap with it.
  const auto walls = invoke(R"({"toolName":"hm_local_board_read","arguments":{"boardId":"  paint wall ","limit":3}})");
  // The overlap is the share of the id's words found in an item: wall-2 has both, wall-1 has one
  // of two and gets 0.5. The door has neither and still takes the third place, so a poor match is
  // ranked low rather than left out.
  EXPECT_THAT(ids(walls["result"]["items"]), ElementsAre("wall-2", "wall-1", "door"));
  EXPECT_EQ(walls["result"]["items"][1]["score"], 0.5);
  EXPECT_EQ(walls["result"]["boardId"], "  paint wall ");  // echoed as given
}

TEST_F(SeededGateway, RoutesAndBadBodies) {
  const auto tools = gateway->get("/v1/mcp/tools");
  EXPECT_EQ(tools.status, 200u);
  EXPECT_EQ(tools.body, tools_body);
  // The path is known but the method is not, which gives 405.
  EXPECT_EQ(gateway->post("/v1/mcp/tools", "{}").status, 405u);
  EXPECT_EQ(gateway->get("/v1/mcp/invoke").status, 405u);

  const std::string type_error = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Well-formed JSON of the wrong shape gives 422, and text that is not complete JSON gives 400.
  // Columns count from 1 and point at the end of what was read: in the duplicate case the second
  // key ends at column 26. A security mode may be left out but not be null, unlike the arguments.
  const std::vector<Case> cases = {
      {"{}", 422, type_error + "missing field `toolName` at line 1 column 2"},
      {"[]", 422,
       type_error + "invalid length 0, expected struct LocalMcpInvokeRequest with 3 elements at line 1 column 2"},
      {R"({"toolName":"a","toolName":"b"})", 422, type_error + "duplicate field `toolName` at line 1 column 26"},
      {R"({"toolName":5})", 422,
       type_error + "toolName: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"toolName":"hm_local_ocr","securityMode":null})", 422,
       type_error + "securityMode: invalid type: null, expected a string at line 1 column 46"},
      {R"({"toolName":"hm_local_ocr")", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = gateway->post("/v1/mcp/invoke", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Sent without headers, so the body has no declared type and is refused although its content is
  // valid.
  const auto untyped =
      test::http_request(gateway->port(), "POST", "/v1/mcp/invoke", {}, R"({"toolName":"hm_local_ocr"})");
  EXPECT_EQ(untyped.status, 415u);
  // A tool's own failure is still a 200.
  const auto unknown = gateway->post("/v1/mcp/invoke", R"({"toolName":"hm_local_web"})");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_THAT(unknown.body, HasSubstr(R"("egressScope":"network")"));
}

TEST(LocalMcpGateway, ABrokenStoreFailsBothStoreToolsInsideTheAnswer) {
  auto gateway = test::TestGateway::start();
  ASSERT_TRUE(gateway);
  // Later uses report the poisoned lock and not this first message, which is why disk gone does
  // not appear in the answers below.
  ASSERT_FALSE(gateway->state()->knowledge_store->with_connection(
      [](sqlite::Database&) -> int { throw std::runtime_error("disk gone"); }));
  // Both tools fail for the same reason and with the same message, but each has its own error
  // code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"toolName":"hm_local_knowledge_search","arguments":{"query":"wall"}})", "LOCAL_KNOWLEDGE_ERROR"},
      {R"({"toolName":"hm_local_board_read"})", "LOCAL_BOARD_READ_ERROR"},
  };
  for (const auto& [body, code] : cases) {
    const auto r = gateway->post("/v1/mcp/invoke", body);
    EXPECT_EQ(r.status, 200u);
    // The expected tool name is taken from the request itself, so the pairs need to list only the
    // body and the code.
    const auto tool = nlohmann::json::parse(body)["toolName"].get<std::string>();
    EXPECT_EQ(r.body, R"({"ok":false,"toolName":")" + tool + R"(","egressScope":"local","result":null,"errorCode":")" +
                          code + R"(","errorMessage":"sqlite lock poisoned"})");
  }
  // An argument error is answered before the store is asked.
  EXPECT_EQ(gateway->post("/v1/mcp/invoke", R"({"toolName":"hm_local_knowledge_search"})").body,
            invalid("hm_local_knowledge_search", "query is required"));
}

}  // namespace
}  // namespace hm
