/*
 * Checks the knowledge and benchmark routes at two levels: handlers called directly over an
 * in-memory store, and requests sent to a running gateway. The direct tests look a handler up by
 * method and path, run its coroutine to the end on a private io_context and compare status and
 * body text, with clock values masked where they occur. Two tests hold the store's lock or its
 * operation queue on another thread, signal through promises that it is held, and then require
 * unrelated work to finish before they release it. In those, taking the store first and sending
 * the searches second is what gives the checks their meaning.
 */
#include "core/gateway/gateway.hpp"
#include "core/stores/knowledge_routes.hpp"
#include "core/stores/knowledge_store.hpp"

#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace {

using hm::http::Request;
using hm::http::Response;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The knowledge routes over a fresh in-memory store: they need nothing else.
struct Fixture {
  // Declared before routes because members are initialised in declaration order and the routes are
  // built from it. The tests also reach through this pointer to disturb the very store the
  // handlers use.
  std::shared_ptr<hm::LocalKnowledgeStore> store = *hm::LocalKnowledgeStore::open_in_memory();
  std::vector<hm::http::Route> routes = hm::knowledge_routes(store);

  // Matches method and path exactly, so a path with a query string would find nothing. The
  // reference points into routes and stays valid as long as the fixture does. A missing route
  // throws, which ends the test with that message instead of calling an empty handler.
  const hm::http::Handler& handler(const std::string& method, const std::string& path) {
    for (const auto& r : routes)
      if (r.method == method && r.path == path) return r.handler;
    throw std::runtime_error("no route " + method + " " + path);
  }

  // An empty optional for content_type sends no Content-Type header at all, which is a different
  // case from sending a wrong one.
  Response call(const std::string& method, const std::string& path, std::string body = "",
                std::optional<std::string> content_type = "application/json") {
    Request request;
    request.method = method;
    request.path = path;
    if (content_type) request.headers.emplace_back("Content-Type", *content_type);
    request.body = std::move(body);
    return run(handler(method, path), std::move(request));
  }

  // Drives one handler to completion on the calling thread. io.run() has to come before
  // answer.get(): nothing else runs this context, so waiting on the future first would block
  // forever. An exception thrown by the handler comes out of get() and fails the test.
  Response run(const hm::http::Handler& h, Request request) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, h(std::move(request)), boost::asio::use_future);
    io.run();
    return answer.get();
  }

  Response post(const std::string& path, std::string body) { return call("POST", path, std::move(body)); }
  Response get(const std::string& path) { return call("GET", path); }
};

// createdAt and recordedAt are the clock; replace their values to compare whole bodies.
std::string without_clock(std::string body) {
  // For example, "createdAt":1700, becomes "createdAt":T, so the digits may vary but the key must
  // be there. A value that is not a number still breaks the comparison: null has no leading
  // digits, so the T is inserted in front and gives Tnull.
  for (const std::string key : {"\"createdAt\":", "\"recordedAt\":"}) {
    for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      std::size_t end = start;
      while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
      body.replace(start, end - start, "T");
    }
  }
  return body;
}

// The texts of every "score" value, in order.
std::vector<std::string> scores_in(const std::string& body) {
  // Keeps the scores as text because parsing them would hide what is being tested: 1.0 against 1,
  // the exact digits, and null.
  std::vector<std::string> out;
  const std::string key = "\"score\":";
  for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    // A value ends at a comma, or at the closing brace when score is the last key of its object.
    out.push_back(body.substr(start, body.find_first_of(",}", start) - start));
  }
  return out;
}

// The item leaves out the vector, the model fields and simulated, and the search body is empty, so
// the expected hit spells out the defaults. With no query text and no query vector the item is
// still returned, with score 0.0.
TEST(KnowledgeEndpoints, IngestThenSearchWithDefaults) {
  Fixture f;
  const auto ingested = f.post("/v1/knowledge/ingest", R"({"id":"a","sourceId":"s","modality":"note","content":"c"})");
  EXPECT_EQ(ingested.status, 200u);
  EXPECT_EQ(without_clock(ingested.body), R"({"createdAt":T,"id":"a","ok":true,"sourceId":"s"})");

  const auto found = f.post("/v1/knowledge/search", "{}");
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(without_clock(found.body),
            R"({"hits":[{"content":"c","createdAt":T,"id":"a","modality":"note","modelId":"qwen3-embedding:0.6b",)"
            R"("modelVersion":"q8_0","score":0.0,"simulated":false,"sourceId":"s"}],"ok":true})");
}

