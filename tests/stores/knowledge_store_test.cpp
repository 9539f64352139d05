/*
 * Checks a SQLite-backed knowledge store from the outside: its scoring functions, the ways it
 * opens, ingest and search, benchmark records, statistics and failure messages. Small helpers
 * build a store, a request and a result list, so that a test reads as rows going in and ranked ids
 * and scores coming out. Scores are mostly compared as bit patterns, and larger result lists are
 * checked against a slow reference that scores each row alone and sorts stably. Tests reach under
 * the public calls through with_connection, which lends them the store's own database connection
 * to plant odd rows, drop tables, hold locks or throw. Insertion order matters throughout, because
 * it decides the order of equal scores.
 */
#include "core/stores/knowledge_store.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <thread>

namespace {

using hm::BenchmarkRecordRequest;
using hm::EvidenceIngestRequest;
using hm::EvidenceSearchHit;
using hm::EvidenceSearchRequest;
using hm::LocalKnowledgeStore;
using hm::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests take a fresh store from here and count on it being empty, since many of them compare exact
// row counts and ids.
std::shared_ptr<LocalKnowledgeStore> memory_store() {
  auto store = LocalKnowledgeStore::open_in_memory();
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return *store;
}

// An empty vector means the item is stored without one. The source id is derived from the id, so
// "i0" gives "src-i0", and fields not set here keep the request's defaults, which
// EmptyStoreAndNoQuery checks.
EvidenceIngestRequest item(std::string id, std::string content, std::vector<float> vector = {}) {
  EvidenceIngestRequest r;
  r.id = std::move(id);
  r.source_id = "src-" + r.id;
  r.modality = "note";
  r.content = std::move(content);
  r.vector = std::move(vector);
  return r;
}

// A failed ASSERT returns from this helper only, which is why it must return void; the calling
// test is marked as failed but runs on.
void ingest(LocalKnowledgeStore& store, const EvidenceIngestRequest& r) {
  auto done = store.ingest(r);
  ASSERT_TRUE(done) << done.error();
}

std::vector<EvidenceSearchHit> search(LocalKnowledgeStore& store, EvidenceSearchRequest r) {
  auto hits = store.search(r);
  EXPECT_TRUE(hits) << (hits ? "" : hits.error());
  return hits ? *hits : std::vector<EvidenceSearchHit>{};
}

std::vector<std::string> ids(const std::vector<EvidenceSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f differ here, and a
// result that is off in the last bit fails.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// --- scoring ---------------------------------------------------------------------------

TEST(KnowledgeScoring, LexicalOverlap) {
  struct Case {
    const char* query;
    const char* content;
    float expected;
  };
  // The score is the share of query tokens found in the content as substrings. For "a a b" against
  // "a", two of the three tokens are found, which gives 2/3.
  const std::vector<Case> cases = {
      {"  Cat  ", "Concatenate", 1.0f},             // trimmed, lower-cased, substring
      {"red fox", "a RED dog", 0.5f},               // one of two tokens
      {"a a b", "a", 2.0f / 3.0f},                  // repeated tokens count twice
      {"red fox", "the red fox jumps", 1.0f},       // whole query as substring
      {"fox red", "the red fox", 1.0f},             // every token, in any order
      {"", "anything", 0.0f},                       // blank query
      {" \t\n ", "anything", 0.0f},                 // white space only
      {"\u2003cat\u00a0dog\u3000", "a dog", 0.5f},  // Unicode white space trims and splits
      {"ÉCOLE", "une école", 1.0f},                 // non-ASCII lower-casing
      {"ΟΔΟΣ", "η οδος", 1.0f},                     // final sigma in context
      {"İ", "i\u0307stanbul", 1.0f},                // a mapping that changes the length
      {"straße", "STRASSE", 0.0f},                  // lower-casing does not fold ß
      {"zzz", "", 0.0f},                            // empty content
  };
  // The expected values are float constants, so 2.0f / 3.0f has to come out as the same rounded
  // 32-bit quotient.
  for (const auto& c : cases)
    EXPECT_EQ(bits(hm::lexical_overlap_score(c.query, c.content)), bits(c.expected))
        << c.query << " / " << c.content << " gave " << hm::lexical_overlap_score(c.query, c.content);
}

TEST(KnowledgeScoring, CosineInThirtyTwoBits) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> q, s;
    float expected;  // NaN: expect NaN
  };
  // For {3, 4} with itself the dot product is 25 and the norms are 5 and 5, so the score is 25 /
  // 25 = 1. For {1, 0} and {-2, 0} it is -2 / (1 * 2) = -1. Inputs without a usable norm or with
  // unequal lengths score a plain 0 and not NaN.
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{3, 4}, {3, 4}, 1.0f},
      {{1, 0}, {-2, 0}, -1.0f},
      {{0, 0}, {1, 1}, 0.0f},             // all-zero query: no norm
      {{1, 2, 3}, {1, 2, 3, 4}, 0.0f},    // lengths differ
      {{}, {}, 0.0f},                     // empty
      {{1e-30f, 0}, {1e-30f, 0}, 0.0f},   // norms' product below the f32 epsilon
      {{inf, 0}, {1, 0}, std::nanf("")},  // inf / inf
  };
  for (const auto& c : cases) {
    // NaN has many bit patterns, so that case is tested with isnan, while the other cases must
    // match to the bit.
    const float got = hm::cosine_score(c.q, c.s);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(bits(got), bits(c.expected)) << got;
  }
  // A value that needs every step in 32 bits: 0.6 * 0.6 + 0.8 * 0.8 rounds to 1 only in
  // f32; the double computation would give 0.6 exactly.
  const float got = hm::cosine_score(std::vector<float>{1, 0}, std::vector<float>{0.6f, 0.8f});
  // The query has norm 1, so the dot product is 0.6f and the stored vector's norm is what brings
  // in rounding. The sum is kept in a float so that the expected value goes through the same
  // 32-bit steps.
  const float ss = 0.6f * 0.6f + 0.8f * 0.8f;
  EXPECT_EQ(bits(got), bits(0.6f / (1.0f * std::sqrt(ss))));
}

