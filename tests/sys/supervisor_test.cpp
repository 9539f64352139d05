#include "core/sys/supervisor.hpp"
#include "support/env_scope.hpp"
#include "support/fake_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm::ManagedProcess;
using hm::ProcessPolicy;
using hm::ProcessSpec;
using hm::test::OnTerm;
namespace t = hm::test;

extern "C" char** environ;

// A child of the test itself, not of the supervisor: it must stay ours to reap.
int spawn_unrelated_child() {
  const char* argv[] = {"/bin/true", nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_TRUE(t::wait_until_ended(pid));
  return pid;
}

ManagedProcess spawn_fake(const fs::path& program, const ProcessPolicy& policy = {}) {
  ProcessSpec spec;
  spec.name = "fake";
  spec.program = program.string();
  auto process = ManagedProcess::spawn_with_policy(spec, policy);
  if (!process) {
    ADD_FAILURE() << "spawn failed: " << process.error().message();
    std::abort();
  }
  return std::move(*process);
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { t::become_subreaper(); }
  t::TempDir dir{"hm-supervisor"};
};

TEST_F(Supervisor, ChildStartsAsSpecifiedInItsOwnGroup) {
  const auto program = dir.path() / "fake-node";
  t::write_fake_program(program, OnTerm::honour);
  fs::create_directory(dir.path() / "work");
  // A descriptor the child must not inherit.
  const auto secret = dir.path() / "private-file";
  const int leaky = ::open(secret.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 0);

  ProcessSpec spec;
  spec.name = "label only";
  spec.program = program.string();
  spec.args = {"first", "with space", ""};
  spec.env = {{"HM_FAKE_VAR", "v1"}, {"HOME", "/fake-home"}, {"HM_FAKE_VAR", "v2"}};
  spec.cwd = dir.path() / "work";
  auto process = ManagedProcess::spawn_with_policy(spec, ProcessPolicy{});
  ::close(leaky);
  ASSERT_TRUE(process) << process.error().message();
  ASSERT_TRUE(process->pid());
  const int pid = *process->pid();

  const auto log = t::wait_until_ready(program);
  EXPECT_EQ(log.pid, pid);
  EXPECT_EQ(log.args, (std::vector<std::string>{"first", "with space", ""}));
  EXPECT_EQ(log.cwd, fs::canonical(dir.path() / "work").string());
  EXPECT_EQ(log.stdin_target, "/dev/null");
  EXPECT_EQ(log.vars.at("HM_FAKE_VAR"), "v2");
  EXPECT_EQ(log.vars.at("HOME"), "/fake-home");
  EXPECT_EQ(log.vars.at("PATH"), "set");  // the rest of the environment is inherited
  EXPECT_EQ(t::process_group_of(pid), pid);
  EXPECT_EQ(t::process_group_of(log.grandchild), pid);
  EXPECT_EQ(t::descriptor_target(pid, 1), t::descriptor_target(::getpid(), 1));
  EXPECT_EQ(t::descriptor_target(pid, 2), t::descriptor_target(::getpid(), 2));
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec), secret) << entry.path();
  }

  EXPECT_EQ(process->name(), "label only");
  EXPECT_EQ(process->spec().args, spec.args);
  EXPECT_EQ(process->restart_count(), 0u);
  EXPECT_FALSE(process->exited());
  EXPECT_EQ(process->policy().stop_grace, 5000ms);
  EXPECT_EQ(process->policy().restart_backoff, 250ms);
  EXPECT_EQ(process->policy().max_restarts, 3u);
  EXPECT_TRUE(t::run_sync(process->stop()));
}