TEST(KnowledgeEndpoints, ScoresAreWrittenAsExactNumbers) {
  Fixture f;
  // The vectors are chosen for easy cosines with [1,0]: unit gives 1 and tilt gives 0.6, since
  // 0.6*1 + 0.8*0 = 0.6 and its length is 1. In huge, 1e39 is beyond the largest 32-bit float,
  // about 3.4e38, so no finite score can come from it.
  const std::vector<std::string> items = {
      R"({"id":"unit","sourceId":"s","modality":"m","content":"red fox","vector":[1,0]})",
      R"({"id":"tilt","sourceId":"s","modality":"m","content":"red dog","vector":[0.6,0.8]})",
      R"({"id":"huge","sourceId":"s","modality":"m","content":"none","vector":[1e39,0]})",
  };
  for (const auto& body : items) ASSERT_EQ(f.post("/v1/knowledge/ingest", body).status, 200u) << body;
  struct Case {
    std::string query;
    std::vector<std::string> scores;  // in rank order, as written
  };
  // The long decimals are 32-bit floats written out as doubles: 0.6 becomes 0.6000000238418579.
  // For "fox red cat", unit holds two of the three words (2/3), tilt one (1/3) and huge none. With
  // text and vector together, tilt lands between its word share of 1/2 and its cosine of 0.6. JSON
  // has no infinity or NaN, so a score that is not finite is written as null, and it ranks last
  // here.
  const std::vector<Case> cases = {
      {R"({"queryText":"red fox","queryVector":[1,0]})", {"1.0", "0.5750000476837158", "null"}},
      {R"({"queryText":"fox red cat","rerank":false})", {"0.6666666865348816", "0.3333333432674408", "0.0"}},
      {R"({"queryVector":[1,0],"rerank":false})", {"1.0", "0.6000000238418579", "null"}},
      {R"({"queryVector":[1e39,0],"rerank":false,"topK":1})", {"null"}},
  };
  for (const auto& c : cases) {
    const auto answer = f.post("/v1/knowledge/search", c.query);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto scores = scores_in(answer.body);
    // Comparing the whole vector checks the number of hits and their rank order as well as the
    // digits.
    EXPECT_EQ(scores, c.scores) << c.query << " -> " << answer.body;
  }
}

TEST(KnowledgeEndpoints, RecordsAlsoReadAsArrays) {
  Fixture f;
  // Array elements are taken by position, here all eight fields of an ingest: id, source,
  // modality, content, vector, model, model version and simulated. The search below shows the last
  // three coming back from their places.
  EXPECT_EQ(f.post("/v1/knowledge/ingest", R"(["a","s","m","c",[0.5],"model","v1",true])").status, 200u);
  const auto found = f.post("/v1/knowledge/search", R"(["",[],1,false])");
  EXPECT_THAT(found.body, HasSubstr(R"("modelId":"model","modelVersion":"v1","score":0.0,"simulated":true)"));
  // Eight values for a record of nine fields: the trailing quality score may be left out. Seven
  // are refused, as the test of bad bodies shows.
  EXPECT_EQ(f.post("/v1/benchmark/record", R"(["m","chat","ollama","M2",16,250,30,1024])").body,
            R"({"id":1,"ok":true})");
}

// The body is compared as one string, so the order of the keys counts. The other JSON answers in
// these tests have their keys in alphabetical order; this one does not. An in-memory store has no
// file, hence the null dbPath.
TEST(KnowledgeEndpoints, StatsInDeclaredOrder) {
  Fixture f;
  const auto answer = f.get("/v1/knowledge/stats");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true,"storageMode":"memory","dbPath":null,"cloudEngine":"postgresql+pgvector",)"
                         R"("localMetadataEngine":"sqlite","localVectorEngine":"lancedb-compatible-sqlite",)"
                         R"("evidenceCount":0,"vectorCount":0,"benchmarkCount":0})");
}