TEST(KnowledgeScoring, BlobFormatIsLittleEndianF32) {
  const std::vector<float> values = {1.0f, -2.5f, 0.1f};
  const auto blob = hm::encode_f32_le(values);
  // Three floats of four bytes each. The assertion stops the test before the fixed indexes below
  // could read past a shorter blob.
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob[0], std::byte{0x00});
  EXPECT_EQ(blob[3], std::byte{0x3f});  // 1.0f = 0x3f800000, low byte first
  EXPECT_EQ(blob[2], std::byte{0x80});
  auto with_tail = blob;
  with_tail.push_back(std::byte{0xAA});
  with_tail.push_back(std::byte{0xBB});
  // Fourteen bytes hold three whole floats and two bytes left over, so both blobs must decode to
  // the same three values.
  for (const auto& b : {blob, with_tail}) EXPECT_EQ(hm::decode_f32_le(b), values);  // trailing bytes ignored
}

// --- opening ---------------------------------------------------------------------------

TEST(KnowledgeOpen, PathForms) {
  TempDir dir("hm-knowledge-open");
  struct Case {
    std::string configured;
    std::string mode;
    std::string file_created;  // "" for none
  };
  // The directories a, b and c do not exist yet, so this case passes only if opening creates the
  // missing parents.
  const std::string nested = dir.file("a/b/c/knowledge.sqlite");
  const std::vector<Case> cases = {
      {":memory:", "memory", ""},
      {":memory:/", "memory", ""},
      {":memory://./", "memory", ""},
      {"./:memory:", "file", dir.file(":memory:")},  // relative to the current directory
      {"knowledge.sqlite", "file", dir.file("knowledge.sqlite")},
      {nested, "file", nested},
  };
  // The relative paths in the cases must land inside the temporary directory. The working
  // directory belongs to the whole process, so it is put back after the loop for whatever runs
  // next.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    // The default path given here lies in a directory that does not exist, and the checks below
    // would not match it; they pass only if the configured path wins.
    auto store = LocalKnowledgeStore::open_configured(c.configured, "/nonexistent/default.sqlite");
    ASSERT_TRUE(store) << c.configured << ": " << store.error();
    EXPECT_EQ((*store)->storage_mode(), c.mode) << c.configured;
    if (c.mode == "memory") {
      EXPECT_FALSE((*store)->db_path().has_value());
    } else {
      // The path is reported as it was configured and not made absolute: "./:memory:" comes back
      // unchanged although the file lies in the temporary directory.
      EXPECT_EQ((*store)->db_path(), c.configured);
      EXPECT_TRUE(std::filesystem::is_regular_file(c.file_created)) << c.file_created;
      auto stats = (*store)->stats();
      ASSERT_TRUE(stats);
      EXPECT_EQ(stats->db_path, c.configured);
    }
  }
  std::filesystem::current_path(cwd);

  // Without a configured path the default is used.
  auto fallback = LocalKnowledgeStore::open_configured(std::nullopt, dir.file("d/default.sqlite"));
  // The default's parent directory "d" is missing too, so the fallback path gets the same
  // directory creation as a configured one.
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)->db_path(), dir.file("d/default.sqlite"));
}

TEST(KnowledgeOpen, FailuresNameTheirStep) {
  TempDir dir("hm-knowledge-fail");
  std::ofstream(dir.file("plain")) << "x";
  std::filesystem::create_directory(dir.file("adir"));
  // SQLite does not read a file's header when it opens it, so 4096 bytes of text pass the open
  // step and are refused by the first statement, which belongs to the schema step.
  std::ofstream(dir.file("notdb.sqlite")) << std::string(4096, 'z');
  struct Case {
    std::string path;
    std::string prefix;
  };
  // The cases walk through the three steps of opening in order: creating the directory, opening
  // the file and setting up the schema. The path with a zero byte needs its length of 15 spelled
  // out, because a plain C string would end after "nul".
  const std::vector<Case> cases = {
      // The parent is a regular file: the message names the directory, not the file.
      {dir.file("plain/knowledge.sqlite"), "create db dir failed for " + dir.file("plain") + ": "},
      {dir.file("plain/deeper/knowledge.sqlite"), "create db dir failed for " + dir.file("plain/deeper") + ": "},
      {dir.file("adir"), "sqlite file open failed for " + dir.file("adir") + ": "},
      {std::string("nul\0byte.sqlite", 15), "sqlite file open failed for nul"},
      {dir.file("notdb.sqlite"), "sqlite schema init failed: file is not a database"},
  };
  // The prefix alone is compared, since the rest of a message can hold text from the operating
  // system.
  for (const auto& c : cases) {
    auto store = LocalKnowledgeStore::open_configured(c.path, "unused");
    ASSERT_FALSE(store) << c.path;
    EXPECT_THAT(store.error(), StartsWith(c.prefix));
  }
}

TEST(KnowledgeOpen, ReopeningAFileKeepsEveryRow) {
  TempDir dir("hm-knowledge-reopen");
  const auto path = dir.file("k.sqlite");
  // Declared outside the block below, so that the results outlive the first store. That store is
  // released at the end of the block, before the file is opened again.
  std::vector<EvidenceSearchHit> before;
  {
    auto store = *LocalKnowledgeStore::open_file(path);
    for (int i = 0; i < 20; ++i)
      ingest(*store, item("id" + std::to_string(i), "text " + std::to_string(i), {1, float(i)}));
    BenchmarkRecordRequest run{"m", "chat", "ollama", "M2", 16, 250, 30.5, 1024, std::nullopt};
    ASSERT_TRUE(store->record_benchmark(run));
    // A limit of 50 is more than the 20 rows, so the comparison after reopening covers the whole
    // list, and the blended query depends on both the stored text and the stored vectors.
    before = search(*store, {"text", {1, 3}, 50, true});
  }
  // The second round shows that opening an existing file, with its schema setup, neither adds nor
  // loses rows.
  for (int round = 0; round < 2; ++round) {
    auto store = *LocalKnowledgeStore::open_file(path);
    auto stats = store->stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->evidence_count, 20);
    EXPECT_EQ(stats->vector_count, 20);
    EXPECT_EQ(stats->benchmark_count, 1);
    const auto after = search(*store, {"text", {1, 3}, 50, true});
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(bits(after[i].score), bits(before[i].score));
      EXPECT_EQ(after[i].created_at, before[i].created_at);
    }
    // Asks SQLite itself for the journal mode, since the store's own calls used here do not report
    // it.
    auto mode = store->with_connection([](hm::sqlite::Database& db) {
      auto s = db.prepare("PRAGMA journal_mode");
      EXPECT_TRUE(*s->step());
      return *s->column_text(0);
    });
    EXPECT_EQ(*mode, "wal");
  }
}

