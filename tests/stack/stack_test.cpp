/*
 * Checks how the local stack picks its node program, which command line it builds, and that
 * stopping or releasing it ends the whole process group. A fake program written to the bundled
 * node path stands in for node and logs its arguments, directory and grandchild. Tests that run it
 * set up the files and environment first, start the stack, wait for the log, end the stack, and
 * then reap the grandchild to see which signal killed it.
 */
#include "core/stack/stack.hpp"
#include "core/base/env.hpp"
#include "support/fake_process.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm::LocalStackOrchestrator;
using hm::test::OnTerm;
namespace t = hm::test;

using hm::test::EnvScope;

class Stack : public ::testing::Test {
 protected:
  // A grandchild whose parent has died is then handed to this process, which is what lets the
  // tests wait for it and read its exit status.
  void SetUp() override { t::become_subreaper(); }
  // The space in the name shows up any place where a path is split into several arguments.
  fs::path root() const { return dir.path() / "stack root"; }
  fs::path bundled_node() const { return root() / "apps" / "desktop" / "bin" / "node"; }
  void make_bundled(OnTerm on_term) {
    fs::create_directories(bundled_node().parent_path());
    t::write_fake_program(bundled_node(), on_term);
  }
  t::TempDir dir{"hm-stack"};
};

TEST_F(Stack, NodeProgramIsChosenFromSettingBundledCopyOrSearchPath) {
  enum class Bundled { none, file, directory };
  struct Case {
    std::string label;
    std::optional<std::string> setting;
    Bundled bundled;
    std::string expected;  // "<bundled>" stands for the bundled path
  };
  // A setting that isn't blank comes first, then the bundled path if anything exists there, and
  // last the bare name "node".
  const std::vector<Case> cases = {
      {"setting wins", "/opt/node", Bundled::file, "/opt/node"},
      {"setting is taken untrimmed", "/opt/node ", Bundled::none, "/opt/node "},
      {"blank setting is ignored", "   ", Bundled::file, "<bundled>"},
      {"empty setting is ignored", "", Bundled::none, "node"},
      {"bundled file", std::nullopt, Bundled::file, "<bundled>"},
      {"bundled directory still counts", std::nullopt, Bundled::directory, "<bundled>"},
      {"search path", std::nullopt, Bundled::none, "node"},
  };
  for (const auto& c : cases) {
    // Removes the bundled copy of the previous case, which would otherwise be chosen again.
    fs::remove_all(root());
    if (c.bundled == Bundled::file) make_bundled(OnTerm::honour);
    if (c.bundled == Bundled::directory) fs::create_directories(bundled_node());
    std::map<std::string, std::string> vars;
    if (c.setting) vars["HOLLOWMERE_NODE_BIN"] = *c.setting;
    EnvScope scope(vars);
    const auto expected = c.expected == "<bundled>" ? bundled_node().string() : c.expected;
    EXPECT_EQ(hm::resolve_node_bin(root().string()), expected) << c.label;
  }
}

TEST_F(Stack, CommandLineNamesTheRuntimeUnderTheRoot) {
  EnvScope scope({});
  const auto r = root().string();
  // The root hasn't been created in this test, so the spec is put together without it having to
  // exist.
  const auto spec = hm::local_stack_spec(r, "static");
  EXPECT_EQ(spec.name, "hollowmere-local-stack");
  EXPECT_EQ(spec.program, "node");
  EXPECT_EQ(spec.args, (std::vector<std::string>{r + "/node_modules/tsx/dist/cli.mjs",
                                                 r + "/packages/local-runtime/src/cli.ts", "up", "--web", "static"}));
  EXPECT_TRUE(spec.env.empty());
  EXPECT_EQ(spec.cwd, root());
}