TEST(KnowledgeEndpoints, BenchmarkRecordAndSummary) {
  Fixture f;
  EXPECT_EQ(f.get("/v1/benchmark/summary").body, R"({"ok":true,"runs":[]})");
  const std::string first =
      R"({"modelId":"m1","capability":"chat","backend":"ollama","chip":"M2","ramGb":16,"ttftMs":250,)"
      R"("tokensPerSec":30.5,"peakMemoryMb":1024.25,"qualityScore":null})";
  // ramGb is 2^64 - 1, the largest unsigned 64-bit value. The summary gives it back as -1, which
  // is the same 64 bits read as a signed number.
  const std::string second =
      R"({"modelId":"m2","capability":"chat","backend":"mlx","chip":"M3","ramGb":18446744073709551615,)"
      R"("ttftMs":1.5,"tokensPerSec":2,"peakMemoryMb":3,"qualityScore":0.85})";
  EXPECT_EQ(f.post("/v1/benchmark/record", first).body, R"({"id":1,"ok":true})");
  EXPECT_EQ(f.post("/v1/benchmark/record", second).body, R"({"id":2,"ok":true})");
  // The later run comes first. Whole numbers sent for the floating-point fields return with a
  // fraction (250 as 250.0, 2 as 2.0), while ramGb stays an integer.
  EXPECT_EQ(without_clock(f.get("/v1/benchmark/summary").body),
            R"({"ok":true,"runs":[)"
            R"({"backend":"mlx","capability":"chat","chip":"M3","id":2,"modelId":"m2","peakMemoryMb":3.0,)"
            R"("qualityScore":0.85,"ramGb":-1,"recordedAt":T,"tokensPerSec":2.0,"ttftMs":1.5},)"
            R"({"backend":"ollama","capability":"chat","chip":"M2","id":1,"modelId":"m1","peakMemoryMb":1024.25,)"
            R"("qualityScore":null,"ramGb":16,"recordedAt":T,"tokensPerSec":30.5,"ttftMs":250.0}]})");
}