// Whether a thread of this process is asleep in a sleep call (SQLite's busy handler waits
// in one): the system call it is blocked in, from /proc.
bool asleep_in_nanosleep(pid_t thread) {
  // Zero means that the writer thread has not yet published its id.
  if (thread == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  // The kernel writes the system call's number first when a thread is blocked in one. For a
  // running thread the file holds a word instead, the read fails, and the function returns false.
  long number = -1;
  in >> number;
  // Both numbers are accepted because a C library may carry out a sleep through either system
  // call.
  return in && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

TEST(KnowledgeOpen, TwoStoresOnOneFileShareDataAndWaitForLocks) {
  TempDir dir("hm-knowledge-two");
  const auto path = dir.file("k.sqlite");
  auto a = *LocalKnowledgeStore::open_file(path);
  auto b = *LocalKnowledgeStore::open_file(path);
  ingest(*a, item("from-a", "alpha"));
  ingest(*b, item("from-b", "beta"));
  // An empty request scores each row 0, so the rows come back in insertion order, here the order
  // in which the two stores wrote them.
  EXPECT_EQ(ids(search(*a, {})), (std::vector<std::string>{"from-a", "from-b"}));
  EXPECT_EQ(ids(search(*b, {})), (std::vector<std::string>{"from-a", "from-b"}));

  // a holds the write lock; b's ingest waits for it instead of failing at once.
  ASSERT_TRUE(*a->with_connection([](hm::sqlite::Database& db) { return db.exec("BEGIN IMMEDIATE").has_value(); }));
  // Set by the writer thread and polled by the test thread, hence atomic. The id has to come from
  // inside the new thread, because /proc lists threads by kernel id.
  std::atomic<pid_t> writer_thread{0};
  std::atomic<bool> finished{false};
  // Not atomic itself: the writer fills it before it sets finished, and the test reads it only
  // once finished is true or the thread has been joined. The starting text shows up if the ingest
  // never ran.
  LocalKnowledgeStore::Result<std::int64_t> waited = std::unexpected(std::string("not run"));
  std::thread writer([&] {
    writer_thread = ::gettid();
    waited = b->ingest(item("waited", "gamma"));
    finished = true;
  });
  // The ingest has met the lock once it sleeps in SQLite's busy handler; one that did not
  // wait would be answered instead.
  EXPECT_TRUE(hm::test::eventually([&] { return finished || asleep_in_nanosleep(writer_thread); }));
  EXPECT_FALSE(finished) << "the second writer did not wait for the lock: " << (waited ? "" : waited.error());
  // The commit has to come before the join. The other way round, the test would wait for a writer
  // that is itself waiting for this lock.
  EXPECT_TRUE(*a->with_connection([](hm::sqlite::Database& db) { return db.exec("COMMIT").has_value(); }));
  writer.join();
  EXPECT_TRUE(waited) << waited.error();
  // Store a counts the row that b wrote after the wait, so the delayed ingest really reached the
  // shared file.
  EXPECT_EQ(a->stats()->evidence_count, 3);
}

// --- ingest and search -------------------------------------------------------------------

TEST(KnowledgeSearch, EmptyStoreAndNoQuery) {
  auto store = memory_store();
  EXPECT_TRUE(search(*store, {}).empty());
  for (int i = 0; i < 7; ++i) ingest(*store, item("i" + std::to_string(i), "c"));
  // Seven rows are stored and five come back, which pins the default limit. Without text or a
  // vector they tie at 0 and keep their insertion order.
  const auto hits = search(*store, {});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"i0", "i1", "i2", "i3", "i4"}));
  for (const auto& h : hits) EXPECT_EQ(bits(h.score), bits(0.0f));
  // The record's defaults are stored.
  EXPECT_EQ(hits[0].model_id, "qwen3-embedding:0.6b");
  EXPECT_EQ(hits[0].model_version, "q8_0");
  EXPECT_FALSE(hits[0].simulated);
  EXPECT_EQ(hits[0].source_id, "src-i0");
  EXPECT_EQ(hits[0].modality, "note");
}

TEST(KnowledgeSearch, TopKIsClamped) {
  auto store = memory_store();
  // Sixty rows are more than the cap of 50, so a result of 50 shows the cap and not a lack of
  // rows.
  for (int i = 0; i < 60; ++i) ingest(*store, item("i" + std::to_string(i), "c"));
  // The limit is held to the range 1 to 50: 0 becomes 1, and 51 or the largest 64-bit value
  // becomes 50.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 1}, {1, 1}, {3, 3}, {50, 50}, {51, 50}, {1000, 50}, {std::numeric_limits<std::uint64_t>::max(), 50}};
  for (const auto& [top_k, expected] : cases) {
    EvidenceSearchRequest r;
    r.top_k = top_k;
    EXPECT_EQ(search(*store, r).size(), expected) << top_k;
  }
}

