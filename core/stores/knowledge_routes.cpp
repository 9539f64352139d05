// The knowledge and benchmark routes, and how their request records are read.
#include "core/stores/knowledge_routes.hpp"
#include "core/http/http_rules.hpp"

namespace hm {

using json::Presence;

// Turns five HTTP routes into operations on one shared LocalKnowledgeStore. knowledge_routes binds
// each handler to the store; a POST handler first reads its body through one of the record
// descriptions, and a rejected body is answered before the store is touched. run_store then runs
// the operation in the store's queue and builds the answer there, 200 on success and 500 on a
// store failure. A request record lives in its handler's coroutine frame, so the lambdas can refer
// to it while the handler is suspended.
const json::Record<EvidenceIngestRequest>& evidence_ingest_record() {
  using R = EvidenceIngestRequest;
  // Built once, on the first call, which C++ guards against concurrent callers; the returned
  // reference stays valid between requests.
  static const json::Record<R> record{"EvidenceIngestRequest",
                                      {
                                          json::field("id", &R::id),
                                          json::field("sourceId", &R::source_id),
                                          json::field("modality", &R::modality),
                                          json::field("content", &R::content),
                                          json::field("vector", &R::vector, Presence::defaulted),
                                          json::field("modelId", &R::model_id, Presence::defaulted),
                                          json::field("modelVersion", &R::model_version, Presence::defaulted),
                                          json::field("simulated", &R::simulated, Presence::defaulted),
                                      }};
  return record;
}

// All four keys may be left out, and what is given picks the scoring. Without queryVector only the
// text counts; with a vector and no rerank only the cosine counts; with both, a cosine of 0.8 and
// a lexical score of 0.5 give 0.8 * 0.75 + 0.5 * 0.25 = 0.725.
const json::Record<EvidenceSearchRequest>& evidence_search_record() {
  using R = EvidenceSearchRequest;
  static const json::Record<R> record{"EvidenceSearchRequest",
                                      {
                                          json::field("queryText", &R::query_text, Presence::defaulted),
                                          json::field("queryVector", &R::query_vector, Presence::defaulted),
                                          json::field("topK", &R::top_k, Presence::defaulted),
                                          json::field("rerank", &R::rerank, Presence::defaulted),
                                      }};
  return record;
}

// A run without qualityScore is stored with NULL there, and the summary lists it as null.
const json::Record<BenchmarkRecordRequest>& benchmark_record_record() {
  using R = BenchmarkRecordRequest;
  static const json::Record<R> record{"BenchmarkRecordRequest",
                                      {
                                          json::field("modelId", &R::model_id),
                                          json::field("capability", &R::capability),
                                          json::field("backend", &R::backend),
                                          json::field("chip", &R::chip),
                                          json::field("ramGb", &R::ram_gb),
                                          json::field("ttftMs", &R::ttft_ms),
                                          json::field("tokensPerSec", &R::tokens_per_sec),
                                          json::field("peakMemoryMb", &R::peak_memory_mb),
                                          // Defaulted rather than nullable: the array form may also leave it out. The
                                          // optional member still reads null as none.
                                          json::field("qualityScore", &R::quality_score, Presence::defaulted),
                                      }};
  return record;
}

namespace {

// The message goes out with its prefix, such as "sqlite insert vector failed: ", which tells the
// client which step failed.
http::Response store_error(const std::string& message) {
  return http::Response::json(500, http::failure_body(message));
}

// Runs one store operation in the store's queue, off the network threads (a long search
// may hold the store). Answers 500 with the store's message on failure, else build(result).
template <class Op, class Build>
boost::asio::awaitable<http::Response> run_store(const std::shared_ptr<LocalKnowledgeStore>& store, Op op,
                                                 Build build) {
  // A null store has no queue to run in, so this test must come before the hand-over.
  if (!store) co_return store_error("knowledge store unavailable");
  // The answer is built off the network threads too, so only a Response crosses back.
  co_return co_await run_store_operation(store, [&op, &build](LocalKnowledgeStore& s) {
    // Kept as a non-const local so that build may move values out of it, as the benchmark summary
    // does.
    auto result = op(s);
    return result ? build(*result) : store_error(result.error());
  });
}

// An id already stored is replaced along with its vector: sending it again with an empty vector
// leaves the item with none, and vector searches then give it a cosine of 0.
boost::asio::awaitable<http::Response> v1_knowledge_ingest(http::Request request,
                                                           std::shared_ptr<LocalKnowledgeStore> store) {
  EvidenceIngestRequest body;
  if (auto rejected = http::read_json_body(request, evidence_ingest_record(), body)) co_return std::move(*rejected);
  co_return co_await run_store(
      store, [&](LocalKnowledgeStore& store) { return store.ingest(body); },
      [&](std::int64_t created_at) {
        // The store returns only the time, in whole Unix seconds; both ids are echoed from the
        // request.
        return http::Response::json(
            200,
            nlohmann::json{{"createdAt", created_at}, {"id", body.id}, {"ok", true}, {"sourceId", body.source_id}});
      });
}

// The store clamps topK to 1..50, so 0 asks for one hit and 200 for fifty. An empty store answers
// 200 with an empty list.
boost::asio::awaitable<http::Response> v1_knowledge_search(http::Request request,
                                                           std::shared_ptr<LocalKnowledgeStore> store) {
  EvidenceSearchRequest body;
  if (auto rejected = http::read_json_body(request, evidence_search_record(), body)) co_return std::move(*rejected);
  co_return co_await run_store(
      store, [&](LocalKnowledgeStore& store) { return store.search(body); },
      [](const std::vector<EvidenceSearchHit>& hits) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& hit : hits) list.push_back(to_json(hit));
        return http::Response::json(200, nlohmann::json{{"hits", std::move(list)}, {"ok", true}});
      });
}