TEST_F(Supervisor, StopTermsTheGroupThenKillsAfterTheGracePeriod) {
  struct Case {
    std::string label;
    OnTerm on_term;
    std::optional<std::int32_t> exit_code;
    bool term_logged;
    int grandchild_signal;
  };
  const std::vector<Case> cases = {
      {"TERM honoured", OnTerm::honour, 7, true, SIGTERM},
      {"TERM ignored", OnTerm::ignore, std::nullopt, false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto program = dir.path() / ("fake-" + std::to_string(static_cast<int>(c.on_term)));
    t::write_fake_program(program, c.on_term);
    ProcessPolicy policy;
    policy.stop_grace = 200ms;
    auto process = spawn_fake(program, policy);
    const auto log = t::wait_until_ready(program);
    const int unrelated = spawn_unrelated_child();

    const auto stopped = t::run_sync(process.stop());
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(process.exited());
    EXPECT_EQ(process.last_exit_code(), c.exit_code);
    EXPECT_FALSE(process.pid());
    EXPECT_EQ(t::read_fake_log(program).term, c.term_logged);

    // The grandchild got the group's signal and was left for its new parent to reap.
    const auto grandchild = t::reap(log.grandchild);
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(WIFSIGNALED(*grandchild));
    EXPECT_EQ(WTERMSIG(*grandchild), c.grandchild_signal);
    // Only the supervised child was reaped by the supervisor.
    EXPECT_EQ(t::reap(unrelated), std::optional<int>(0));

    // A second stop succeeds at once and changes nothing.
    EXPECT_TRUE(t::run_sync(process.stop_with_timeout(0ms)));
    EXPECT_EQ(process.last_exit_code(), c.exit_code);
  }
}

TEST_F(Supervisor, StoppingAChildThatAlreadyEndedRecordsItsExitCode) {
  const auto program = dir.path() / "fake-gone";
  t::write_fake_program(program, OnTerm::gone);
  auto process = spawn_fake(program);
  const int pid = *process.pid();
  ASSERT_TRUE(t::wait_until_ended(pid));
  EXPECT_FALSE(process.exited());  // nothing noticed it yet

  EXPECT_TRUE(t::run_sync(process.stop_with_timeout(10s)));
  EXPECT_TRUE(process.exited());
  EXPECT_EQ(process.last_exit_code(), 3);
  EXPECT_TRUE(t::wait_until_gone(pid));
}

TEST_F(Supervisor, ReleaseKillsTheWholeGroupWithoutWaiting) {
  const auto program = dir.path() / "fake-stubborn";
  t::write_fake_program(program, OnTerm::ignore);
  const int unrelated = spawn_unrelated_child();
  int pid = 0;
  t::FakeLog log;
  {
    auto process = spawn_fake(program);
    pid = *process.pid();
    log = t::wait_until_ready(program);
    // Moving the record keeps one owner: only the last release acts.
    ManagedProcess moved = std::move(process);
  }
  ASSERT_TRUE(t::wait_until_ended(pid));
  const auto grandchild = t::reap(log.grandchild);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(WIFSIGNALED(*grandchild));
  EXPECT_EQ(WTERMSIG(*grandchild), SIGKILL);
  // The killed child is reaped in the background, by its pid only.
  EXPECT_TRUE(t::wait_until_gone(pid));
  EXPECT_EQ(t::reap(unrelated), std::optional<int>(0));
}

// A child that leaves a grandchild in its group which ignores SIGTERM, then either waits
// and ends with status 7 on SIGTERM or ends at once with status 5. The grandchild's pid is
// logged; it is left by a subshell, so the subreaper test is its parent.
void write_parent_of_stubborn_grandchild(const fs::path& path, bool ends_at_once) {
  std::ofstream out(path);
  out << "#!/bin/bash\n"
         "log=\"$0.log\"\n"
         "( trap '' TERM; sleep 300 & echo \"grandchild $!\" >> \"$log\" )\n"
      << (ends_at_once ? "echo ready >> \"$log\"\nexit 5\n"
                       : "trap 'exit 7' TERM\necho ready >> \"$log\"\nwhile :; do sleep 1 & wait $!; done\n");
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

// Runs a stop on a thread of its own, so the test can look at the processes meanwhile.
class StopInBackground {
 public:
  StopInBackground(ManagedProcess& process, std::chrono::milliseconds timeout)
      : result_(std::async(std::launch::async,
                           [&process, timeout] { return t::run_sync(process.stop_with_timeout(timeout)); })) {}
  bool finished() { return result_.wait_for(0s) == std::future_status::ready; }
  hm::ProcessResult get() { return result_.get(); }

 private:
  std::future<hm::ProcessResult> result_;
};

TEST_F(Supervisor, AChildThatEndsInTimeStaysUnreapedWhileTheRestOfItsGroupGetsTheGracePeriod) {
  const auto program = dir.path() / "fake-parent";
  write_parent_of_stubborn_grandchild(program, /*ends_at_once=*/false);
  auto process = spawn_fake(program);
  const int pid = *process.pid();
  const auto log = t::wait_until_ready(program);
  ASSERT_GT(log.grandchild, 0);

  // A long grace period: the stop can only end before it when the group is empty.
  StopInBackground stop(process, 600s);
  ASSERT_TRUE(t::wait_until_ended(pid));
  // The child ended on SIGTERM; its zombie still holds the group id while the grandchild,
  // which ignored the signal, runs on in that group.
  EXPECT_TRUE(t::is_zombie(pid));
  EXPECT_EQ(t::process_group_of(log.grandchild), pid);
  EXPECT_TRUE(hm::group_has_live_members(pid, pid));
  EXPECT_FALSE(stop.finished());

  // Once the grandchild is gone the stop reaps the child and ends.
  ASSERT_EQ(::kill(log.grandchild, SIGKILL), 0);
  ASSERT_TRUE(t::reap(log.grandchild));
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(process.exited());
  EXPECT_EQ(process.last_exit_code(), 7);
  EXPECT_TRUE(t::wait_until_gone(pid));
  EXPECT_FALSE(hm::group_has_live_members(pid, pid));
}

TEST_F(Supervisor, WhatOutlastsTheGracePeriodInTheGroupIsKilled) {
  struct Case {
    std::string label;
    bool ends_at_once;  // before the stop, or on its SIGTERM
    bool released;      // the record is released instead of stopped
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {"the child ends on SIGTERM", false, false, 7},
      {"the child had already ended", true, false, 5},
      {"the record of a child that had ended is released", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto program = dir.path() / ("fake-parent-" + std::to_string(c.ends_at_once) + std::to_string(c.released));
    write_parent_of_stubborn_grandchild(program, c.ends_at_once);
    int pid = 0;
    t::FakeLog log;
    {
      auto process = spawn_fake(program);
      pid = *process.pid();
      log = t::wait_until_ready(program);
      if (c.ends_at_once) {
        ASSERT_TRUE(t::wait_until_ended(pid));
      }
      if (!c.released) {
        EXPECT_TRUE(t::run_sync(process.stop_with_timeout(200ms)));
        EXPECT_EQ(process.last_exit_code(), c.exit_code);
      }
    }
    const auto grandchild = t::reap(log.grandchild);
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(WIFSIGNALED(*grandchild));
    EXPECT_EQ(WTERMSIG(*grandchild), SIGKILL);
    EXPECT_TRUE(t::wait_until_gone(pid));
  }
}

TEST_F(Supervisor, SpawnFailuresAreOperatingSystemErrors) {
  const auto plain = dir.path() / "not-executable";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  const auto on_path = dir.path() / "bin";
  fs::create_directory(on_path);
  t::write_fake_program(on_path / "hm-fake-tool", OnTerm::gone);
  t::EnvScope scope(std::map<std::string, std::string>{{"PATH", on_path.string()}});

  struct Case {
    std::string label;
    std::string program;
    std::optional<fs::path> cwd;
    int error;  // 0: spawns
  };
  const std::vector<Case> cases = {
      {"missing path", (dir.path() / "missing").string(), std::nullopt, ENOENT},
      {"name not on the search path", "hm-no-such-program", std::nullopt, ENOENT},
      {"name found on the search path", "hm-fake-tool", std::nullopt, 0},
      {"a directory", dir.path().string(), std::nullopt, EACCES},
      {"a file without execute permission", plain.string(), std::nullopt, EACCES},
      {"missing working directory", "/bin/true", dir.path() / "nowhere", ENOENT},
      {"empty program", "", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.cwd = c.cwd;
    auto process = ManagedProcess::spawn_with_policy(spec, ProcessPolicy{});
    if (c.error == 0) {
      ASSERT_TRUE(process) << c.label << ": " << process.error().message();
      ASSERT_TRUE(t::wait_until_ended(*process->pid()));
      EXPECT_TRUE(t::run_sync(process->stop_with_timeout(10s))) << c.label;
      EXPECT_EQ(process->last_exit_code(), 3) << c.label;
    } else {
      ASSERT_FALSE(process) << c.label;
      EXPECT_EQ(process.error(), std::error_code(c.error, std::system_category())) << c.label;
    }
  }
}

TEST(SendUnixSignal, RefusesPidsOfZeroAndBelow) {
  // Signal 0 only tests delivery: kill(0, 0) or kill(-1, 0) would succeed, so a true
  // answer here would mean a signal went to our own group or to everything.
  for (int pid : {0, -1, -12345}) EXPECT_FALSE(hm::send_unix_signal(pid, 0)) << pid;
  EXPECT_TRUE(hm::send_unix_signal(::getpid(), 0));  // our group may not exist; the process does

  ProcessSpec spec;
  spec.program = "/bin/true";
  auto child = hm::spawn_child(spec);
  ASSERT_TRUE(child);
  const int pid = *child->id();
  EXPECT_EQ(t::process_group_of(pid).value_or(pid), pid);
  ASSERT_TRUE(t::wait_until_ended(pid));
  auto status = t::run_sync(child->wait(std::nullopt));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(WEXITSTATUS(**status), 0);
  EXPECT_FALSE(child->id());
  EXPECT_FALSE(hm::send_unix_signal(pid, 0));  // reaped: no such process or group
}

}  // namespace