TEST(KnowledgeSearch, ScoresAndBlend) {
  auto store = memory_store();
  ingest(*store, item("same", "red apple", {1, 0}));
  ingest(*store, item("orth", "red fox", {0, 1}));
  ingest(*store, item("novec", "red fox"));
  ingest(*store, item("three", "nothing", {1, 0, 0}));
  struct Case {
    const char* what;
    EvidenceSearchRequest request;
    std::vector<std::pair<std::string, float>> expected;  // in rank order
  };
  // With reranking the score is 0.75 * cosine + 0.25 * lexical. For "same" the cosine is 1 and one
  // of the two words matches, so it gets 0.75 + 0.5 * 0.25 = 0.875. "orth" has cosine 0 and both
  // words, so it gets 0.25 and ties with "novec", which has no vector; the earlier row goes first.
  const std::vector<Case> cases = {
      {"blend",
       {"red fox", {1, 0}, 10, true},
       {{"same", 0.75f + 0.5f * 0.25f}, {"orth", 0.25f}, {"novec", 0.25f}, {"three", 0.0f}}},
      {"vector only: text ignored",
       {"red fox", {1, 0}, 10, false},
       {{"same", 1.0f}, {"orth", 0.0f}, {"novec", 0.0f}, {"three", 0.0f}}},
      {"text only", {"fox", {}, 10, false}, {{"orth", 1.0f}, {"novec", 1.0f}, {"same", 0.0f}, {"three", 0.0f}}},
      {"dimension mismatch scores 0.25 L",
       {"red", {1, 0, 0, 0}, 10, true},
       {{"same", 0.25f}, {"orth", 0.25f}, {"novec", 0.25f}, {"three", 0.0f}}},
      {"all-zero query vector",
       {"", {0, 0}, 10, true},
       {{"same", 0.0f}, {"orth", 0.0f}, {"novec", 0.0f}, {"three", 0.0f}}},
  };
  for (const auto& c : cases) {
    const auto hits = search(*store, c.request);
    ASSERT_EQ(hits.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, c.expected[i].first) << c.what << " #" << i;
      EXPECT_EQ(bits(hits[i].score), bits(c.expected[i].second)) << c.what << " #" << i << " " << hits[i].score;
    }
  }
}

TEST(KnowledgeSearch, ScoresMatchTheSingleRowFormulaToTheBit) {
  // Rows are scored in groups; every score must still be the plain 32-bit formula's.
  auto store = memory_store();
  // A fixed seed makes a failing row come up again on the next run.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::map<std::string, std::vector<float>> stored;
  for (int i = 0; i < 45; ++i) {  // not a whole number of groups
    std::vector<float> v(13);
    // Each fifth row is scaled down to about a thousandth, so rows of very different size lie side
    // by side and a mix-up of norms between them would show in the scores.
    for (auto& x : v) x = normal(rng) * (i % 5 == 0 ? 1e-3f : 3.0f);
    const std::string id = "v" + std::to_string(i);
    // Shortened before it is recorded in the map, so that the reference sees the same 12
    // components as the store. This hits rows 3, 10, 17, 24, 31 and 38.
    if (i % 7 == 3) v.resize(12);  // a length that does not match: scores 0
    stored[id] = v;
    ingest(*store, item(id, i % 2 ? "alpha beta" : "gamma", v));
  }
  std::vector<float> q(13);
  for (auto& x : q) x = normal(rng);
  for (bool rerank : {false, true}) {
    // The limit of 50 is above the 45 rows, so each stored row is returned and checked. "beta
    // delta" finds one of its two tokens in "alpha beta" and none in "gamma", giving lexical
    // scores of 0.5 and 0.
    const auto hits = search(*store, {"beta delta", q, 50, rerank});
    ASSERT_EQ(hits.size(), 45u);
    for (const auto& h : hits) {
      const float v = hm::cosine_score(q, stored[h.id]);
      const float l = hm::lexical_overlap_score("beta delta", h.content);
      // The products and the sum are written in the order the scores must follow; another order of
      // float operations could change the last bit.
      const float expected = rerank ? v * 0.75f + l * 0.25f : v;
      EXPECT_EQ(bits(h.score), bits(expected)) << h.id << " " << h.score << " vs " << expected;
    }
    // This check relies on there being no NaN among the scores, as a comparison with NaN is false.
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  }
}

TEST(KnowledgeSearch, OrderIsStableDescendingAndNaNGoesLast) {
  auto store = memory_store();
  const float inf = std::numeric_limits<float>::infinity();
  // Scores against the query {1, 0}: 0.6 (b, d tie), 1.0 (c), NaN (n1, n2), 0 (z).
  ingest(*store, item("n1", "x", {inf, 0}));
  ingest(*store, item("b", "x", {0.6f, 0.8f}));
  ingest(*store, item("z", "x", {0, 1}));
  ingest(*store, item("c", "x", {2, 0}));
  ingest(*store, item("n2", "x", {inf, 1}));
  ingest(*store, item("d", "x", {0.6f, 0.8f}));
  // An infinite component makes both the dot product and the norm infinite, and inf / inf is NaN.
  // NaN must sort behind even the 0 of "z", and the two NaN rows keep their insertion order like
  // other ties.
  const auto hits = search(*store, {"", {1, 0}, 50, false});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"c", "b", "d", "z", "n1", "n2"}));
  EXPECT_TRUE(std::isnan(hits[4].score));
  // Cut to k inside the tie keeps the earlier row.
  EXPECT_EQ(ids(search(*store, {"", {1, 0}, 2, false})), (std::vector<std::string>{"c", "b"}));
}

TEST(KnowledgeSearch, ReingestReplacesTheItemAndItsVector) {
  auto store = memory_store();
  ingest(*store, item("a", "first", {1, 0}));
  ingest(*store, item("b", "second", {1, 0}));
  // Returns the pure cosine of one item against {1, 0}. The -1 for a missing id cannot be mixed up
  // with a real score here, since the vectors used give 0 or 1.
  const auto vector_score = [&](const std::string& id) {
    for (const auto& h : search(*store, {"", {1, 0}, 50, false}))
      if (h.id == id) return h.score;
    return -1.0f;
  };
  EXPECT_EQ(vector_score("a"), 1.0f);

  // Without a vector the old one is gone; the item moves behind b in ties.
  auto replaced = item("a", "first again");
  replaced.simulated = true;
  replaced.model_id = "other-model";
  ingest(*store, replaced);
  EXPECT_EQ(vector_score("a"), 0.0f);
  // The one vector left is b's. A count of 2 would mean that the old vector of "a" had outlived
  // its replacement.
  EXPECT_EQ(store->stats()->vector_count, 1);
  EXPECT_EQ(store->stats()->evidence_count, 2);
  const auto plain = search(*store, {});
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(plain[1].content, "first again");
  EXPECT_TRUE(plain[1].simulated);
  EXPECT_EQ(plain[1].model_id, "other-model");

  // With a vector again, the new one is stored.
  ingest(*store, item("a", "first", {0, 1}));
  EXPECT_EQ(vector_score("a"), 0.0f);
  // The score of 0 above would also fit an item without a vector. Asking for {0, 1} settles it:
  // only the newly stored vector scores 1 there.
  EXPECT_EQ(bits(search(*store, {"", {0, 1}, 1, false})[0].score), bits(1.0f));
  EXPECT_EQ(store->stats()->vector_count, 2);
}

