// Knowledge store timings: search at several store sizes (vector-only, text-only and
// blended, k = 5 and 50) against two references measured in the same run: the bare
// SQLite scan of the same rows with no scoring (the floor) and a brute-force numpy
// search over the same vectors. Also the ingest rate into a file store.
//
//   knowledge_bench [--sizes 1000,10000,100000] [--queries 30] [--dir /tmp/...]
//                   [--modes vector,text,blended] [--ks 5,50] [--reuse]
#include "core/stores/knowledge_store.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Heap bytes held through operator new, and the most held since the last reset: what a
// search allocates on top of what was live when it started (SQLite's own memory is not
// counted; it goes through malloc).
std::atomic<std::size_t> heap_live{0};
// Raised in counted() and set back to the live figure by run_search, so the peak minus that figure
// is the growth during one search.
std::atomic<std::size_t> heap_peak{0};

// Books a fresh block in the counters and hands it back. The size comes from malloc_usable_size,
// not from the request, because counted_free has just the pointer and must subtract the same
// figure. A null from either allocator becomes bad_alloc here.
void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the size is added again: 1000 bytes live
  // and a 24-byte block give 1024.
  const std::size_t now = heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  // A failed exchange reloads peak with what another thread stored, and the loop ends once that is
  // at least now, so a late thread cannot lower the peak.
  for (std::size_t peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

// Operator new must not return null for zero bytes, but malloc(0) may, and counted() would then
// report it as out of memory.
void* counted_alloc(std::size_t n) { return counted(std::malloc(n ? n : 1)); }

void* counted_alloc(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes at
  // alignment 64 give (100 + 63) / 64 * 64 = 128, and 0 bytes count as 1 and give 64.
  return counted(std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a));
}

void counted_free(void* p) {
  if (!p) return;
  // The size has to be read before free, while the block still belongs to the program.
  heap_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// Replacing the global operators sends plain new and delete expressions through the counters, on
// whatever thread they run. They must stay a matching set: a block that skipped counted() but
// reached counted_free would make heap_live wrap below zero.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size they are given, since the counters work with the usable size.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
// Over-aligned objects (the search's state keeps some fields on cache lines of their own).
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, a); }
// Memory from aligned_alloc is released with plain free, so the aligned deletes need no path of
// their own.
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

using Clock = std::chrono::steady_clock;
// Row width of the flat float arrays: row i starts at i * kDims in the corpus, in the query
// vectors and in the .f32 files.
constexpr std::size_t kDims = 768;

const std::vector<std::string> kWords = {
    "board",   "sticky", "note",   "roadmap", "launch",  "metric",   "customer", "design", "review",  "sprint",
    "budget",  "risk",   "vendor", "cluster", "model",   "latency",  "cache",    "index",  "vector",  "memory",
    "offline", "sync",   "canvas", "team",    "owner",   "deadline", "summary",  "draft",  "policy",  "region",
    "upload",  "export", "search", "ranking", "quality", "feedback", "support",  "ticket", "billing", "audit"};

// Text i and vector row i are the same item, so vectors holds texts.size() * kDims floats.
struct Corpus {
  std::vector<std::string> texts;
  std::vector<float> vectors;  // rows of kDims, unit length
};

// Normal coordinates divided by their length give directions spread evenly over the sphere, where
// uniform ones would crowd towards the corners of the cube. The norm is summed in double to keep
// rounding small over 768 terms.
std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDims);
  double norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= inv;
  return v;
}

// Adds whole words until the text has at least `length` bytes, so it may overshoot: at 299 of 300
// bytes, a space and "feedback" end it at 308.
std::string text_of(std::mt19937& rng, std::size_t length) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string text;
  bool first = true;
  while (text.size() < length) {
    std::string word = kWords[pick(rng)];
    // 32 is the ASCII distance from lower to upper case ('b' 98, 'B' 66); it holds because the
    // entries of kWords start with a lower-case letter.
    if (first) word[0] = static_cast<char>(word[0] - 32);
    text += (first ? "" : " ") + word;
    first = false;
  }
  return text;
}

// One generator feeds texts and vectors in turn, so the same n and seed give the same corpus.
// --reuse depends on this: the file for numpy is written from the rebuilt corpus and has to match
// the rows already stored. Changing the order of the draws breaks that match with older stores.
Corpus make_corpus(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus c;
  c.texts.reserve(n);
  // At 100,000 rows this is about 307 MB, which growth by reallocation would copy several times.
  c.vectors.reserve(n * kDims);
  for (std::size_t i = 0; i < n; ++i) {
    c.texts.push_back(text_of(rng, 300));
    auto v = unit_vector(rng);
    c.vectors.insert(c.vectors.end(), v.begin(), v.end());
  }
  return c;
}

