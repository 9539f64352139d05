#include "core/knowledge_store.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

#include <boost/asio/post.hpp>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hm {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           // The store's mutex serialises all use of its one connection.
                           SQLITE_OPEN_NOMUTEX;

constexpr std::size_t kMaxHits = 50;

// The schema, run on every open: an existing database keeps its tables and rows.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS evidence_items (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  modality TEXT NOT NULL,
  content TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model_version TEXT NOT NULL,
  simulated INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS evidence_vectors (
  evidence_id TEXT PRIMARY KEY,
  dims INTEGER NOT NULL,
  vector_blob BLOB NOT NULL,
  FOREIGN KEY(evidence_id) REFERENCES evidence_items(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS benchmark_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_id TEXT NOT NULL,
  capability TEXT NOT NULL,
  backend TEXT NOT NULL,
  chip TEXT NOT NULL,
  ram_gb INTEGER NOT NULL,
  ttft_ms REAL NOT NULL,
  tokens_per_sec REAL NOT NULL,
  peak_memory_mb REAL NOT NULL,
  quality_score REAL,
  recorded_at INTEGER NOT NULL
);
)sql";

// Rows come back in rowid order, so equal scores keep ingest order (a re-ingested item
// gets a new rowid and moves to the end) whatever plan the library picks.
constexpr std::string_view kSearchQuery =
    "SELECT e.id, e.source_id, e.modality, e.content, e.model_id, e.model_version, e.simulated, e.created_at, "
    "v.vector_blob FROM evidence_items e LEFT JOIN evidence_vectors v ON e.id = v.evidence_id ORDER BY e.rowid";

std::int64_t now_unix_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void lower_into(std::string_view text, std::string& out) {
  out.clear();
  if (hm::text::is_ascii(text)) {
    // ASCII's default lower-case mapping is A-Z only; skip the UTF-16 round trip and
    // lower eight bytes at a time (every byte is below 0x80, so no sum carries over).
    out.resize(text.size());
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      const std::uint64_t above_z = x + (0x7f - 'Z') * ones;  // high bit set where byte > 'Z'
      const std::uint64_t from_a = x + (0x80 - 'A') * ones;   // high bit set where byte >= 'A'
      x |= ((from_a & ~above_z) & (0x80 * ones)) >> 2;        // 0x20 added to 'A'..'Z'
      std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the default mapping (no Turkish or Lithuanian rules), with
  // final sigma handled in context.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// The query side of the lexical score, prepared once per search.
struct LexicalQuery {
  std::string lowered;  // trimmed, then lower-cased; empty: the score is 0
  std::vector<std::string> tokens;

  explicit LexicalQuery(std::string_view query_text) {
    lower_into(text::trim(query_text), lowered);
    if (!lowered.empty()) tokens = split_white_space(lowered);
  }

  float score(std::string_view content, std::string& scratch) const {
    if (lowered.empty()) return 0.0f;
    lower_into(content, scratch);
    if (contains(scratch, lowered)) return 1.0f;
    if (tokens.empty()) return 0.0f;
    std::size_t found = 0;
    for (const auto& token : tokens)
      if (contains(scratch, token)) ++found;
    return static_cast<float>(found) / static_cast<float>(tokens.size());
  }
};

float load_f32_le(const std::byte* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<float>(bits);
}

float self_dot(std::span<const float> v) {
  float acc = 0.0f;
  for (float x : v) acc = acc + x * x;
  return acc;
}

// The cosine with the query's own sum of squares (qq) computed once per search. Every
// product is rounded to 32 bits before it is added, in index order (the core is built
// with -ffp-contract=off, so nothing is fused), so scores are reproducible to the bit.
template <class Load>
float cosine_with(std::span<const float> q, float qq, Load load) {
  float dot = 0.0f;
  float ss = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const float s = load(i);
    dot = dot + q[i] * s;
    ss = ss + s * s;
  }
  const float denom = std::sqrt(qq) * std::sqrt(ss);
  if (denom <= FLT_EPSILON) return 0.0f;
  return dot / denom;
}

// Vector scores are computed for kLanes rows side by side, in groups of four lanes.
constexpr std::size_t kQuads = 1;
constexpr std::size_t kLanes = 4 * kQuads;
using Quad = float __attribute__((vector_size(4 * sizeof(float))));
using QuadIndex = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));