TEST(KnowledgeSearch, OddStoredRows) {
  auto store = memory_store();
  ingest(*store, item("a", "x"));
  // A blob with trailing bytes is read without them; an empty blob has no components.
  ASSERT_TRUE(*store->with_connection([](hm::sqlite::Database& db) {
    // Written by direct SQL because ingest encodes whole floats only. The blob is 9 bytes long:
    // two floats and one extra byte.
    auto blob = hm::encode_f32_le(std::vector<float>{1, 0});
    blob.push_back(std::byte{1});
    return db.execute("INSERT INTO evidence_vectors VALUES ('a', 2, ?1)", blob).has_value();
  }));
  EXPECT_EQ(search(*store, {"", {1, 0}, 5, false})[0].score, 1.0f);

  // A row of the wrong type fails the whole search.
  ASSERT_TRUE(*store->with_connection([](hm::sqlite::Database& db) {
    // The fourth value, index 3, is the content column. SQLite does not convert a BLOB to text on
    // insert, so the wrong type stays in the row until a search reads it.
    return db.execute("INSERT INTO evidence_items VALUES ('bad', 's', 'm', x'00', 'mi', 'mv', 0, 1)").has_value();
  }));
  auto failed = store->search({});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("sqlite row decode failed: invalid column type BLOB at index: 3"));
}

TEST(KnowledgeSearch, IngestStoresTheRequestAsGiven) {
  auto store = memory_store();
  // Empty id, source id and content are accepted as they are, and nothing is filled in for them.
  auto r = item("", "");
  r.source_id = "";
  auto created = store->ingest(r);
  ASSERT_TRUE(created);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read after the ingest, so the stored time cannot be later than now. The window of
  // 60 seconds leaves room for a slow run.
  EXPECT_LE(*created, now);
  EXPECT_GT(*created, now - 60);
  const auto hits = search(*store, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "");
  EXPECT_EQ(hits[0].created_at, *created);
  // The vector is stored exactly as given, with its dimension count.
  ingest(*store, item("v", "c", {0.1f, 0.2f, 0.3f}));
  // Reads the row straight from the table, so the dimension count and the bytes are checked
  // without passing through the search's decoding.
  auto stored = store->with_connection([](hm::sqlite::Database& db) {
    auto s = db.prepare("SELECT dims, vector_blob FROM evidence_vectors");
    EXPECT_TRUE(*s->step());
    return std::make_pair(*s->column_int64(0), *s->column_blob(1));
  });
  EXPECT_EQ(stored->first, 3);
  EXPECT_EQ(stored->second, hm::encode_f32_le(std::vector<float>{0.1f, 0.2f, 0.3f}));
}

// --- searches over many rows --------------------------------------------------------------

// Rows of a store built for comparing whole result lists: vectors drawn from a small set
// (so scores tie across the store), some with an infinite component (NaN scores), some
// missing or of another length, and texts from a small vocabulary.
struct ManyRows {
  std::vector<EvidenceIngestRequest> rows;
  std::vector<std::vector<float>> vectors;  // the set the rows' vectors come from
};

// Everything follows from the row number and a fixed seed, so two calls with the same n give the
// same rows.
ManyRows many_rows(std::size_t n) {
  ManyRows out;
  std::mt19937 rng(20240611);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> v(24);
    for (auto& x : v) x = normal(rng);
    out.vectors.push_back(std::move(v));
  }
  const std::vector<std::string> words = {"alpha", "beta", "Gamma", "delta", "ÉCOLE", "fox"};
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    // The step of 3 within six words makes each text alternate between two of them. Row 0 takes
    // indexes 0, 3, 0, 3 and becomes "alpha delta alpha delta "; row 1 takes 1, 4, 1, 4. The term
    // i / 5 shifts the pairing as the rows go on.
    for (int w = 0; w < 4; ++w) text += words[(i * 7 + static_cast<std::size_t>(w) * 3 + i / 5) % words.size()] + " ";
    // 11 and 40 share no factor, so 40 rows in a row use each vector once. Rows 40 apart start
    // from the same vector, which gives the ties.
    std::vector<float> v = out.vectors[(i * 11) % out.vectors.size()];
    // Done before the vector is cleared or shortened: a row picked for both changes can end up
    // with no vector, and a shortened one keeps its infinite component at index 3.
    if (i % 97 == 5) v[3] = std::numeric_limits<float>::infinity();
    if (i % 13 == 7)
      v.clear();
    else if (i % 29 == 11)
      v.pop_back();
    out.rows.push_back(item("row" + std::to_string(i), text, std::move(v)));
  }
  return out;
}

// Every row scored alone with the single-row formulas, then a stable sort and a cut to k.
std::vector<std::pair<std::string, float>> reference_hits(const std::vector<EvidenceIngestRequest>& rows,
                                                          const EvidenceSearchRequest& r) {
  std::vector<std::pair<std::string, float>> all;
  for (const auto& row : rows) {
    const float l = hm::lexical_overlap_score(r.query_text, row.content);
    const float v = hm::cosine_score(r.query_vector, row.vector);
    // Same choice as in the store: text alone without a query vector, the blend with reranking,
    // and otherwise the cosine alone. Rows without a vector, or with one of another length, get a
    // cosine of 0.
    all.emplace_back(row.id, r.query_vector.empty() ? l : r.rerank ? v * 0.75f + l * 0.25f : v);
  }
  // NaN is placed behind each number and counts as equal to another NaN. A plain greater-than
  // would treat NaN as equal to everything, which is not a valid ordering for a sort.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
  });
  // The limit is clamped first and then cut to the number of rows, so resize only ever shrinks the
  // list.
  all.resize(std::min<std::size_t>(all.size(), std::clamp<std::uint64_t>(r.top_k, 1, 50)));
  return all;
}