// All cases share one fixture, so the counts read at the end cover every rejected body at once.
// The statuses split by cause: 415 for the content type, 400 for text that is not JSON, 422 for
// valid JSON that does not fit the record.
TEST(KnowledgeEndpoints, BadBodiesAreRejectedAndChangeNothing) {
  Fixture f;
  const std::string ingest = "/v1/knowledge/ingest";
  const std::string search = "/v1/knowledge/search";
  const std::string record = "/v1/benchmark/record";
  const std::string good_item = R"({"id":"a","sourceId":"s","modality":"m","content":"c"})";
  const std::string good_run =
      R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":1,"ttftMs":1,"tokensPerSec":1,"peakMemoryMb":1})";
  struct Case {
    std::string path;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;  // the start of the plain-text answer
  };
  const std::string bad_json = "Failed to parse the request body as JSON: ";
  const std::string bad_fit = "Failed to deserialize the JSON body into the target type: ";
  std::vector<Case> cases;
  for (const auto& [path, good] :
       {std::pair{ingest, good_item}, std::pair{search, std::string("{}")}, std::pair{record, good_run}}) {
    // The body is a good one here and in the next case, so the header is the sole reason for the
    // refusal.
    cases.push_back({path, good, std::nullopt, 415, "Expected request with `Content-Type: application/json`"});
    cases.push_back({path, good, "text/plain", 415, "Expected request with `Content-Type: application/json`"});
    cases.push_back({path, "", "application/json", 400, bad_json + "EOF while parsing a value"});
    cases.push_back({path, "{\"a\":", "application/json", 400, bad_json});
    // A complete valid record followed by more text must be refused as a whole. If the parser
    // stopped after the first value, the record would be stored and the final counts would not be
    // zero.
    cases.push_back({path, good + " x", "application/json", 400, bad_json + "trailing characters"});
    // The expected text stops before the struct name because that differs from route to route.
    cases.push_back({path, "5", "application/json", 422, bad_fit + "invalid type: integer `5`, expected struct "});
  }
  // Errors inside a field carry its path, down to the index in an array, as in vector[1]. When
  // several fields are missing the first one is named: a body with just sourceId reports id. A
  // repeated key is an error, not a case of the last one winning, and simulated may be absent but
  // not null.
  const std::vector<Case> specific = {
      {ingest, R"({"id":"a","sourceId":"s","modality":"m"})", "application/json", 422,
       bad_fit + "missing field `content`"},
      {ingest, R"({"sourceId":"s"})", "application/json", 422, bad_fit + "missing field `id`"},
      {ingest, R"({"id":"a","id":"b","sourceId":"s","modality":"m","content":"c"})", "application/json", 422,
       bad_fit + "duplicate field `id`"},
      {ingest, R"(["a","s","m"])", "application/json", 422,
       bad_fit + "invalid length 3, expected struct EvidenceIngestRequest with 8 elements"},
      {ingest, R"({"id":"a","sourceId":"s","modality":"m","content":"c","vector":[1,"x"]})", "application/json", 422,
       bad_fit + "vector[1]: invalid type: string \"x\", expected f32"},
      {ingest, R"({"id":"a","sourceId":"s","modality":"m","content":"c","simulated":null})", "application/json", 422,
       bad_fit + "simulated: invalid type: null, expected a boolean"},
      {search, R"({"topK":-1})", "application/json", 422, bad_fit + "topK: invalid value: integer `-1`, expected u64"},
      {search, R"({"topK":1.5})", "application/json", 422, bad_fit + "topK: invalid type: floating point `1.5`"},
      {search, R"({"queryText":5})", "application/json", 422, bad_fit + "queryText: invalid type: integer `5`"},
      {search, "5", "application/json", 422,
       bad_fit + "invalid type: integer `5`, expected struct EvidenceSearchRequest"},
      {record, R"({"modelId":"m"})", "application/json", 422, bad_fit + "missing field `capability`"},
      {record, R"(["m","c","b","x",1,1,1])", "application/json", 422,
       bad_fit + "invalid length 7, expected struct BenchmarkRecordRequest with 9 elements"},
      {record,
       R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":-4,"ttftMs":1,"tokensPerSec":1,"peakMemoryMb":1})",
       "application/json", 422, bad_fit + "ramGb: invalid value: integer `-4`, expected u64"},
      {record,
       R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":1,"ttftMs":"1","tokensPerSec":1,"peakMemoryMb":1})",
       "application/json", 422, bad_fit + "ttftMs: invalid type: string \"1\", expected f64"},
  };
  cases.insert(cases.end(), specific.begin(), specific.end());

  for (const auto& c : cases) {
    const auto answer = f.call("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << " -> " << answer.body;
    // Matches the start only, since several expected texts are deliberately cut short.
    EXPECT_THAT(answer.body, StartsWith(c.text)) << c.path << " " << c.body;
  }

  // Bodies that could not be read at all.
  for (const auto& path : {ingest, search, record}) {
    // Built by hand because call() has no way to set the body error fields. The content type is
    // valid, so 413 cannot be confused with the 415 cases above.
    Request too_large;
    too_large.method = "POST";
    too_large.path = path;
    too_large.headers.emplace_back("Content-Type", "application/json");
    too_large.body_error = "length limit exceeded";
    too_large.body_too_large = true;
    const auto answer = f.run(f.handler("POST", path), too_large);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
  }

  const auto stats = f.get("/v1/knowledge/stats").body;
  EXPECT_THAT(stats, HasSubstr(R"("evidenceCount":0,"vectorCount":0,"benchmarkCount":0)"));
}

TEST(KnowledgeEndpoints, StoreErrorsAnswer500WithTheStoreMessage) {
  Fixture f;
  // The exception does not leave with_connection: it comes back as a failed result. From then on
  // the store refuses work with the poisoned message, which gives each route below a store error
  // to report.
  ASSERT_FALSE(f.store->with_connection([](hm::sqlite::Database&) -> int { throw std::bad_alloc(); }));
  const std::string poisoned = R"({"error":"sqlite lock poisoned","ok":false})";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"/v1/knowledge/ingest", R"({"id":"a","sourceId":"s","modality":"m","content":"c"})"},
      {"/v1/knowledge/search", "{}"},
      {"/v1/benchmark/record",
       R"({"modelId":"m","capability":"c","backend":"b","chip":"x","ramGb":1,"ttftMs":1,"tokensPerSec":1,"peakMemoryMb":1})"},
  };
  for (const auto& [path, body] : calls) {
    const auto answer = f.post(path, body);
    EXPECT_EQ(answer.status, 500u) << path;
    EXPECT_EQ(answer.body, poisoned) << path;
  }
  for (const auto& path : {"/v1/knowledge/stats", "/v1/benchmark/summary"}) {
    const auto answer = f.get(path);
    EXPECT_EQ(answer.status, 500u) << path;
    EXPECT_EQ(answer.body, poisoned) << path;
  }
}