// m[j] holds components i..i+3 of row j; afterwards m[d] holds component i+d of rows 0..3.
void transpose(Quad m[4]) {
  const Quad a = __builtin_shuffle(m[0], m[1], QuadIndex{0, 4, 1, 5});  // r0[0] r1[0] r0[1] r1[1]
  const Quad b = __builtin_shuffle(m[0], m[1], QuadIndex{2, 6, 3, 7});  // r0[2] r1[2] r0[3] r1[3]
  const Quad c = __builtin_shuffle(m[2], m[3], QuadIndex{0, 4, 1, 5});
  const Quad d = __builtin_shuffle(m[2], m[3], QuadIndex{2, 6, 3, 7});
  m[0] = __builtin_shuffle(a, c, QuadIndex{0, 1, 4, 5});
  m[1] = __builtin_shuffle(a, c, QuadIndex{2, 3, 6, 7});
  m[2] = __builtin_shuffle(b, d, QuadIndex{0, 1, 4, 5});
  m[3] = __builtin_shuffle(b, d, QuadIndex{2, 3, 6, 7});
}

// The cosines of kLanes stored vectors (row j: q.size() little-endian floats at rows[j])
// with the query, qq its own sum of squares. Each lane takes exactly the steps of
// cosine_with for its row: every product rounded to 32 bits, added in index order,
// nothing fused; lanes never mix. Only the loading differs: four components of four
// rows at a time, turned into four steps of four lanes.
void lane_cosines(std::span<const float> q, float qq, const std::byte* const rows[kLanes], float out[kLanes]) {
  Quad dot[kQuads] = {};
  Quad ss[kQuads] = {};
  const std::size_t n = q.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      for (std::size_t h = 0; h < kQuads; ++h) {
        Quad m[4];
        for (std::size_t j = 0; j < 4; ++j) std::memcpy(&m[j], rows[4 * h + j] + i * 4, sizeof(Quad));
        transpose(m);
        for (std::size_t d = 0; d < 4; ++d) {
          dot[h] = dot[h] + q[i + d] * m[d];
          ss[h] = ss[h] + m[d] * m[d];
        }
      }
    }
  }
  for (; i < n; ++i) {
    for (std::size_t h = 0; h < kQuads; ++h) {
      Quad s;
      for (std::size_t j = 0; j < 4; ++j) s[j] = load_f32_le(rows[4 * h + j] + i * 4);
      dot[h] = dot[h] + q[i] * s;
      ss[h] = ss[h] + s * s;
    }
  }
  const float q_norm = std::sqrt(qq);
  for (std::size_t j = 0; j < kLanes; ++j) {
    const float denom = q_norm * std::sqrt(ss[j / 4][j % 4]);
    out[j] = denom <= FLT_EPSILON ? 0.0f : dot[j / 4][j % 4] / denom;
  }
}

// Rows travel from the thread that steps through the query to the thread that scores
// them in small batches: copies of their columns, the stored vector bytes unconverted.
// Two batches of four rows are in flight, one being filled while the other is scored:
// no more rows than the single-threaded form held waiting for their vector lanes.
constexpr std::size_t kBatchRows = kLanes;
static_assert(kBatchRows % kLanes == 0);
constexpr std::size_t kBatchSlots = 2;

struct RowBatch {
  struct Row {
    std::size_t text_end[6];  // where each text ends in `texts`: id, source_id, modality,
                              // content, model_id, model_version
    std::int64_t simulated = 0;
    std::int64_t created_at = 0;
    bool has_vector = false;
  };

  std::uint64_t first = 0;  // the query position of rows[0]
  std::size_t count = 0;
  std::array<Row, kBatchRows> rows;
  std::string texts;
  std::vector<std::byte> vectors;  // row j's blob at j * dims * 4, when it has one