// Used by both the timed ingest and bulk_load, so a row looks alike whichever way it came in. Item
// 100 becomes "ev-0000100" from "src-3", as 100 % 97 is 3.
hm::EvidenceIngestRequest request_for(const Corpus& c, std::size_t i) {
  hm::EvidenceIngestRequest r;
  r.id = fmt::format("ev-{:07}", i);
  r.source_id = fmt::format("src-{}", i % 97);
  r.modality = "text";
  r.content = c.texts[i];
  r.vector.assign(c.vectors.begin() + static_cast<std::ptrdiff_t>(i * kDims),
                  c.vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDims));
  return r;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p95 = 0;
};

// Sorts its own copy and picks by index without interpolating: of 30 samples, p50 is element 15
// and p95 element 28 (28.5 cut down). The clamp keeps p = 1 inside the list. Needs at least one
// sample.
Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto pick = [&](double p) { return times[std::min(times.size() - 1, std::size_t(p * double(times.size())))]; };
  return {pick(0.50), pick(0.95)};
}

template <class F>
double time_ms(F&& run) {
  const auto start = Clock::now();
  run();
  return ms_since(start);
}

// For an even count this is the upper of the two middle values, not their mean: element 15 of 30
// sorted ratios. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The same rows as the search reads, stepped through with every column fetched, no scoring.
void bare_scan(hm::LocalKnowledgeStore& store) {
  auto done = store.with_connection([](hm::sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT e.id, e.source_id, e.modality, e.content, e.model_id, e.model_version, e.simulated, e.created_at, "
        "v.vector_blob FROM evidence_items e LEFT JOIN evidence_vectors v ON e.id = v.evidence_id ORDER BY e.rowid");
    std::size_t bytes = 0;
    while (*stmt->step()) {
      // Columns 0 to 5 are text, 6 and 7 integers and 8 the blob, so these indices must follow the
      // SELECT list. The blob is read as optional because the LEFT JOIN keeps items that have no
      // vector row.
      for (int i = 0; i < 6; ++i) bytes += stmt->column_text_view(i)->size();
      bytes += static_cast<std::size_t>(*stmt->column_int64(6) + *stmt->column_int64(7));
      if (auto blob = stmt->column_optional_blob_view(8); blob && *blob) bytes += (*blob)->size();
    }
    return bytes;
  });
  // The byte total also serves as a check: zero means that the scan read nothing.
  if (!done || *done == 0) std::fprintf(stderr, "bare scan failed\n");
}

// Loads rows n0..n1 in one transaction with the statements ingest uses (the ingest rate
// itself is measured separately, one answered ingest at a time).
void bulk_load(hm::LocalKnowledgeStore& store, const Corpus& c, std::size_t n0, std::size_t n1) {
  auto done = store.with_connection([&](hm::sqlite::Database& db) {
    if (!db.exec("BEGIN")) return false;
    // Starts where the timed ingest stopped. With 1000 items and a sample of 2000, n0 and n1 are
    // both 1000 and nothing is inserted.
    for (std::size_t i = n0; i < n1; ++i) {
      const auto r = request_for(c, i);
      if (!db.execute("INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
                      "model_version, simulated, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      r.id, r.source_id, r.modality, r.content, r.model_id, r.model_version, std::int64_t{0},
                      std::int64_t{1700000000}))
        return false;
      if (!db.execute("INSERT OR REPLACE INTO evidence_vectors (evidence_id, dims, vector_blob) VALUES (?1, ?2, ?3)",
                      r.id, static_cast<std::int64_t>(kDims), hm::encode_f32_le(r.vector)))
        return false;
    }
    // Fold the WAL back into the database so the file is not held twice in the page cache.
    return db.exec("COMMIT").has_value() && db.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value();
  });
  if (!done || !*done) std::fprintf(stderr, "bulk load failed\n");
}

// Writes raw floats in the machine's byte order with no header, so a reader has to be told the row
// width. count is in floats, not in rows or bytes.
void write_f32(const std::string& path, const float* data, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
}