TEST(KnowledgeEndpoints, WaitingForTheStoreLeavesTheNetworkThreadFree) {
  Fixture f;
  // Another operation holds the store's lock until the unrelated task below has run.
  std::promise<void> release;
  // Set from inside the locked section, so waiting for it proves that the store is taken before
  // any search starts. Without it a search could get in first and answer early.
  std::promise<void> holding;
  std::atomic<bool> released_by_task{false};
  std::thread holder([&] {
    auto held = f.store->with_connection([&](hm::sqlite::Database&) {
      holding.set_value();
      // The fallback only keeps a broken build from hanging; the checks below fail then.
      release.get_future().wait_for(std::chrono::seconds(20));
    });
    EXPECT_TRUE(held);
  });
  holding.get_future().wait();

  boost::asio::io_context io;  // one network thread: this one
  std::atomic<int> answered{0};
  const auto& search = f.handler("POST", "/v1/knowledge/search");
  for (int i = 0; i < 32; ++i) {
    Request request;
    request.method = "POST";
    request.path = "/v1/knowledge/search";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = R"({"queryText":"x"})";
    // The coroutines do not start until io.run(), after this loop has ended, so each needs its own
    // copy of request. What is captured by reference outlives the run.
    boost::asio::co_spawn(
        io,
        [&, request]() -> boost::asio::awaitable<void> {
          const auto answer = co_await search(request);
          if (answer.status == 200) ++answered;
        },
        boost::asio::detached);
  }
  // Stays -1 if the task never runs, so that case cannot pass for the expected 0.
  int answered_when_task_ran = -1;
  // Queued behind the 32 searches on a single thread, so it gets its turn once they have
  // suspended. If a search blocked the thread instead, the holder would give up after its 20
  // seconds, searches would answer, and the count read here would not be 0.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Has to be read before the release below, because searches can start to finish as soon as
        // the store is free.
        answered_when_task_ran = answered.load();
        released_by_task = true;
        release.set_value();
        co_return;
      },
      boost::asio::detached);
  // Returns when the searches and the task are all done, so the counters are final afterwards.
  io.run();
  holder.join();
  EXPECT_TRUE(released_by_task);
  EXPECT_EQ(answered_when_task_ran, 0) << "the unrelated task waited for the searches";
  EXPECT_EQ(answered.load(), 32);
}

TEST(KnowledgeGateway, RoutesAnswerThroughTheGateway) {
  auto gateway = hm::test::TestGateway::start();
  // The path exists but takes another method, hence 405 and not 404.
  EXPECT_EQ(gateway->get("/v1/knowledge/search").status, 405u);
  EXPECT_EQ(gateway->post("/v1/knowledge/stats", "{}").status, 405u);
  const auto ingested =
      gateway->post("/v1/knowledge/ingest", R"({"id":"a","sourceId":"s","modality":"m","content":"c","vector":[1]})");
  EXPECT_EQ(ingested.status, 200u) << ingested.body;
  const auto stats = gateway->get("/v1/knowledge/stats");
  EXPECT_EQ(stats.status, 200u);
  // Unlike the fixture's store, the gateway's is kept in a file. The vector sent with the item
  // accounts for the vectorCount of 1.
  EXPECT_THAT(stats.body, HasSubstr(R"("storageMode":"file")"));
  EXPECT_THAT(stats.body, HasSubstr(R"("evidenceCount":1,"vectorCount":1,"benchmarkCount":0})"));
}