void expect_reference_hits(LocalKnowledgeStore& store, const ManyRows& data, const EvidenceSearchRequest& r,
                           const std::string& what) {
  const auto hits = search(store, r);
  const auto expected = reference_hits(data.rows, r);
  // The sizes must agree before the loop indexes both lists by the same position.
  ASSERT_EQ(hits.size(), expected.size()) << what;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, expected[i].first) << what << " #" << i;
    EXPECT_EQ(bits(hits[i].score), bits(expected[i].second)) << what << " #" << i << " " << hits[i].score;
  }
}

// The 23-component query does not fit the full vectors of 24, whose rows keep a quarter of their
// lexical score. Rows shortened to 23 components do fit and get a real cosine as well.
std::vector<std::pair<std::string, EvidenceSearchRequest>> many_rows_queries(const ManyRows& data) {
  return {
      {"blend, k 50", {"alpha beta", data.vectors[3], 50, true}},
      {"blend, k 7", {"fox école", data.vectors[8], 7, true}},
      {"vector only", {"alpha", data.vectors[5], 50, false}},
      {"text only", {"gamma", {}, 50, true}},
      {"no query: ties everywhere", {"", {}, 20, true}},
      {"another length: 0.25 L", {"delta", std::vector<float>(23, 1.0f), 50, true}},
  };
}

TEST(KnowledgeSearch, ManyRowsGiveTheListOfAStableSortOfEveryHit) {
  TempDir dir("hm-knowledge-many");
  auto store = *LocalKnowledgeStore::open_file(dir.file("k.sqlite"));
  const ManyRows data = many_rows(3001);  // many batches, the last one partial
  for (const auto& row : data.rows) ingest(*store, row);
  for (const auto& [what, request] : many_rows_queries(data)) expect_reference_hits(*store, data, request, what);

  // A row that cannot be read half-way through fails the search; the store goes on.
  const auto set_content = [&](const std::string& value) {
    ASSERT_TRUE(*store->with_connection([&](hm::sqlite::Database& db) {
      return db.exec("UPDATE evidence_items SET content = " + value + " WHERE id = 'row1500'").has_value();
    }));
  };
  set_content("x'00'");
  auto failed = store->search({"alpha", data.vectors[3], 5, true});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("sqlite row decode failed: invalid column type BLOB at index: 3"));
  // The generated words contain no quote characters, so the original text can be put back without
  // escaping.
  set_content("'" + data.rows[1500].content + "'");
  expect_reference_hits(*store, data, many_rows_queries(data)[0].second, "after a failed search");
}

TEST(KnowledgeSearch, FinishesWhenEveryPoolThreadIsBusy) {
  auto store = memory_store();
  const ManyRows data = many_rows(700);
  for (const auto& row : data.rows) ingest(*store, row);

  // Every thread of the blocking pool waits until the searches below are done: they must
  // do their scoring themselves.
  auto& pool = hm::blocking_pool();
  // Each task holds its own copy of the shared future, so one set_value lets them go together.
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<std::size_t> busy{0};
  // One blocking task per thread: a thread that holds one cannot take a second, so the count
  // reaches the pool's size only when each thread is occupied.
  for (std::size_t i = 0; i < pool.thread_count(); ++i)
    boost::asio::post(pool.executor(), [&busy, released] {
      ++busy;
      // The time limit frees the pool even if a search hangs waiting for it, so a failure does not
      // block the run for good.
      released.wait_for(std::chrono::seconds(60));
    });
  // The searches must not start before the pool is full, or a free thread could help with the
  // scoring and hide the problem.
  ASSERT_TRUE(hm::test::eventually([&] { return busy.load() == pool.thread_count(); }));
  for (const auto& [what, request] : many_rows_queries(data)) expect_reference_hits(*store, data, request, what);
  release.set_value();
}

// Scoring leaves out the lexical work of rows that cannot enter the best k found so far.
// Stores built where that could go wrong: ties with the k-th best everywhere, rows that
// each beat the ones before, a k-th best that is NaN, full text matches that come late,
// scores below zero. The lists must still be those of a stable sort of every hit.
TEST(KnowledgeSearch, RowsLeftOutOfTheBestKChangeNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::size_t rows;
    // Builds a row from its index, so a case can decide where in the insertion order its difficult
    // rows lie.
    std::function<EvidenceIngestRequest(std::size_t)> row;
    std::vector<EvidenceSearchRequest> queries;
  };
  const std::vector<Case> cases = {
      {"every row alike",
       1001,
       [](std::size_t i) {
         // With equal scores the first k rows must win, so a later row that merely equals the k-th
         // best must not push an earlier one out.
         return item("r" + std::to_string(i), "alpha beta", {1, 2, 3});
       },
       {{"alpha", {1, 2, 3}, 5, true}, {"", {1, 2, 3}, 7, false}, {"beta", {}, 50, true}}},
      {"each row beats the ones before",
       1001,
       [](std::size_t i) {
         // The cosine with {1, 0} is 1 / sqrt(1 + (1001 - i)^2). It climbs from about 0.001 at row
         // 0 to about 0.707 at row 1000, so the best list keeps changing to the end.
         return item("r" + std::to_string(i), i % 3 ? "alpha" : "beta", {1, static_cast<float>(1001 - i)});
       },
       {{"alpha", {1, 0}, 5, true}, {"", {1, 0}, 5, false}, {"alpha", {}, 3, true}}},
      {"a NaN k-th best at first",
       1001,
       [&](std::size_t i) {
         // The first ten rows score NaN against {1, 0} and fill the best five at the start.
         // Comparisons with NaN are false, so a simple test against the k-th best would keep out
         // the real numbers that follow. The limit of 12 is larger than the number of NaN rows.
         return item("r" + std::to_string(i), "alpha",
                     i < 10 ? std::vector<float>{inf, 0} : std::vector<float>{1, static_cast<float>(i % 7)});
       },
       {{"alpha", {1, 0}, 5, true}, {"", {1, 0}, 5, false}, {"", {1, 0}, 12, false}}},
      {"full text matches come late",
       1001,
       [](std::size_t i) {
         // Before row 500 a text matches at most one of the two query words and scores 0.5 or 0.
         // From row 500 on both words are there, in the other order, and score 1, so late rows
         // must replace the early ones.
         return item("r" + std::to_string(i), i < 500 ? (i % 2 ? "alpha" : "gamma") : "beta alpha",
                     {static_cast<float>(i % 5), 1});
       },
       {{"alpha beta", {}, 10, true}, {"alpha beta", {0, 1}, 10, true}}},
      {"scores below zero",
       1001,
       [](std::size_t i) {
         // The scores run from -1 when i % 5 is 0 to about -0.243 when it is 4, and the text adds
         // nothing. A best list that started from a threshold of 0 would come back empty.
         return item("r" + std::to_string(i), "none", {-1, static_cast<float>(i % 5)});
       },
       {{"alpha", {1, 0}, 5, true}, {"", {1, 0}, 5, false}}},
  };
  for (const auto& c : cases) {
    auto store = memory_store();
    // The rows are kept beside the store for the reference to score. The vector set stays empty,
    // because these queries are written out in the cases.
    ManyRows data;
    for (std::size_t i = 0; i < c.rows; ++i) {
      data.rows.push_back(c.row(i));
      ingest(*store, data.rows.back());
    }
    for (std::size_t q = 0; q < c.queries.size(); ++q)
      expect_reference_hits(*store, data, c.queries[q], std::string(c.what) + ", query " + std::to_string(q));
  }
}