// A count that the store cannot read arrives as 0 within a 200 answer, so a zero here does not
// prove an empty table.
boost::asio::awaitable<http::Response> v1_knowledge_stats(http::Request, std::shared_ptr<LocalKnowledgeStore> store) {
  co_return co_await run_store(
      store, [](LocalKnowledgeStore& store) { return store.stats(); },
      [](const KnowledgeStoreStats& stats) { return http::Response::json(200, to_json(stats)); });
}

// Each accepted call adds a new row; sending the same run twice records it twice, under different
// ids.
boost::asio::awaitable<http::Response> v1_benchmark_record(http::Request request,
                                                           std::shared_ptr<LocalKnowledgeStore> store) {
  BenchmarkRecordRequest body;
  if (auto rejected = http::read_json_body(request, benchmark_record_record(), body)) co_return std::move(*rejected);
  co_return co_await run_store(
      store, [&](LocalKnowledgeStore& store) { return store.record_benchmark(body); },
      [](std::int64_t id) {
        return http::Response::json(200, nlohmann::json{{"id", id}, {"ok", true}});
      });
}

// The store limits the list to the 30 newest runs, highest id first, and that order is kept here.
boost::asio::awaitable<http::Response> v1_benchmark_summary(http::Request, std::shared_ptr<LocalKnowledgeStore> store) {
  co_return co_await run_store(
      store, [](LocalKnowledgeStore& store) { return store.benchmark_summary(); },
      [](std::vector<nlohmann::json>& runs) {
        // Starting from an explicit array makes an empty table answer [] rather than null.
        nlohmann::json list = nlohmann::json::array();
        // The runs are already JSON objects and are not used again, so they are moved instead of
        // copied.
        for (auto& run : runs) list.push_back(std::move(run));
        return http::Response::json(200, nlohmann::json{{"ok", true}, {"runs", std::move(list)}});
      });
}

}  // namespace

std::vector<http::Route> knowledge_routes(std::shared_ptr<LocalKnowledgeStore> store) {
  // The outer lambda may hold the store by reference because it is only called before this
  // function returns.
  auto bind = [&store](auto handler) {
    // The route outlives this function, so it keeps its own shared pointer. The handler takes
    // another by value, which keeps the store alive in the coroutine frame across suspension.
    return [store, handler](http::Request request) { return handler(std::move(request), store); };
  };
  return {
      {"POST", "/v1/knowledge/ingest", bind(v1_knowledge_ingest)},
      {"POST", "/v1/knowledge/search", bind(v1_knowledge_search)},
      {"GET", "/v1/knowledge/stats", bind(v1_knowledge_stats)},
      {"POST", "/v1/benchmark/record", bind(v1_benchmark_record)},
      {"GET", "/v1/benchmark/summary", bind(v1_benchmark_summary)},
  };
}

}  // namespace hm