TEST_F(Stack, StartRunsTheStackInItsGroupAndStopEndsIt) {
  make_bundled(OnTerm::honour);
  EnvScope scope({});
  auto stack = LocalStackOrchestrator::start(root().string(), " dev mode ");
  ASSERT_TRUE(stack) << stack.error().message();
  // Read now because the stack is moved into the stop call below.
  const int pid = *stack->process().pid();
  EXPECT_EQ(stack->process().policy().stop_grace, 5s);

  // Stopping before the fake is ready could end it before its log is complete.
  const auto log = t::wait_until_ready(bundled_node());
  const auto r = root().string();
  EXPECT_EQ(log.args,
            (std::vector<std::string>{r + "/node_modules/tsx/dist/cli.mjs", r + "/packages/local-runtime/src/cli.ts",
                                      "up", "--web", " dev mode "}));
  // A process sees its working directory with symbolic links resolved, so the expected path has to
  // be resolved too.
  EXPECT_EQ(log.cwd, fs::canonical(root()).string());
  EXPECT_EQ(log.stdin_target, "/dev/null");
  EXPECT_EQ(log.vars.at("HM_FAKE_VAR"), "<unset>");
  // The stack leads its own group and the grandchild belongs to it, so one signal to the group
  // reaches both.
  EXPECT_EQ(t::process_group_of(pid), pid);
  EXPECT_EQ(t::process_group_of(log.grandchild), pid);

  const auto stopped = t::run_sync(LocalStackOrchestrator::stop_with_timeout(std::move(*stack), 5s));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(t::read_fake_log(bundled_node()).term);
  EXPECT_TRUE(t::wait_until_gone(pid));
  const auto grandchild = t::reap(log.grandchild);
  ASSERT_TRUE(grandchild);
  // SIGTERM shows that the grandchild ended on the polite request, before any SIGKILL was needed.
  EXPECT_EQ(WTERMSIG(*grandchild), SIGTERM);
}

TEST_F(Stack, StackIgnoringTermIsKilledWithItsGroup) {
  make_bundled(OnTerm::ignore);
  EnvScope scope({});
  hm::ProcessPolicy policy;
  // The fake never ends on SIGTERM, so the whole grace period is waited out; 100 ms in place of
  // the default 5 s keeps the test short.
  policy.stop_grace = 100ms;
  auto stack = LocalStackOrchestrator::start_with_options(root().string(), "static", policy);
  ASSERT_TRUE(stack) << stack.error().message();
  const int pid = *stack->process().pid();
  const auto log = t::wait_until_ready(bundled_node());

  EXPECT_TRUE(t::run_sync(LocalStackOrchestrator::stop_with_timeout(std::move(*stack), policy.stop_grace)));
  EXPECT_TRUE(t::wait_until_gone(pid));
  const auto grandchild = t::reap(log.grandchild);
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(WTERMSIG(*grandchild), SIGKILL);
}

TEST_F(Stack, ReleasingTheStackKillsItsGroup) {
  make_bundled(OnTerm::ignore);
  EnvScope scope({});
  int pid = 0;
  // Declared outside the block because the stack's destructor runs at its closing brace, and the
  // checks after it still need both values.
  t::FakeLog log;
  {
    auto stack = LocalStackOrchestrator::start(root().string(), "static");
    ASSERT_TRUE(stack) << stack.error().message();
    pid = *stack->process().pid();
    log = t::wait_until_ready(bundled_node());
  }
  ASSERT_TRUE(t::wait_until_ended(pid));
  const auto grandchild = t::reap(log.grandchild);
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(WTERMSIG(*grandchild), SIGKILL);
  EXPECT_TRUE(t::wait_until_gone(pid));
}

TEST_F(Stack, StartFailuresAreReported) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    bool bundled_directory;
    int error;
  };
  // The directory is chosen because it exists, but it can't be executed: EACCES. The other two
  // name a program that can't be found: ENOENT.
  const std::vector<Case> cases = {
      {"bundled node is a directory", {}, true, EACCES},
      {"setting with a trailing space", {{"HOLLOWMERE_NODE_BIN", "/bin/true "}}, false, ENOENT},
      {"no node on the search path", {{"PATH", (dir.path() / "empty").string()}}, false, ENOENT},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    // The root is also the working directory. If it were missing, that alone could give ENOENT and
    // hide the cause under test.
    fs::create_directories(root());
    if (c.bundled_directory) fs::create_directories(bundled_node());
    EnvScope scope(c.env);
    auto stack = LocalStackOrchestrator::start(root().string(), "static");
    ASSERT_FALSE(stack) << c.label;
    EXPECT_EQ(stack.error(), std::error_code(c.error, std::system_category())) << c.label;
  }
}

}  // namespace
