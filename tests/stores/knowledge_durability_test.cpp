// A writer killed with SIGKILL at a random moment loses no ingest it had answered, and
// leaves a database that passes the integrity check. The writer is this same program,
// started again with HM_DURABILITY_CHILD_DB set: it ingests until killed and reports
// each answered ingest on standard output.
#include "core/base/env.hpp"
#include "core/stores/knowledge_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr const char* kChildDbVar = "HM_DURABILITY_CHILD_DB";
constexpr const char* kChildPrefixVar = "HM_DURABILITY_CHILD_PREFIX";

std::string content_for(const std::string& id) {
  std::string text = "evidence " + id + ":";
  for (int i = 0; i < 12; ++i) text += " sticky note line " + std::to_string(i);
  return text;
}

std::vector<float> vector_for(const std::string& id) {
  std::vector<float> v(32);
  const auto seed = std::hash<std::string>{}(id);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>((seed >> (j % 48)) & 0xffff) / 65536.0f - 0.5f;
  return v;
}

[[noreturn]] void run_child(const std::string& db_path, const std::string& prefix) {
  auto store = hm::LocalKnowledgeStore::open_file(db_path);
  if (!store) {
    std::fprintf(stderr, "child open failed: %s\n", store.error().c_str());
    std::_Exit(2);
  }
  for (std::uint64_t i = 0;; ++i) {
    hm::EvidenceIngestRequest r;
    r.id = prefix + std::to_string(i);
    r.source_id = "durability";
    r.modality = "note";
    r.content = content_for(r.id);
    r.vector = vector_for(r.id);
    if (auto done = (*store)->ingest(r); !done) {
      std::fprintf(stderr, "child ingest failed: %s\n", done.error().c_str());
      std::_Exit(3);
    }
    // One write per answer: a line shorter than PIPE_BUF arrives whole or not at all.
    const std::string line = r.id + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
  }
}

// Runs before the test framework's main when this program is started as the writer.
const bool child_mode = [] {
  if (auto db = hm::env::get(kChildDbVar)) run_child(*db, hm::env::get(kChildPrefixVar).value_or("x"));
  return false;
}();

struct Child {
  pid_t pid = -1;
  int out = -1;  // the read end of the child's standard output
};

Child spawn_writer(const std::string& db_path, const std::string& prefix) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChildDbVar) + "=" + db_path);
  env_strings.push_back(std::string(kChildPrefixVar) + "=" + prefix);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, self, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// Reads whole lines from fd into lines until `want` lines were read (or the stream ends
// when want is 0). Returns false when the stream ended early.
bool read_lines(int fd, std::string& buffer, std::vector<std::string>& lines, std::size_t want) {
  char chunk[4096];
  while (want == 0 || lines.size() < want) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return want == 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  return true;
}

TEST(KnowledgeDurability, KilledWriterKeepsEveryAnsweredIngest) {
  hm::test::TempDir dir("hm-knowledge-durability");
  const std::string db_path = dir.file("data/knowledge.sqlite");
  // HM_DURABILITY_SEED=<seed> replays the kill moments of an earlier run.
  unsigned seed = std::random_device{}();
  if (auto given = hm::env::get("HM_DURABILITY_SEED")) seed = static_cast<unsigned>(std::stoul(*given));
  std::printf("durability seed %u (HM_DURABILITY_SEED=%u replays it)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> answered;

  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    Child child = spawn_writer(db_path, "r" + std::to_string(round) + "-");
    ASSERT_GT(child.pid, 0);
    // Kill after a random number of answers, then after a random extra pause so the
    // kill also lands in the middle of an ingest.
    const std::size_t answers_before_kill = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
    std::string partial;
    std::vector<std::string> lines;
    const bool got = read_lines(child.out, partial, lines, answers_before_kill);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    read_lines(child.out, partial, lines, 0);  // whatever was answered before the kill
    ::close(child.out);
    ASSERT_TRUE(got) << "writer ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    answered.insert(answered.end(), lines.begin(), lines.end());

    // Reopen as the next start would, and check every answered item and the file.
    auto store = hm::LocalKnowledgeStore::open_file(db_path);
    ASSERT_TRUE(store) << store.error();
    auto checked = (*store)->with_connection([&](hm::sqlite::Database& db) {
      auto integrity = db.prepare("PRAGMA integrity_check");
      EXPECT_TRUE(integrity && *integrity->step());
      EXPECT_EQ(*integrity->column_text(0), "ok");
      auto orphans = db.prepare("PRAGMA foreign_key_check");
      EXPECT_FALSE(*orphans->step()) << "a vector without its item";

      auto select = db.prepare(
          "SELECT e.content, v.dims, v.vector_blob FROM evidence_items e JOIN evidence_vectors v "
          "ON e.id = v.evidence_id WHERE e.id = ?1");
      std::size_t found = 0;
      for (const auto& id : answered) {
        select->reset();
        EXPECT_TRUE(select->bind(1, id));
        auto row = select->step();
        if (!row || !*row) {
          ADD_FAILURE() << "answered item " << id << " is missing";
          continue;
        }
        EXPECT_EQ(*select->column_text(0), content_for(id)) << id;
        EXPECT_EQ(*select->column_int64(1), 32) << id;
        EXPECT_EQ(*select->column_blob(2), hm::encode_f32_le(vector_for(id))) << id;
        ++found;
      }
      return found;
    });
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, answered.size()) << "round " << round;
  }
  EXPECT_GE(answered.size(), static_cast<std::size_t>(kRounds));
  RecordProperty("answered", static_cast<int>(answered.size()));
}

}  // namespace
