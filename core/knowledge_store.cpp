#include "core/knowledge_store.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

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

constexpr std::size_t kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The stored vectors of up to kLanes rows, interleaved: component i of lane j at
// i * kLanes + j, so one step of the loop below advances every lane.
class VectorBatch {
 public:
  explicit VectorBatch(std::size_t dims) : dims_(dims), data_(dims * kLanes, 0.0f) {}

  void load(std::size_t lane, const std::byte* blob) {
    for (std::size_t i = 0; i < dims_; ++i) data_[i * kLanes + lane] = load_f32_le(blob + i * 4);
  }
  void clear(std::size_t lane) {
    for (std::size_t i = 0; i < dims_; ++i) data_[i * kLanes + lane] = 0.0f;
  }

  // Each lane takes exactly the steps of cosine_with: the products rounded to 32 bits,
  // added in index order, no fusing; lanes never mix.
  void cosines(std::span<const float> q, float qq, float out[kLanes]) const {
    Lanes dot = {};
    Lanes ss = {};
    for (std::size_t i = 0; i < dims_; ++i) {
      Lanes s;
      std::memcpy(&s, data_.data() + i * kLanes, sizeof s);
      dot = dot + q[i] * s;  // q[i] broadcast to every lane
      ss = ss + s * s;
    }
    const float q_norm = std::sqrt(qq);
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float denom = q_norm * std::sqrt(ss[j]);
      out[j] = denom <= FLT_EPSILON ? 0.0f : dot[j] / denom;
    }
  }

 private:
  std::size_t dims_;
  std::vector<float> data_;
};

// One row of the search waiting for its group's vector scores.
struct PendingRow {
  std::string text[6];  // id, source_id, modality, content, model_id, model_version
  std::int64_t simulated = 0;
  std::int64_t created_at = 0;
  bool has_vector = false;
  float lexical = 0.0f;
};

// Hits ranked larger score first; NaN scores rank below every number (and equal among
// themselves), so the order is a strict weak order and the sort always completes.
bool ranks_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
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
    auto item = db.execute(
        "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, model_version, "
        "simulated, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        request.id, request.source_id, request.modality, request.content, request.model_id, request.model_version,
        std::int64_t{request.simulated ? 1 : 0}, created_at);
    if (!item) return std::unexpected(error_text("sqlite insert evidence failed: ", item.error()));
    if (!request.vector.empty()) {
      auto vector = db.execute(
          "INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) VALUES (?1, ?2, ?3)", request.id,
          static_cast<std::int64_t>(request.vector.size()), encode_f32_le(request.vector));
      if (!vector) return std::unexpected(error_text("sqlite insert vector failed: ", vector.error()));
    }
    return created_at;
  });
}

LocalKnowledgeStore::Result<std::vector<EvidenceSearchHit>> LocalKnowledgeStore::search(
    const EvidenceSearchRequest& request) {
  return locked<std::vector<EvidenceSearchHit>>([&](sqlite::Database& db) -> Result<std::vector<EvidenceSearchHit>> {
    auto stmt = db.prepare(kSearchQuery);
    if (!stmt) return std::unexpected(error_text("sqlite prepare search failed: ", stmt.error()));

    const std::span<const float> q(request.query_vector);
    const float qq = self_dot(q);
    const LexicalQuery lexical(request.query_text);
    const std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(request.top_k, 1, kMaxHits));

    // Only the best k are kept while scanning: an item enters when it ranks strictly
    // before the current last one, so among equal scores the earlier row stays — the
    // same list a stable sort of every hit followed by a cut to k would give.
    std::vector<EvidenceSearchHit> best;
    best.reserve(k + 1);
    const auto offer = [&](const auto& text, std::int64_t simulated, std::int64_t created_at, float score) {
      if (best.size() == k && !ranks_before(score, best.back().score)) return;
      EvidenceSearchHit hit{std::string(text[0]), std::string(text[1]), std::string(text[2]),
                            std::string(text[3]), score,                 std::string(text[4]),
                            std::string(text[5]), simulated != 0,        created_at};
      // After every hit that ranks before or equal to it (upper bound): stable.
      auto at = std::upper_bound(best.begin(), best.end(), score,
                                 [](float s, const EvidenceSearchHit& h) { return ranks_before(s, h.score); });
      best.insert(at, std::move(hit));
      if (best.size() > k) best.pop_back();
    };

    // Rows are scored in groups of kLanes so the vector scores of a group run side by
    // side (one lane per row, each lane the same 32-bit steps as the single-row form).
    const bool uses_lexical = q.empty() || request.rerank;
    std::array<PendingRow, kLanes> pending;
    std::size_t pending_count = 0;
    VectorBatch batch(q.size());
    std::string scratch;
    const auto flush = [&] {
      if (pending_count == 0) return;
      float vector_scores[kLanes] = {};
      batch.cosines(q, qq, vector_scores);
      for (std::size_t j = 0; j < pending_count; ++j) {
        const PendingRow& row = pending[j];
        const float v_score = row.has_vector ? vector_scores[j] : 0.0f;
        float score = v_score;
        if (request.rerank) {
          const float v = v_score * 0.75f;
          const float l = row.lexical * 0.25f;
          score = v + l;
        }
        offer(row.text, row.simulated, row.created_at, score);
      }
      pending_count = 0;
    };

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

      // The lexical score only matters when the final score uses it.
      const float lexical_score = uses_lexical ? lexical.score(text[3], scratch) : 0.0f;
      if (q.empty()) {
        // Text only: nothing to wait for, and the texts are copied only for a hit.
        offer(text, *simulated, *created_at, lexical_score);
        continue;
      }
      PendingRow& row = pending[pending_count];
      for (int i = 0; i < 6; ++i) row.text[i].assign(text[i]);
      row.simulated = *simulated;
      row.created_at = *created_at;
      row.lexical = lexical_score;
      row.has_vector = *blob && (*blob)->size() / 4 == q.size();
      if (row.has_vector) batch.load(pending_count, (*blob)->data());
      else batch.clear(pending_count);
      if (++pending_count == kLanes) flush();
    }
    flush();
    return best;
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