// Runs the script in a child process and reads one JSON object from its output. The result is
// empty if the pipe does not open, the script exits with an error or the output does not parse;
// the table then shows "n/a".
std::optional<Percentiles> numpy_search(const std::string& vectors, const std::string& queries, std::size_t k) {
  const std::string cmd =
      fmt::format("/usr/bin/python3 '{}' '{}' '{}' {} {}", HM_KNOWLEDGE_BENCH_NUMPY_SCRIPT, vectors, queries, kDims, k);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose waits for the child and gives its exit status. The output is read to its end first, so
  // the script is not cut off while still writing.
  if (::pclose(pipe) != 0) return std::nullopt;
  // The false turns off parse exceptions; bad input comes back as a discarded value instead.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return Percentiles{j["p50_ms"].get<double>(), j["p95_ms"].get<double>()};
}

// Empty text gives an empty list and a trailing comma adds nothing, but an empty part in the
// middle is kept: "a,,b" gives three parts.
std::vector<std::string> parse_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(part);
  return out;
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> out;
  for (const auto& part : parse_list(text)) out.push_back(std::stoul(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  std::size_t queries = 30;
  // The process id keeps runs apart, so --reuse finds an earlier store only when both runs are
  // given the same --dir.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("hm-knowledge-bench-{}", ::getpid());
  std::size_t ingest_sample = 2000;
  std::vector<std::string> modes = {"vector", "text", "blended"};
  std::vector<std::size_t> ks = {5, 50};
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse") {
      reuse = true;
      continue;
    }
    // The flags from here on take a value; one that stands last without a value ends the parsing.
    if (i + 1 >= argc) break;
    ++i;
    if (flag == "--sizes")
      sizes = parse_sizes(argv[i]);
    else if (flag == "--queries")
      queries = std::stoul(argv[i]);
    else if (flag == "--dir")
      dir = argv[i];
    else if (flag == "--ingest-sample")
      ingest_sample = std::stoul(argv[i]);
    else if (flag == "--modes")
      modes = parse_list(argv[i]);
    else if (flag == "--ks")
      ks = parse_sizes(argv[i]);
  }
  std::filesystem::create_directories(dir);
  std::printf("knowledge store benchmark: %zu-dimension unit vectors, ~300-character texts, %zu queries per case\n",
              kDims, queries);

  // Queries: unit vectors and two- or three-word texts.
  std::mt19937 qrng(7);
  std::vector<float> query_vectors;
  std::vector<std::string> query_texts;
  // One query more than asked, so the timed ones are 1 to `queries`.
  for (std::size_t i = 0; i < queries + 1; ++i) {
    auto v = unit_vector(qrng);
    query_vectors.insert(query_vectors.end(), v.begin(), v.end());
    std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
    std::string t = kWords[pick(qrng)] + " " + kWords[pick(qrng)];
    // Odd queries get the third word: of the 30 timed by default, 15 have two words and 15 have
    // three.
    if (i % 2) t += " " + kWords[pick(qrng)];
    query_texts.push_back(t);
  }
  const std::string queries_path = (dir / "queries.f32").string();
  write_f32(queries_path, query_vectors.data() + kDims, queries * kDims);  // the timed ones (index 0 warms)

  for (std::size_t n : sizes) {
    // The seed changes with the size (2234 for 1000 items), so a larger corpus does not begin with
    // the rows of a smaller one.
    const Corpus corpus = make_corpus(n, 1234 + static_cast<std::uint32_t>(n));
    const std::string db_path = (dir / fmt::format("knowledge-{}.sqlite", n)).string();
    // With --reuse, a store left by an earlier run with --reuse is searched as it is.
    const bool reusing = reuse && std::filesystem::exists(db_path);
    if (!reusing) {
      std::filesystem::remove(db_path);
      // SQLite keeps its log and shared-memory files beside the database; left behind, they would
      // be taken as belonging to the new file of the same name. Removing a file that does not
      // exist is no error.
      std::filesystem::remove(db_path + "-wal");
      std::filesystem::remove(db_path + "-shm");
    }
    auto opened = hm::LocalKnowledgeStore::open_file(db_path);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    // Refers into opened, which has to live until this size is done.
    auto& store = **opened;

    // Ingest rate: one answered ingest at a time, as the endpoint does it.
    const std::size_t sampled = reusing ? 0 : std::min(n, ingest_sample);
    const auto ingest_start = Clock::now();
    // The clock also covers building each request, which copies one text and one vector.
    for (std::size_t i = 0; i < sampled; ++i)
      if (!store.ingest(request_for(corpus, i))) return 1;
    const double ingest_ms = ms_since(ingest_start);
    if (!reusing) bulk_load(store, corpus, sampled, n);

    std::printf("\n== %zu items (%s, %.0f MB) ==\n", n, db_path.c_str(),
                double(std::filesystem::file_size(db_path) +
                       (std::filesystem::exists(db_path + "-wal") ? std::filesystem::file_size(db_path + "-wal") : 0)) /
                    1e6);
    if (sampled > 0)
      std::printf("ingest into the file store: %.0f items/s (%zu items, %.2f ms each)\n",
                  double(sampled) / (ingest_ms / 1000.0), sampled, ingest_ms / double(sampled));

    const std::string vectors_path = (dir / fmt::format("vectors-{}.f32", n)).string();
    write_f32(vectors_path, corpus.vectors.data(), n * kDims);

    // Each query runs the bare scan and the three modes back to back, so a busy machine
    // slows all four alike; the ratio is the median of the per-query ratios.
    std::printf("%-8s %3s %10s %10s %10s %10s %12s %12s %10s\n", "mode", "k", "p50 ms", "p95 ms", "scan p50",
                "numpy p50", "vs scan", "vs numpy", "heap KiB");
    for (std::size_t k : ks) {
      // numpy runs once per k, ahead of the timed loop, so "vs numpy" divides two p50 figures,
      // while "vs scan" is a median of paired ratios.
      const auto numpy = numpy_search(vectors_path, queries_path, k);
      // Runs query i in one mode and returns the peak heap growth in bytes. "vector" sets just the
      // vector, "text" just the words, and another mode sets both; "blended" also asks for the
      // rerank.
      const auto run_search = [&](const std::string& mode, std::size_t i) {
        hm::EvidenceSearchRequest r;
        r.top_k = k;
        if (mode != "text")
          r.query_vector.assign(query_vectors.begin() + static_cast<std::ptrdiff_t>(i * kDims),
                                query_vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDims));
        if (mode != "vector") r.query_text = query_texts[i];
        r.rerank = mode == "blended";
        // Taken after the request is built, so the query's own vector and text are not counted.
        // Without the reset, a higher peak from an earlier search would hide this one. The
        // counters are global, so what other threads allocate meanwhile counts too.
        const std::size_t live_before = heap_live.load();
        heap_peak.store(live_before);
        auto hits = store.search(r);
        // A store smaller than k can return no more than n hits, hence the minimum. A failure is
        // reported, but its time still enters the figures.
        if (!hits || hits->size() != std::min(n, k)) std::fprintf(stderr, "search failed\n");
        return heap_peak.load() - live_before;
      };
      // Warm the page cache and the statement path (query 0 is not timed).
      bare_scan(store);
      for (const auto& mode : modes) run_search(mode, 0);
      std::vector<double> scan_times;
      std::vector<std::vector<double>> times(modes.size()), ratios(modes.size());
      std::vector<std::size_t> heap(modes.size(), 0);
      for (std::size_t i = 1; i <= queries; ++i) {
        const double scan = time_ms([&] { bare_scan(store); });
        scan_times.push_back(scan);
        for (std::size_t m = 0; m < modes.size(); ++m) {
          std::size_t peak = 0;
          const double t = time_ms([&] { peak = run_search(modes[m], i); });
          // Keeps the worst query's growth, not a typical one.
          heap[m] = std::max(heap[m], peak);
          times[m].push_back(t);
          ratios[m].push_back(t / scan);
        }
      }
      const Percentiles bare = percentiles(scan_times);
      for (std::size_t m = 0; m < modes.size(); ++m) {
        const Percentiles p = percentiles(times[m]);
        // The strings made by fmt::format live until the end of the whole printf call, so their
        // c_str() pointers stay valid for it.
        std::printf("%-8s %3zu %10.2f %10.2f %10.2f %10s %11.2fx %12s %10.1f\n", modes[m].c_str(), k, p.p50, p.p95,
                    bare.p50, numpy ? fmt::format("{:.2f}", numpy->p50).c_str() : "n/a", median(ratios[m]),
                    numpy ? fmt::format("{:.2f}x", p.p50 / numpy->p50).c_str() : "n/a", double(heap[m]) / 1024.0);
      }
      std::printf("bare scan, k = %zu round: p50 %.2f ms, p95 %.2f ms\n", k, bare.p50, bare.p95);
    }
    // Goes even with --reuse, since the next run writes it again from the rebuilt corpus.
    std::filesystem::remove(vectors_path);
  }
  // The stores were closed at the end of their rounds, so no database is open here. This removes
  // the whole directory, also one named with --dir.
  if (!reuse) std::filesystem::remove_all(dir);
  return 0;
}