  void clear(std::uint64_t first_row, std::size_t dims) {
    first = first_row;
    count = 0;
    texts.clear();  // the capacity stays for the next batch
    if (vectors.size() < kBatchRows * dims * 4) vectors.resize(kBatchRows * dims * 4);
  }
  std::string_view text(std::size_t row, int field) const {
    const std::size_t begin = field > 0 ? rows[row].text_end[field - 1] : row > 0 ? rows[row - 1].text_end[5] : 0;
    return std::string_view(texts).substr(begin, rows[row].text_end[field] - begin);
  }
};

// Hits ranked larger score first; NaN scores rank below every number (and equal among
// themselves), so the order is a strict weak order and the sort always completes.
bool ranks_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// What one scoring thread needs besides the batch: a buffer for the lower-cased content.
struct Scorer {
  std::string lowered;
};

// Waiting for another thread of the same search: the awaited step is usually a few
// microseconds away, and waking a thread that sleeps costs more than that (the waker
// pays it), so a waiter watches for about 200 microseconds before it sleeps.
class Waiter {
 public:
  // Returns when done() holds. done() reads only atomics that the other thread changes
  // before it calls notify().
  template <class Done>
  void wait_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (done()) return;
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lock(mutex_);
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in notify
    // The timeout is only a safety net; notify() is what ends the wait.
    while (!done()) wakes_.wait_for(lock, std::chrono::milliseconds(10));
    sleeping_.store(false, std::memory_order_relaxed);
  }

  // Call after changing what the waiter's done() reads.
  void notify() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!sleeping_.load(std::memory_order_relaxed)) return;
    { std::lock_guard lock(mutex_); }  // the waiter is past its check or asleep
    wakes_.notify_one();
  }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wakes_;
};

// A search's scoring, shared by the thread that steps through the query (the one that
// holds the store's lock) and one helper on the blocking pool. The stepping thread copies
// rows into a few batches and hands them over; whichever thread is free scores the oldest
// batch not yet taken. The stepping thread scores batches itself whenever it would
// otherwise wait, so a search finishes even when the pool has no thread to spare. Each
// row keeps its query position, and hits rank by score and then by position, so the best
// k are the same whoever scored what and in which order: those of a stable sort of every
// hit. The request must outlive finish() or abandon().
class SearchRun {
 public:
  explicit SearchRun(const EvidenceSearchRequest& request)
      : q_(request.query_vector),
        qq_(self_dot(q_)),
        lexical_(request.query_text),
        rerank_(request.rerank),
        uses_lexical_(q_.empty() || request.rerank),
        k_(static_cast<std::size_t>(std::clamp<std::uint64_t>(request.top_k, 1, kMaxHits))) {
    best_.reserve(k_ + 1);
    positions_.reserve(k_ + 1);
    for (auto& free : free_) free.store(true, std::memory_order_relaxed);
  }

  // The batch the stepping thread fills next.
  RowBatch& filling() { return slots_[published_.load(std::memory_order_relaxed) % kBatchSlots]; }

  // Hands the filled batch over. When more rows follow, makes sure the next slot is free,
  // scoring batches meanwhile, and returns true the first time, when a helper should start.
  bool hand_over(Scorer& scorer, bool more_follow) {
    const std::uint64_t p = published_.load(std::memory_order_relaxed);
    free_[p % kBatchSlots].store(false, std::memory_order_relaxed);
    published_.store(p + 1, std::memory_order_release);
    helper_waiter_.notify();
    if (!more_follow) return false;
    std::atomic<bool>& next = free_[(p + 1) % kBatchSlots];
    while (!next.load(std::memory_order_acquire)) {
      // The oldest batch is under scoring elsewhere; take a newer one or wait for it.
      if (!score_next(scorer)) stepper_waiter_.wait_until([&] { return next.load(std::memory_order_acquire); });
    }
    return !std::exchange(helper_asked_, true);
  }