// --- benchmarks, statistics, failures -----------------------------------------------------

TEST(KnowledgeBenchmarks, SummaryKeepsTheNewestThirty) {
  auto store = memory_store();
  EXPECT_TRUE(store->benchmark_summary()->empty());
  // One run more than the summary holds, so exactly the oldest, id 1, has to drop out.
  for (int i = 1; i <= 31; ++i) {
    BenchmarkRecordRequest run{"m" + std::to_string(i), "chat", "ollama", "M2", 16, 250, 30.5, 1024, std::nullopt};
    if (i == 31) run.quality_score = 0.9;
    // SQLite integers are signed 64-bit, so the largest unsigned value is stored with the same
    // bits and reads back as -1.
    if (i == 30) run.ram_gb = std::numeric_limits<std::uint64_t>::max();
    auto id = store->record_benchmark(run);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, i);
  }
  const auto runs = *store->benchmark_summary();
  ASSERT_EQ(runs.size(), 30u);
  EXPECT_EQ(runs.front()["id"], 31);
  // Newest first: 30 entries from id 31 down to id 2. The run with the quality score is therefore
  // at index 0 and the one with the huge memory size at index 1.
  EXPECT_EQ(runs.back()["id"], 2);
  EXPECT_EQ(runs[0]["qualityScore"], 0.9);
  EXPECT_TRUE(runs[1]["qualityScore"].is_null());
  EXPECT_EQ(runs[1]["ramGb"], -1);
  // The value was given as the whole number 250 and must still come out as a JSON float.
  EXPECT_TRUE(runs[0]["ttftMs"].is_number_float());
  EXPECT_EQ(runs[0]["ttftMs"], 250.0);
  EXPECT_EQ(runs[0]["modelId"], "m31");
  // The count covers the whole table and is not limited to 30 like the summary.
  EXPECT_EQ(store->stats()->benchmark_count, 31);

  // Ids are never reused, even after the newest row is deleted.
  ASSERT_TRUE(*store->with_connection(
      [](hm::sqlite::Database& db) { return db.execute("DELETE FROM benchmark_runs WHERE id = 31").has_value(); }));
  // An ordinary SQLite row id would be 31 again, one above the largest id left. Getting 32 shows
  // that the highest id ever given out is remembered.
  EXPECT_EQ(*store->record_benchmark({"m", "c", "b", "chip", 1, 1, 1, 1, std::nullopt}), 32);
}

TEST(KnowledgeStats, MemoryStore) {
  auto store = memory_store();
  const auto stats = *store->stats();
  // Compares the serialized text, so the names of the keys, their order and the null for a missing
  // path are all pinned.
  EXPECT_EQ(hm::to_json(stats).dump(),
            R"({"ok":true,"storageMode":"memory","dbPath":null,"cloudEngine":"postgresql+pgvector",)"
            R"("localMetadataEngine":"sqlite","localVectorEngine":"lancedb-compatible-sqlite",)"
            R"("evidenceCount":0,"vectorCount":0,"benchmarkCount":0})");
}

TEST(KnowledgeFailures, MissingTablesGiveTheirMessages) {
  auto store = memory_store();
  ASSERT_TRUE(*store->with_connection([](hm::sqlite::Database& db) {
    return db.exec("DROP TABLE evidence_vectors; DROP TABLE evidence_items; DROP TABLE benchmark_runs;").has_value();
  }));
  // The part before the colon names the step that failed and the rest is SQLite's own message, so
  // callers can tell which operation broke.
  EXPECT_EQ(store->ingest(item("a", "b")).error(), "sqlite insert evidence failed: no such table: evidence_items");
  EXPECT_EQ(store->search({}).error(), "sqlite prepare search failed: no such table: evidence_items");
  EXPECT_EQ(store->record_benchmark({}).error(), "sqlite insert benchmark failed: no such table: benchmark_runs");
  EXPECT_EQ(store->benchmark_summary().error(),
            "sqlite prepare benchmark summary failed: no such table: benchmark_runs");
  // Counts that cannot be read are 0.
  const auto stats = store->stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->evidence_count, 0);

  // The vector insert failing after the item insert takes the item back out.
  auto other = memory_store();
  ASSERT_TRUE(*other->with_connection(
      [](hm::sqlite::Database& db) { return db.exec("DROP TABLE evidence_vectors").has_value(); }));
  // The item insert has already succeeded when the vector insert fails, so a count of 0 below can
  // only come from undoing it.
  EXPECT_EQ(other->ingest(item("a", "b", {1})).error(), "sqlite insert vector failed: no such table: evidence_vectors");
  EXPECT_EQ(other->stats()->evidence_count, 0);
  EXPECT_TRUE(other->ingest(item("a", "b")));  // without a vector the table is not needed
}

