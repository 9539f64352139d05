// The local knowledge store: evidence items with their embedding vectors and model
// benchmark runs in one SQLite database, with blended vector and lexical search.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/stores/sqlite.hpp"
#include "core/sys/blocking.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// The embedding model recorded when an ingest names none.
std::string default_model_id();
std::string default_model_version();

struct EvidenceIngestRequest {
  std::string id;
  std::string source_id;
  std::string modality;
  std::string content;
  std::vector<float> vector;
  std::string model_id = default_model_id();
  std::string model_version = default_model_version();
  bool simulated = false;
};

struct EvidenceSearchRequest {
  std::string query_text;
  std::vector<float> query_vector;
  std::uint64_t top_k = 5;
  bool rerank = true;
};

struct EvidenceSearchHit {
  std::string id;
  std::string source_id;
  std::string modality;
  std::string content;
  float score = 0.0f;
  std::string model_id;
  std::string model_version;
  bool simulated = false;
  std::int64_t created_at = 0;
};

// A hit as a generic value (keys sorted when written; the score widened to 64 bits).
nlohmann::json to_json(const EvidenceSearchHit& hit);

struct BenchmarkRecordRequest {
  std::string model_id;
  std::string capability;
  std::string backend;
  std::string chip;
  std::uint64_t ram_gb = 0;
  double ttft_ms = 0;
  double tokens_per_sec = 0;
  double peak_memory_mb = 0;
  std::optional<double> quality_score;
};

struct KnowledgeStoreStats {
  bool ok = true;
  std::string storage_mode;
  std::optional<std::string> db_path;
  std::string cloud_engine = "postgresql+pgvector";
  std::string local_metadata_engine = "sqlite";
  std::string local_vector_engine = "lancedb-compatible-sqlite";
  std::int64_t evidence_count = 0;
  std::int64_t vector_count = 0;
  std::int64_t benchmark_count = 0;
};

// The statistics record in its declared field order.
nlohmann::ordered_json to_json(const KnowledgeStoreStats& stats);

// Scoring helpers of the search.
//
// The stored vector format: consecutive little-endian IEEE 754 single floats. Decoding
// ignores 1 to 3 trailing bytes.
std::vector<std::byte> encode_f32_le(std::span<const float> values);
std::vector<float> decode_f32_le(std::span<const std::byte> bytes);
// Cosine similarity in 32-bit arithmetic, index order, no fused multiply-add; 0 when the
// lengths differ, a side is empty, or the norms' product is at most the f32 epsilon.
float cosine_score(std::span<const float> query, std::span<const float> stored);
// Overlap of the query text with the content: 1 when the trimmed, lower-cased query is a
// substring of the lower-cased content, else the share of its white-space separated
// tokens that are; 0 for a blank query.
float lexical_overlap_score(std::string_view query_text, std::string_view content);

class LocalKnowledgeStore {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;
  using Shared = std::shared_ptr<LocalKnowledgeStore>;

  // The configured path when present, else the default; ":memory:" (compared as a path)
  // selects the in-memory store.
  static Result<Shared> open_configured(const std::optional<std::string>& configured_path,
                                        const std::string& default_path);
  static Result<Shared> open_file(const std::string& path);
  static Result<Shared> open_in_memory();

  LocalKnowledgeStore(const LocalKnowledgeStore&) = delete;
  LocalKnowledgeStore& operator=(const LocalKnowledgeStore&) = delete;

  Result<void> init_schema();

  // Stores or replaces one item (and its vector); returns the item's created_at.
  Result<std::int64_t> ingest(const EvidenceIngestRequest& request);
  // Scores every item; best first, at most 50.
  Result<std::vector<EvidenceSearchHit>> search(const EvidenceSearchRequest& request);
  // Returns the new run's id.
  Result<std::int64_t> record_benchmark(const BenchmarkRecordRequest& request);
  // The newest 30 runs, newest first, as generic objects.
  Result<std::vector<nlohmann::json>> benchmark_summary();
  Result<KnowledgeStoreStats> stats();

  // Runs f(connection) under the store's lock, like any operation: for checks and tools
  // that need the raw connection. An exception escaping f breaks the lock for good.
  template <class F>
  auto with_connection(F&& f) -> Result<std::invoke_result_t<F&, sqlite::Database&>>;

  const std::optional<std::string>& db_path() const { return db_path_; }
  const std::string& storage_mode() const { return storage_mode_; }

  // The store's own queue of operations: run_store_operation hands them in there, and
  // they run one at a time in the order they arrived.
  SerialQueue& operation_queue() { return queue_; }

 private:
  LocalKnowledgeStore(std::optional<std::string> db_path, std::string storage_mode, sqlite::Database conn)
      : db_path_(std::move(db_path)),
        storage_mode_(std::move(storage_mode)),
        conn_(std::move(conn)),
        queue_(blocking_pool()) {}

  // Every operation goes through here: the connection's guard serialises them and
  // refuses work once an operation has thrown.
  template <class T, class F>
  Result<T> locked(F&& f) {
    return conn_.run([&](sqlite::Database& db) -> Result<T> { return f(db); });
  }

  std::optional<std::string> db_path_;
  std::string storage_mode_;
  sqlite::GuardedDatabase conn_;
  SerialQueue queue_;
};

template <class F>
auto LocalKnowledgeStore::with_connection(F&& f) -> Result<std::invoke_result_t<F&, sqlite::Database&>> {
  using R = std::invoke_result_t<F&, sqlite::Database&>;
  return locked<R>([&](sqlite::Database& db) -> Result<R> {
    if constexpr (std::is_void_v<R>) {
      f(db);
      return {};
    } else {
      return f(db);
    }
  });
}

// Runs one store operation off the network threads and resumes the caller with its
// result. Every caller of the store (the knowledge routes, the local tools) goes here:
// operations wait for their turn in the store's queue, in the order they arrived,
// without holding a thread of the blocking pool, so a long search delays other store
// operations and nothing else.
template <class F>
auto run_store_operation(std::shared_ptr<LocalKnowledgeStore> store, F op)
    -> boost::asio::awaitable<std::invoke_result_t<F&, LocalKnowledgeStore&>> {
  // Not a coroutine: the owning lambda is named before anything awaits it.
  SerialQueue& queue = store->operation_queue();
  auto job = [store = std::move(store), op = std::move(op)]() mutable { return op(*store); };
  return queue.run(std::move(job));
}

}  // namespace hm