  // After the last hand-over: scores what is left, waits for the helper's batch and
  // returns the best hits.
  std::vector<EvidenceSearchHit> finish(Scorer& scorer) {
    scan_done_.store(true, std::memory_order_release);
    helper_waiter_.notify();
    while (score_next(scorer)) {
    }
    stepper_waiter_.wait_until([&] { return all_free(); });
    std::lock_guard lock(best_mutex_);
    if (failure_) std::rethrow_exception(failure_);
    return std::move(best_);
  }

  // The scan failed or threw: batches not yet scored are dropped and the helper leaves.
  // Returns once no batch is under scoring, so nothing reads the request afterwards.
  void abandon() {
    abandoned_.store(true, std::memory_order_release);
    scan_done_.store(true, std::memory_order_release);
    helper_waiter_.notify();
    Scorer scorer;
    while (score_next(scorer)) {
    }
    stepper_waiter_.wait_until([&] { return all_free(); });
  }

  // The helper's loop on a pool thread: scores batches until the scan is done and every
  // batch is taken. Started late, it finds nothing to do and leaves.
  void help() {
    Scorer scorer;
    for (;;) {
      if (score_next(scorer)) continue;
      if (scan_done_.load(std::memory_order_acquire) && !waiting_batch()) return;
      helper_waiter_.wait_until([&] { return waiting_batch() || scan_done_.load(std::memory_order_acquire); });
    }
  }

 private:
  // Rank by score, then by query position: a strict order, whatever the NaNs.
  static bool before(float score, std::uint64_t position, float other_score, std::uint64_t other_position) {
    if (ranks_before(score, other_score)) return true;
    if (ranks_before(other_score, score)) return false;
    return position < other_position;
  }

  bool waiting_batch() const {
    return claimed_.load(std::memory_order_acquire) < published_.load(std::memory_order_acquire);
  }

  bool all_free() const {
    for (const auto& free : free_)
      if (!free.load(std::memory_order_acquire)) return false;
    return true;
  }

  // Takes the oldest batch nobody has taken and scores it; false when there is none. A
  // failure is kept for the stepping thread and stops further scoring.
  bool score_next(Scorer& scorer) {
    std::uint64_t c = claimed_.load(std::memory_order_acquire);
    do {
      if (c >= published_.load(std::memory_order_acquire)) return false;
    } while (!claimed_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    const std::size_t slot = c % kBatchSlots;
    if (!abandoned_.load(std::memory_order_acquire)) {
      try {
        score(slots_[slot], scorer);
      } catch (...) {
        std::lock_guard lock(best_mutex_);
        if (!failure_) failure_ = std::current_exception();
        abandoned_.store(true, std::memory_order_release);
      }
    }
    free_[slot].store(true, std::memory_order_release);
    stepper_waiter_.notify();
    return true;
  }

  void score(const RowBatch& batch, Scorer& scorer) {
    float scores[kBatchRows];
    for (std::size_t group = 0; group < batch.count; group += kLanes) {
      const std::size_t lanes = std::min(kLanes, batch.count - group);
      float vector_scores[kLanes] = {};
      if (!q_.empty()) {
        const std::byte* rows[kLanes];
        for (std::size_t j = 0; j < kLanes; ++j) {
          const bool has = j < lanes && batch.rows[group + j].has_vector;
          // A lane without a stored vector computes on the query's own floats; its result is
          // not used.
          rows[j] = has ? batch.vectors.data() + (group + j) * q_.size() * 4
                        : reinterpret_cast<const std::byte*>(q_.data());
        }
        lane_cosines(q_, qq_, rows, vector_scores);
      }
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t row = group + j;
        const float l = uses_lexical_ ? lexical_.score(batch.text(row, 3), scorer.lowered) : 0.0f;
        float score = l;
        if (!q_.empty()) {
          const float v_score = batch.rows[row].has_vector ? vector_scores[j] : 0.0f;
          score = v_score;
          if (rerank_) {
            const float v = v_score * 0.75f;
            const float w = l * 0.25f;
            score = v + w;
          }
        }
        scores[row] = score;
      }
    }
    std::lock_guard lock(best_mutex_);
    for (std::size_t row = 0; row < batch.count; ++row) offer(batch, row, scores[row]);
  }