// Both tables as text, in row order, with the row numbers: equal only when nothing changed.
std::string table_dump(LocalKnowledgeStore& store) {
  auto dump = store.with_connection([](hm::sqlite::Database& db) {
    // The row numbers are part of the dump because replacing an item moves it to a new one, which
    // would change the order of ties even with the same content. Vectors are written as hex so
    // that their bytes can be compared as text.
    auto s = db.prepare(
        "SELECT (SELECT group_concat(r, ';') FROM (SELECT rowid || '|' || id || '|' || source_id || '|' || content "
        "|| '|' || model_id || '|' || simulated || '|' || created_at AS r FROM evidence_items ORDER BY rowid)), "
        "(SELECT group_concat(r, ';') FROM (SELECT evidence_id || '|' || dims || '|' || hex(vector_blob) AS r "
        "FROM evidence_vectors ORDER BY evidence_id))");
    EXPECT_TRUE(s && *s->step());
    return s->column_text(0).value_or("?") + " / " + s->column_text(1).value_or("?");
  });
  EXPECT_TRUE(dump);
  return dump.value_or("");
}

TEST(KnowledgeFailures, AFailedIngestLeavesTheStoreAsItWas) {
  struct Case {
    const char* what;
    const char* sql;            // run on the store's connection first
    bool other_writer = false;  // a second connection holds the write lock
    std::string expected;
  };
  // The triggers fail in different ways. ABORT undoes the statement and FAIL keeps what it had
  // done so far, both leaving the transaction open, while ROLLBACK ends the transaction itself, so
  // there is none left to roll back. The deferred constraint is checked only at COMMIT: 42 has no
  // parent row, so both inserts succeed and the commit fails.
  const std::vector<Case> cases = {
      {"the vector insert is aborted",
       "CREATE TRIGGER refuse BEFORE INSERT ON evidence_vectors BEGIN SELECT RAISE(ABORT, 'no vector'); END", false,
       "sqlite insert vector failed: no vector"},
      {"the vector insert fails",
       "CREATE TRIGGER refuse BEFORE INSERT ON evidence_vectors BEGIN SELECT RAISE(FAIL, 'no vector'); END", false,
       "sqlite insert vector failed: no vector"},
      {"the vector insert rolls the transaction back itself",
       "CREATE TRIGGER refuse BEFORE INSERT ON evidence_vectors BEGIN SELECT RAISE(ROLLBACK, 'no vector'); END", false,
       "sqlite insert vector failed: no vector"},
      {"the item insert is aborted",
       "CREATE TRIGGER refuse AFTER INSERT ON evidence_items BEGIN SELECT RAISE(ABORT, 'no item'); END", false,
       "sqlite insert evidence failed: no item"},
      {"the commit fails (a deferred constraint)",
       "CREATE TABLE parents(id INTEGER PRIMARY KEY);"
       "CREATE TABLE audit(p INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER audited AFTER INSERT ON evidence_vectors BEGIN INSERT INTO audit VALUES (42); END",
       false, "sqlite insert evidence failed: FOREIGN KEY constraint failed"},
      {"the begin fails (another connection writes)", "", true, "sqlite insert evidence failed: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("hm-knowledge-ingest-fail");
    const auto path = dir.file("k.sqlite");
    auto store = *LocalKnowledgeStore::open_file(path);
    ingest(*store, item("a", "old a", {1, 0}));
    ingest(*store, item("b", "old b", {0, 1}));
    // Taken before the case's SQL runs. The dump covers only the two evidence tables, so the
    // triggers and helper tables added next do not disturb the comparison.
    const std::string before = table_dump(*store);
    // Opened in each case, but it takes the write lock only where the case asks for another
    // writer.
    auto other = hm::sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(*store->with_connection([&](hm::sqlite::Database& own) {
      auto done = own.exec(c.sql);
      EXPECT_TRUE(done) << done.error().message;
      // Without waiting its 5 s for the other writer.
      return done && (!c.other_writer || own.set_busy_timeout(std::chrono::milliseconds(0)));
    }));
    if (c.other_writer) {
      // Takes the write lock at once, without writing anything, so the store's own attempt to
      // begin a write must fail.
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    }

    // Replacing an item with a vector, and a new item with one: nothing of either stays.
    for (const auto& request : {item("a", "new a", {0.5f, 0.5f}), item("c", "new c", {1, 1})}) {
      // Run for an existing id and a new one, since the first also has an old item and vector that
      // must survive.
      auto failed = store->ingest(request);
      ASSERT_FALSE(failed) << request.id;
      EXPECT_EQ(failed.error(), c.expected) << request.id;
    }
    (void)other->exec("ROLLBACK");
    EXPECT_EQ(table_dump(*store), before);
    // The old vectors score 1 and 0 against {1, 0}. Had "a" been replaced it would score about
    // 0.707, and a leftover "c" would add a third id.
    EXPECT_EQ(ids(search(*store, {"", {1, 0}, 5, false})), (std::vector<std::string>{"a", "b"}));
    // A transaction left open would keep its lock and make the next BEGIN on this connection fail.
    EXPECT_FALSE(*store->with_connection([](hm::sqlite::Database& db) { return db.in_transaction(); }));
  }
}

TEST(KnowledgeFailures, ABrokenLockRefusesEveryOperation) {
  auto store = memory_store();
  ingest(*store, item("a", "b"));
  // The return type is written out because a body that only throws would be deduced as void. The
  // exception does not reach the test: it comes back as an error that carries its text.
  auto fault = store->with_connection([](hm::sqlite::Database&) -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(fault);
  EXPECT_THAT(fault.error(), HasSubstr("boom"));
  // After the exception each call below must give this same error, reads as well as writes, even
  // though the table still holds a good row.
  const std::string poisoned = "sqlite lock poisoned";
  EXPECT_EQ(store->ingest(item("x", "y")).error(), poisoned);
  EXPECT_EQ(store->search({}).error(), poisoned);
  EXPECT_EQ(store->record_benchmark({}).error(), poisoned);
  EXPECT_EQ(store->benchmark_summary().error(), poisoned);
  EXPECT_EQ(store->stats().error(), poisoned);
  EXPECT_EQ(store->init_schema().error(), poisoned);
}

}  // namespace
