#include "core/stores/knowledge_store.hpp"

#include "core/base/text.hpp"
#include "core/base/unicode.hpp"
#include "core/sys/batch_handoff.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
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

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The query side of the lexical score, prepared once per search.
struct LexicalQuery {
  std::string lowered;  // trimmed, then lower-cased; empty: the score is 0
  std::vector<std::string> tokens;

  explicit LexicalQuery(std::string_view query_text) {
    unicode_lower_into(text::trim(query_text), lowered);
    if (!lowered.empty()) tokens = unicode_words(lowered);
  }

  float score(std::string_view content, std::string& scratch) const {
    if (lowered.empty()) return 0.0f;
    unicode_lower_into(content, scratch);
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
    // Fully unrolled: left as loops, g++ -O2 keeps m in memory and runs at a third of the
    // speed.
    for (; i + 4 <= n; i += 4) {
#pragma GCC unroll 8
      for (std::size_t h = 0; h < kQuads; ++h) {
        Quad m[4];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) std::memcpy(&m[j], rows[4 * h + j] + i * 4, sizeof(Quad));
        transpose(m);
#pragma GCC unroll 4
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

// The stored vectors of one lane group, copied out of the statement's current row (its
// memory is the library's only until the next step). Only the stepping thread touches
// them, so the bytes stay in its cache and never travel to another core: it scores each
// group as soon as the group is complete and hands on the scores alone.
class VectorLanes {
 public:
  VectorLanes(std::span<const float> q, float qq) : q_(q), qq_(qq), bytes_(q.empty() ? 0 : kLanes * q.size() * 4) {}

  // Lane j takes the row's stored vector when it has as many components as the query.
  void set(std::size_t j, std::optional<std::span<const std::byte>> blob) {
    has_[j] = !q_.empty() && blob && blob->size() / 4 == q_.size();
    if (has_[j]) std::memcpy(bytes_.data() + j * q_.size() * 4, blob->data(), q_.size() * 4);
  }

  // The vector scores of lanes 0..n-1: 0 for a lane without a stored vector.
  void score(std::size_t n, float out[kLanes]) const {
    std::fill(out, out + kLanes, 0.0f);
    if (std::none_of(has_.begin(), has_.begin() + static_cast<std::ptrdiff_t>(n), [](bool h) { return h; })) return;
    const std::byte* rows[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j)
      // A lane without a stored vector computes on the query's own floats; its result is
      // not used.
      rows[j] = j < n && has_[j] ? bytes_.data() + j * q_.size() * 4 : reinterpret_cast<const std::byte*>(q_.data());
    float scores[kLanes];
    lane_cosines(q_, qq_, rows, scores);
    for (std::size_t j = 0; j < n; ++j)
      if (has_[j]) out[j] = scores[j];
  }

 private:
  std::span<const float> q_;
  float qq_;
  std::vector<std::byte> bytes_;  // lane j's vector at j * dims * 4
  std::array<bool, kLanes> has_{};
};

// Copies of rows out of the statement: their six texts end to end (id, source_id,
// modality, content, model_id, model_version) and the rest of what a hit needs.
template <std::size_t Rows>
struct RowCopies {
  struct Row {
    std::size_t text_end[6];  // where each text ends in `texts`
    std::int64_t simulated = 0;
    std::int64_t created_at = 0;
    std::uint64_t position = 0;  // in the order the query returned the rows
    float vector_score = 0.0f;   // 0 without a stored vector of the query's length
  };

  std::size_t count = 0;
  std::array<Row, Rows> rows;
  std::string texts;

  void clear() {
    count = 0;
    texts.clear();  // the capacity stays for the next rows
  }
  std::string_view text(std::size_t row, int field) const {
    const std::size_t begin = field > 0 ? rows[row].text_end[field - 1] : row > 0 ? rows[row - 1].text_end[5] : 0;
    return std::string_view(texts).substr(begin, rows[row].text_end[field] - begin);
  }
  Row& append(const std::string_view (&text)[6]) {
    Row& row = rows[count++];
    for (int i = 0; i < 6; ++i) {
      texts.append(text[i]);
      row.text_end[i] = texts.size();
    }
    return row;
  }
  template <std::size_t OtherRows>
  Row& append(const RowCopies<OtherRows>& other, std::size_t j) {
    std::string_view text[6];
    for (int i = 0; i < 6; ++i) text[i] = other.text(j, i);
    Row& row = append(text);
    const auto& from = other.rows[j];
    row.simulated = from.simulated;
    row.created_at = from.created_at;
    row.position = from.position;
    row.vector_score = from.vector_score;
    return row;
  }
};

// The stepping thread copies each row into a lane group of its own; once the group's
// vector scores are known, the rows that could still enter the best k go on, in batches,
// to the threads that finish their scores (the lexical score, the blend, the best k). Two
// batches are in flight, one being filled while the other is scored.
using LaneGroup = RowCopies<kLanes>;
constexpr std::size_t kBatchRows = kLanes;
using RowBatch = RowCopies<kBatchRows>;
constexpr std::size_t kBatchSlots = 2;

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

// A search's scoring, shared by the thread that steps through the query (the one that
// holds the store's lock) and one helper on the blocking pool. The stepping thread hands
// over batches of rows with their vector scores; whichever thread is free scores the
// oldest batch not yet taken. The stepping thread does so itself whenever it would
// otherwise wait, so a search finishes even when the pool has no thread to spare. Each row
// keeps its query position, and hits rank by score and then by position, so the best k
// are the same whoever scored what and in which order: those of a stable sort of every
// hit. Nothing here refers to the request, so a helper that outlives the search reads
// nothing of the caller's.
//
// Rows that cannot enter the best k are left out, and with them their lexical work. A
// row's score never falls as its lexical score rises (that score is multiplied by 0.25
// and added, and rounding keeps order), the lexical score is at most 1, and the k-th best
// hit only ever moves up: so a row that would not rank before the k-th best found so far
// even with a lexical score of 1 is not among the best k at the end either.
class SearchRun {
 public:
  explicit SearchRun(const EvidenceSearchRequest& request)
      : lexical_(request.query_text),
        has_query_vector_(!request.query_vector.empty()),
        rerank_(request.rerank),
        uses_lexical_(request.query_vector.empty() || request.rerank),
        k_(static_cast<std::size_t>(std::clamp<std::uint64_t>(request.top_k, 1, kMaxHits))) {
    best_.reserve(k_ + 1);
    positions_.reserve(k_ + 1);
  }

  // A row's score from its two parts, as the single-row formula has it.
  float combine(float v_score, float l) const {
    if (!has_query_vector_) return l;
    if (!rerank_) return v_score;
    const float v = v_score * 0.75f;
    const float w = l * 0.25f;
    return v + w;
  }

  // The score of the k-th best hit scored so far; none while there are fewer. Any thread;
  // a value read late is an older, lower bar, which leaves out fewer rows.
  std::optional<float> bar() const {
    const std::uint64_t bar = bar_.load(std::memory_order_acquire);
    if (bar == 0) return std::nullopt;
    return std::bit_cast<float>(static_cast<std::uint32_t>(bar));
  }

  // The batch the stepping thread fills next.
  RowBatch& filling() { return handoff_.filling(); }

  // Hands the filled batch over. When more rows may follow, makes sure the next slot is
  // free, scoring batches meanwhile, and returns true the first time, when a helper should
  // start.
  bool hand_over(Scorer& scorer, bool more_follow) {
    handoff_.publish();
    if (!more_follow) return false;
    Consumer consume{*this, scorer};
    handoff_.make_room(consume);
    return !std::exchange(helper_asked_, true);
  }

  // After the last hand-over: scores what is left, waits for the helper's batch and
  // returns the best hits.
  std::vector<EvidenceSearchHit> finish(Scorer& scorer) {
    handoff_.close();
    Consumer consume{*this, scorer};
    handoff_.drain(consume);
    std::lock_guard lock(best_mutex_);
    if (failure_) std::rethrow_exception(failure_);
    return std::move(best_);
  }

  // The scan failed or threw: batches not yet scored are dropped and the helper leaves.
  // Returns once no batch is under scoring.
  void abandon() {
    abandoned_.store(true, std::memory_order_release);
    handoff_.close();
    Scorer scorer;
    Consumer consume{*this, scorer};
    handoff_.drain(consume);
  }

  // The helper's loop on a pool thread: scores batches until the scan is done and every
  // batch is taken. Started late, it finds nothing to do and leaves.
  void help() {
    Scorer scorer;
    Consumer consume{*this, scorer};
    handoff_.serve(consume);
  }

 private:
  struct Consumer {
    SearchRun& run;
    Scorer& scorer;
    void operator()(const RowBatch& batch, std::uint64_t) { run.take(batch, scorer); }
  };

  // Rank by score, then by query position: a strict order, whatever the NaNs.
  static bool before(float score, std::uint64_t position, float other_score, std::uint64_t other_position) {
    if (ranks_before(score, other_score)) return true;
    if (ranks_before(other_score, score)) return false;
    return position < other_position;
  }

  // A failure is kept for the stepping thread and stops further scoring.
  void take(const RowBatch& batch, Scorer& scorer) noexcept {
    if (abandoned_.load(std::memory_order_acquire)) return;
    try {
      score(batch, scorer);
    } catch (...) {
      std::lock_guard lock(best_mutex_);
      if (!failure_) failure_ = std::current_exception();
      abandoned_.store(true, std::memory_order_release);
    }
  }

  void score(const RowBatch& batch, Scorer& scorer) {
    // The k-th best as it is now: another scorer may have moved it on since the stepping
    // thread looked, and rows of an older batch may precede it in position.
    bool full = false;
    float bar_score = 0.0f;
    std::uint64_t bar_position = 0;
    {
      std::lock_guard lock(best_mutex_);
      full = best_.size() == k_;
      if (full) {
        bar_score = best_.back().score;
        bar_position = positions_.back();
      }
    }
    float scores[kBatchRows];
    bool entering[kBatchRows];
    for (std::size_t row = 0; row < batch.count; ++row) {
      const auto& r = batch.rows[row];
      entering[row] = !full || before(combine(r.vector_score, 1.0f), r.position, bar_score, bar_position);
      if (!entering[row]) continue;
      const float l = uses_lexical_ ? lexical_.score(batch.text(row, 3), scorer.lowered) : 0.0f;
      scores[row] = combine(r.vector_score, l);
    }
    std::lock_guard lock(best_mutex_);
    for (std::size_t row = 0; row < batch.count; ++row)
      if (entering[row]) offer(batch, row, scores[row]);
    if (best_.size() == k_)
      bar_.store(std::uint64_t{1} << 32 | std::bit_cast<std::uint32_t>(best_.back().score), std::memory_order_release);
  }

  // Keeps the best k: an item enters when it ranks before the current last one.
  void offer(const RowBatch& batch, std::size_t row, float score) {
    const auto& r = batch.rows[row];
    if (best_.size() == k_ && !before(score, r.position, best_.back().score, positions_.back())) return;
    std::size_t at = 0;
    while (at < best_.size() && before(best_[at].score, positions_[at], score, r.position)) ++at;
    best_.insert(best_.begin() + static_cast<std::ptrdiff_t>(at),
                 EvidenceSearchHit{std::string(batch.text(row, 0)), std::string(batch.text(row, 1)),
                                   std::string(batch.text(row, 2)), std::string(batch.text(row, 3)), score,
                                   std::string(batch.text(row, 4)), std::string(batch.text(row, 5)), r.simulated != 0,
                                   r.created_at});
    positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), r.position);
    if (best_.size() > k_) {
      best_.pop_back();
      positions_.pop_back();
    }
  }

  const LexicalQuery lexical_;
  const bool has_query_vector_;
  const bool rerank_;
  const bool uses_lexical_;
  const std::size_t k_;

  BatchHandoff<RowBatch, kBatchSlots> handoff_;
  std::atomic<bool> abandoned_{false};
  bool helper_asked_ = false;  // the stepping thread's own
  // The k-th best score once there are k hits: 2^32 + its bits; 0 before. Written under
  // best_mutex_, read by the stepping thread without it.
  alignas(64) std::atomic<std::uint64_t> bar_{0};

  std::mutex best_mutex_;
  std::vector<EvidenceSearchHit> best_;   // ranked, at most k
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
    if (auto done = db.exec(kSchema); !done)
      return std::unexpected(error_text("sqlite schema init failed: ", done.error()));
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
      auto vector =
          db.execute("INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) VALUES (?1, ?2, ?3)",
                     request.id, static_cast<std::int64_t>(request.vector.size()), encode_f32_le(request.vector));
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

    // This thread steps through the rows, copies them and computes their vector scores
    // four lanes at a time; the rest of the scoring runs on a helper of the blocking pool
    // meanwhile, or here when this thread would otherwise wait (SearchRun).
    const std::span<const float> q = request.query_vector;
    VectorLanes lanes(q, self_dot(q));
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
    LaneGroup group;
    RowBatch* batch = &run->filling();
    batch->clear();
    // The group's rows that could still enter the best k go on to the batch. Every row
    // scored so far precedes them, so one that would merely tie the k-th best stays out.
    const auto pass_on = [&] {
      float v[kLanes];
      lanes.score(group.count, v);
      const std::optional<float> bar = run->bar();
      for (std::size_t j = 0; j < group.count; ++j) {
        group.rows[j].vector_score = v[j];
        if (bar && !ranks_before(run->combine(v[j], 1.0f), *bar)) continue;
        batch->append(group, j);
        if (batch->count == kBatchRows) {
          if (run->hand_over(scorer, true)) start_helper(run);
          batch = &run->filling();
          batch->clear();
        }
      }
      group.clear();
    };

    const auto decode_failed = [](const sqlite::Error& e) {
      return std::unexpected(error_text("sqlite row decode failed: ", e));
    };
    for (std::uint64_t position = 0;; ++position) {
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

      lanes.set(group.count, *blob);
      auto& row = group.append(text);
      row.simulated = *simulated;
      row.created_at = *created_at;
      row.position = position;
      if (group.count == kLanes) pass_on();
    }
    if (group.count > 0) pass_on();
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
      if (const auto* e =
              first_error(id, model_id, capability, backend, chip, ram_gb, ttft, tps, peak, quality, recorded_at))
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