  // Keeps the best k: an item enters when it ranks before the current last one.
  void offer(const RowBatch& batch, std::size_t row, float score) {
    const std::uint64_t position = batch.first + row;
    if (best_.size() == k_ && !before(score, position, best_.back().score, positions_.back())) return;
    std::size_t at = 0;
    while (at < best_.size() && before(best_[at].score, positions_[at], score, position)) ++at;
    const auto& r = batch.rows[row];
    best_.insert(best_.begin() + static_cast<std::ptrdiff_t>(at),
                 EvidenceSearchHit{std::string(batch.text(row, 0)), std::string(batch.text(row, 1)),
                                   std::string(batch.text(row, 2)), std::string(batch.text(row, 3)), score,
                                   std::string(batch.text(row, 4)), std::string(batch.text(row, 5)),
                                   r.simulated != 0, r.created_at});
    positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), position);
    if (best_.size() > k_) {
      best_.pop_back();
      positions_.pop_back();
    }
  }

  const std::span<const float> q_;  // the request's
  const float qq_;
  const LexicalQuery lexical_;
  const bool rerank_;
  const bool uses_lexical_;
  const std::size_t k_;

  std::array<RowBatch, kBatchSlots> slots_;
  std::array<std::atomic<bool>, kBatchSlots> free_;  // neither waiting nor under scoring
  std::atomic<std::uint64_t> published_{0};         // batches handed over (the stepping thread's count)
  std::atomic<std::uint64_t> claimed_{0};           // batches taken for scoring, oldest first
  std::atomic<bool> scan_done_{false};
  std::atomic<bool> abandoned_{false};
  bool helper_asked_ = false;  // the stepping thread's own
  Waiter helper_waiter_;
  Waiter stepper_waiter_;

  std::mutex best_mutex_;
  std::vector<EvidenceSearchHit> best_;  // ranked, at most k
  std::vector<std::uint64_t> positions_;  // the query position of each
  std::exception_ptr failure_;
};