// Polls until done() holds; false after two minutes (a broken build, not a slow machine).
template <class Done>
bool eventually(Done done) {
  // The condition is tested before the clock, so one that already holds succeeds even past the
  // deadline. done is called again every couple of milliseconds and must be cheap to repeat.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2); !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(KnowledgeGateway, OtherRequestsAnswerWhileSearchesWaitForTheStore) {
  hm::test::TempDir site("hm-knowledge-site");
  // The temporary stream is closed at the end of this statement, so the page is fully written
  // before the gateway starts.
  std::ofstream(site.file("index.html")) << "<html>index</html>";
  auto config = hm::test::test_config();
  config.static_web_dir = site.path().string();
  auto gateway = hm::test::TestGateway::start(config);
  ASSERT_TRUE(gateway);
  // The store the gateway's own handlers use, so holding it here makes the HTTP searches wait.
  auto store = gateway->state()->knowledge_store;
  ASSERT_TRUE(store);

  // An operation in the store's own queue holds the store until the checks are done.
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        hm::run_store_operation(store,
                                                [&](hm::LocalKnowledgeStore&) {
                                                  holding.set_value();
                                                  // Only keeps a broken build from hanging.
                                                  released.wait_for(std::chrono::minutes(5));
                                                }),
                        boost::asio::detached);
  std::thread holder([&] { io.run(); });
  // The searches may start only once the holding operation is running; otherwise some could go
  // ahead of it and answer.
  holding.get_future().wait();

  // Twice as many searches as the blocking pool has threads wait for the store.
  const std::size_t waiting = 2 * hm::blocking_pool().thread_count();
  std::atomic<int> answered{0};
  std::vector<std::thread> searches;
  for (std::size_t i = 0; i < waiting; ++i)
    searches.emplace_back([&] {
      const auto answer = hm::test::http_request(gateway->port(), "POST", "/v1/knowledge/search",
                                                 {{"content-type", "application/json"}}, "{}", std::chrono::minutes(3));
      if (answer.status == 200) ++answered;
    });
  // The holding operation is running, not waiting, so the count equals the number of searches
  // exactly. A failure here must not leave the test: destroying threads that are still joinable
  // would terminate the program.
  const bool queued = eventually([&] { return store->operation_queue().waiting() == waiting; });
  EXPECT_TRUE(queued) << store->operation_queue().waiting() << " of " << waiting << " searches queued";

  // Requests that need no store, some of them work of the blocking pool, answer meanwhile.
  struct Case {
    std::string target;
    hm::http::Headers headers;
    unsigned status;
    std::string body;  // "" for any
  };
  // What matters is that an answer arrives while the store is held, so a 401 serves as well as a
  // 200. The page is compared in full to show that its content was really served.
  const std::vector<Case> cases = {
      {"/index.html", {}, 200, "<html>index</html>"},
      {"/v1/canvas/templates?orgId=o1", {{"Authorization", "Bearer tok"}}, 401, ""},
      {"/v1/runtime/memory", {}, 200, ""},
      {"/v1/runtime/adapters", {}, 200, ""},
      {"/_core/health", {}, 200, ""},
  };
  for (const auto& c : cases) {
    // Without a full queue these requests would prove nothing, but control still has to reach the
    // release and the joins.
    if (!queued) break;
    const auto answer =
        hm::test::http_request(gateway->port(), "GET", c.target, c.headers, "", std::chrono::seconds(60));
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
  }
  // Together with the queue length below, shows that the store was still held when the last of the
  // requests had been answered.
  EXPECT_EQ(answered.load(), 0) << "the store was released early";
  EXPECT_EQ(store->operation_queue().waiting(), waiting);

  // Must come before the joins: the holder and the searches cannot finish until the store is let
  // go, short of their timeouts.
  release.set_value();
  holder.join();
  for (auto& t : searches) t.join();
  EXPECT_EQ(answered.load(), static_cast<int>(waiting));
  EXPECT_EQ(store->operation_queue().waiting(), 0u);
}

}  // namespace