// The helper runs on the blocking pool; if it cannot start or fails, the stepping thread
// scores everything itself.
void start_helper(const std::shared_ptr<SearchRun>& run) {
  try {
    boost::asio::post(blocking_pool().executor(), [run] {
      try {
        run->help();
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

template <class... R>
const sqlite::Error* first_error(const R&... results) {
  const sqlite::Error* error = nullptr;
  ((error = error ? error : (results ? nullptr : &results.error())), ...);
  return error;
}

std::string error_text(std::string_view prefix, const sqlite::Error& error) {
  return std::string(prefix) + error.message;
}

}  // namespace

std::string default_model_id() { return "qwen3-embedding:0.6b"; }
std::string default_model_version() { return "q8_0"; }

nlohmann::json to_json(const EvidenceSearchHit& hit) {
  return nlohmann::json{
      {"id", hit.id},
      {"sourceId", hit.source_id},
      {"modality", hit.modality},
      {"content", hit.content},
      {"score", static_cast<double>(hit.score)},
      {"modelId", hit.model_id},
      {"modelVersion", hit.model_version},
      {"simulated", hit.simulated},
      {"createdAt", hit.created_at},
  };
}

nlohmann::ordered_json to_json(const KnowledgeStoreStats& stats) {
  nlohmann::ordered_json out;
  out["ok"] = stats.ok;
  out["storageMode"] = stats.storage_mode;
  out["dbPath"] = stats.db_path ? nlohmann::ordered_json(*stats.db_path) : nlohmann::ordered_json(nullptr);
  out["cloudEngine"] = stats.cloud_engine;
  out["localMetadataEngine"] = stats.local_metadata_engine;
  out["localVectorEngine"] = stats.local_vector_engine;
  out["evidenceCount"] = stats.evidence_count;
  out["vectorCount"] = stats.vector_count;
  out["benchmarkCount"] = stats.benchmark_count;
  return out;
}

std::vector<std::byte> encode_f32_le(std::span<const float> values) {
  std::vector<std::byte> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(out.data() + i * 4, &bits, 4);
  }
  return out;
}

std::vector<float> decode_f32_le(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_f32_le(bytes.data() + i * 4);
  return out;
}

float cosine_score(std::span<const float> query, std::span<const float> stored) {
  if (query.empty() || query.size() != stored.size()) return 0.0f;
  return cosine_with(query, self_dot(query), [&](std::size_t i) { return stored[i]; });
}

float lexical_overlap_score(std::string_view query_text, std::string_view content) {
  std::string scratch;
  return LexicalQuery(query_text).score(content, scratch);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

std::vector<std::string> unicode_words(std::string_view text) { return split_white_space(text); }

// --- opening --------------------------------------------------------------------------

namespace {

// ":memory:" compared as a path: trailing separators and "." components after the first
// do not count, a leading "./" or "/" does.
bool is_memory_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts.size() == 1 && parts.front() == ":memory:";
}

// The parent directory as it would be created: empty for a bare file name.
std::filesystem::path parent_directory(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return std::filesystem::path(trimmed).parent_path();
}

}  // namespace

LocalKnowledgeStore::Result<LocalKnowledgeStore::Shared> LocalKnowledgeStore::open_configured(
    const std::optional<std::string>& configured_path, const std::string& default_path) {
  const std::string& chosen = configured_path ? *configured_path : default_path;
  if (is_memory_path(chosen)) return open_in_memory();
  return open_file(chosen);
}

LocalKnowledgeStore::Result<LocalKnowledgeStore::Shared> LocalKnowledgeStore::open_file(const std::string& path) {
  const std::string path_text = text::lossy_utf8(path);
  const auto dir = parent_directory(path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports an existing non-directory as success on some
    // libraries; the open below would then fail with a less helpful message.
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected("create db dir failed for " + text::lossy_utf8(dir.string()) + ": " + ec.message());
  }
  auto conn = sqlite::Database::open(path, kOpenFlags);
  if (!conn) return std::unexpected("sqlite file open failed for " + path_text + ": " + conn.error().message);
  if (auto timeout = conn->set_busy_timeout(std::chrono::seconds(5)); !timeout)
    return std::unexpected("sqlite busy_timeout failed for " + path_text + ": " + timeout.error().message);
  // Replacing an item must drop its old vector through the cascade; Debian's library
  // leaves enforcement off unless the connection asks.
  if (auto fk = conn->enable_foreign_keys(); !fk)
    return std::unexpected("sqlite foreign_keys failed for " + path_text + ": " + fk.error().message);
  Shared store(new LocalKnowledgeStore(path_text, "file", std::move(*conn)));
  if (auto schema = store->init_schema(); !schema) return std::unexpected(std::move(schema.error()));
  return store;
}

LocalKnowledgeStore::Result<LocalKnowledgeStore::Shared> LocalKnowledgeStore::open_in_memory() {
  auto conn = sqlite::Database::open(":memory:", kOpenFlags);
  if (!conn) return std::unexpected("sqlite memory open failed: " + conn.error().message);
  if (auto fk = conn->enable_foreign_keys(); !fk)
    return std::unexpected("sqlite memory open failed: " + fk.error().message);
  Shared store(new LocalKnowledgeStore(std::nullopt, "memory", std::move(*conn)));
  if (auto schema = store->init_schema(); !schema) return std::unexpected(std::move(schema.error()));
  return store;
}

LocalKnowledgeStore::Result<void> LocalKnowledgeStore::init_schema() {
  return locked<void>([](sqlite::Database& db) -> Result<void> {
    if (auto done = db.exec(kSchema); !done) return std::unexpected(error_text("sqlite schema init failed: ", done.error()));
    return {};
  });
}

// --- evidence -------------------------------------------------------------------------

LocalKnowledgeStore::Result<std::int64_t> LocalKnowledgeStore::ingest(const EvidenceIngestRequest& request) {
  const std::int64_t created_at = now_unix_seconds();
  return locked<std::int64_t>([&](sqlite::Database& db) -> Result<std::int64_t> {
    // Both rows in one transaction: a failure anywhere leaves the old item and its vector
    // as they were, and one commit instead of two makes an ingest cheaper.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return std::unexpected(error_text("sqlite insert evidence failed: ", transaction.error()));
    const auto failed = [&](std::string_view prefix, const sqlite::Error& error) -> Result<std::int64_t> {
      // Undone before the lock is released. A connection that cannot roll back would carry
      // the open transaction into every later operation: the store refuses further work.
      if (auto undone = transaction->rollback(); !undone)
        throw std::runtime_error("rollback failed: " + undone.error().message);
      return std::unexpected(error_text(prefix, error));
    };
    auto item = db.execute(
        "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, model_version, "
        "simulated, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        request.id, request.source_id, request.modality, request.content, request.model_id, request.model_version,
        std::int64_t{request.simulated ? 1 : 0}, created_at);
    if (!item) return failed("sqlite insert evidence failed: ", item.error());
    if (!request.vector.empty()) {
      auto vector = db.execute(
          "INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) VALUES (?1, ?2, ?3)", request.id,
          static_cast<std::int64_t>(request.vector.size()), encode_f32_le(request.vector));
      if (!vector) return failed("sqlite insert vector failed: ", vector.error());
    }
    if (auto committed = transaction->commit(); !committed)
      return failed("sqlite insert evidence failed: ", committed.error());
    return created_at;
  });
}

LocalKnowledgeStore::Result<std::vector<EvidenceSearchHit>> LocalKnowledgeStore::search(
    const EvidenceSearchRequest& request) {
  return locked<std::vector<EvidenceSearchHit>>([&](sqlite::Database& db) -> Result<std::vector<EvidenceSearchHit>> {
    auto stmt = db.prepare(kSearchQuery);
    if (!stmt) return std::unexpected(error_text("sqlite prepare search failed: ", stmt.error()));

    // This thread steps through the rows and copies them into batches; the scoring of a
    // batch runs on a helper of the blocking pool meanwhile, or here when this thread
    // would otherwise wait (SearchRun).
    const std::size_t dims = request.query_vector.size();
    auto run = std::make_shared<SearchRun>(request);
    // However the scan ends, batches nobody waits for are not scored.
    struct Abandon {
      SearchRun* run;
      bool armed = true;
      ~Abandon() {
        if (armed) run->abandon();
      }
    } abandon{run.get()};
    Scorer scorer;
    std::uint64_t position = 0;
    RowBatch* batch = &run->filling();
    batch->clear(position, dims);

    const auto decode_failed = [](const sqlite::Error& e) {
      return std::unexpected(error_text("sqlite row decode failed: ", e));
    };
    for (;;) {
      auto step = stmt->step();
      if (!step) return decode_failed(step.error());
      if (!*step) break;

      std::string_view text[6];
      for (int i = 0; i < 6; ++i) {
        auto t = stmt->column_text_view(i);
        if (!t) return decode_failed(t.error());
        text[i] = *t;
      }
      auto simulated = stmt->column_int64(6);
      if (!simulated) return decode_failed(simulated.error());
      auto created_at = stmt->column_int64(7);
      if (!created_at) return decode_failed(created_at.error());
      auto blob = stmt->column_optional_blob_view(8);
      if (!blob) return decode_failed(blob.error());

      RowBatch::Row& row = batch->rows[batch->count];
      for (int i = 0; i < 6; ++i) {
        batch->texts.append(text[i]);
        row.text_end[i] = batch->texts.size();
      }
      row.simulated = *simulated;
      row.created_at = *created_at;
      row.has_vector = dims > 0 && *blob && (*blob)->size() / 4 == dims;
      if (row.has_vector) std::memcpy(batch->vectors.data() + batch->count * dims * 4, (*blob)->data(), dims * 4);
      ++position;
      if (++batch->count == kBatchRows) {
        if (run->hand_over(scorer, true)) start_helper(run);
        batch = &run->filling();
        batch->clear(position, dims);
      }
    }
    if (batch->count > 0) run->hand_over(scorer, false);
    abandon.armed = false;
    return run->finish(scorer);
  });
}

// --- benchmarks and statistics ----------------------------------------------------------

LocalKnowledgeStore::Result<std::int64_t> LocalKnowledgeStore::record_benchmark(const BenchmarkRecordRequest& request) {
  const std::int64_t recorded_at = now_unix_seconds();
  return locked<std::int64_t>([&](sqlite::Database& db) -> Result<std::int64_t> {
    // ram_gb keeps its 64 bits as they are: 2^64-1 is stored as -1.
    auto done = db.execute(
        "INSERT INTO benchmark_runs (model_id, capability, backend, chip, ram_gb, ttft_ms, tokens_per_sec, "
        "peak_memory_mb, quality_score, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        request.model_id, request.capability, request.backend, request.chip, static_cast<std::int64_t>(request.ram_gb),
        request.ttft_ms, request.tokens_per_sec, request.peak_memory_mb, request.quality_score, recorded_at);
    if (!done) return std::unexpected(error_text("sqlite insert benchmark failed: ", done.error()));
    return db.last_insert_rowid();
  });
}

LocalKnowledgeStore::Result<std::vector<nlohmann::json>> LocalKnowledgeStore::benchmark_summary() {
  return locked<std::vector<nlohmann::json>>([](sqlite::Database& db) -> Result<std::vector<nlohmann::json>> {
    auto stmt = db.prepare(
        "SELECT id, model_id, capability, backend, chip, ram_gb, ttft_ms, tokens_per_sec, peak_memory_mb, "
        "quality_score, recorded_at FROM benchmark_runs ORDER BY id DESC LIMIT 30");
    if (!stmt) return std::unexpected(error_text("sqlite prepare benchmark summary failed: ", stmt.error()));
    std::vector<nlohmann::json> runs;
    const auto decode_failed = [](const sqlite::Error& e) {
      return std::unexpected(error_text("sqlite decode benchmark failed: ", e));
    };
    for (;;) {
      auto row = stmt->step();
      if (!row) return decode_failed(row.error());
      if (!*row) break;
      auto id = stmt->column_int64(0);
      auto model_id = stmt->column_text(1);
      auto capability = stmt->column_text(2);
      auto backend = stmt->column_text(3);
      auto chip = stmt->column_text(4);
      auto ram_gb = stmt->column_int64(5);
      auto ttft = stmt->column_double(6);
      auto tps = stmt->column_double(7);
      auto peak = stmt->column_double(8);
      auto quality = stmt->column_optional_double(9);
      auto recorded_at = stmt->column_int64(10);
      if (const auto* e = first_error(id, model_id, capability, backend, chip, ram_gb, ttft, tps, peak, quality,
                                      recorded_at))
        return decode_failed(*e);
      runs.push_back(nlohmann::json{
          {"id", *id},
          {"modelId", std::move(*model_id)},
          {"capability", std::move(*capability)},
          {"backend", std::move(*backend)},
          {"chip", std::move(*chip)},
          {"ramGb", *ram_gb},
          {"ttftMs", *ttft},
          {"tokensPerSec", *tps},
          {"peakMemoryMb", *peak},
          {"qualityScore", *quality ? nlohmann::json(**quality) : nlohmann::json(nullptr)},
          {"recordedAt", *recorded_at},
      });
    }
    return runs;
  });
}

LocalKnowledgeStore::Result<KnowledgeStoreStats> LocalKnowledgeStore::stats() {
  return locked<KnowledgeStoreStats>([this](sqlite::Database& db) -> Result<KnowledgeStoreStats> {
    // A count that cannot be read is reported as 0, not as an error.
    const auto count = [&db](std::string_view sql) -> std::int64_t {
      auto stmt = db.prepare(sql);
      if (!stmt) return 0;
      auto row = stmt->step();
      if (!row || !*row) return 0;
      return stmt->column_int64(0).value_or(0);
    };
    KnowledgeStoreStats out;
    out.storage_mode = storage_mode_;
    out.db_path = db_path_;
    out.evidence_count = count("SELECT COUNT(*) FROM evidence_items");
    out.vector_count = count("SELECT COUNT(*) FROM evidence_vectors");
    out.benchmark_count = count("SELECT COUNT(*) FROM benchmark_runs");
    return out;
  });
}

}  // namespace hm
