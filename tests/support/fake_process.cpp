/*
 * Writes a bash script that records how it was started, reads that record back, and watches
 * processes through waitpid and /proc. The script appends key and value lines to its log, and
 * read_fake_log turns them into a FakeLog whose pids a test can pass to the other helpers. The
 * waiting helpers poll in small steps up to a shared limit. A test that wants to reap the
 * grandchild has to call become_subreaper before the script orphans it.
 */
#include "support/fake_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace hm::test {
namespace fs = std::filesystem;
namespace {

constexpr auto poll_step = std::chrono::milliseconds(10);
constexpr int poll_limit = 1000;  // steps: 10 s

}  // namespace

void write_fake_program(const fs::path& path, OnTerm on_term) {
  std::string reaction;
  // The reaction is placed before the grandchild is started. An ignored signal stays ignored
  // across fork and exec, so the sleep inherits it, while a trap with a command is reset to the
  // default in children.
  switch (on_term) {
    case OnTerm::honour: reaction = "trap 'echo term >> \"$log\"; exit 7' TERM\n"; break;
    case OnTerm::ignore: reaction = "trap '' TERM\n"; break;
    case OnTerm::gone: reaction = "exit 3\n"; break;
  }
  std::ofstream out(path);
  // The form ${X-<unset>} tells an unset variable from an empty one. The closing loop waits on a
  // background sleep because bash runs a trap as soon as wait is interrupted, but holds it back
  // until a foreground command ends.
  out << "#!/bin/bash\n"
         "log=\"$0.log\"\n"
         "{\n"
         "  echo \"pid $$\"\n"
         "  echo \"cwd $(pwd -P)\"\n"
         "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
         "  echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
         "  echo \"var HM_FAKE_VAR=${HM_FAKE_VAR-<unset>}\"\n"
         "  echo \"var HOME=${HOME-<unset>}\"\n"
         "  echo \"var PATH=${PATH:+set}\"\n"
         "} >> \"$log\"\n"
      << reaction
      // The grandchild is left by a subshell at once, so no one but our subreaper can
      // reap it, yet it stays in the group.
      << "( sleep 60 & echo \"grandchild $!\" >> \"$log\" )\n"
         "echo ready >> \"$log\"\n"
         "while :; do sleep 1 & wait $!; done\n";
  // Linux refuses to execute a file that is still open for writing, and closing also flushes the
  // script.
  out.close();
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

FakeLog read_fake_log(const fs::path& program) {
  FakeLog log;
  std::ifstream in(program.string() + ".log");
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space, so "arg a b" gives the key "arg" and the value "a b". A line
    // without a space, such as "ready", is all key.
    auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "pid")
      log.pid = std::stoi(value);
    else if (key == "grandchild")
      log.grandchild = std::stoi(value);
    else if (key == "cwd")
      log.cwd = value;
    else if (key == "arg")
      log.args.push_back(value);
    else if (key == "stdin")
      log.stdin_target = value;
    else if (key == "var") {
      // Splits at the first equals sign, so a value may contain more of them.
      auto eq = value.find('=');
      log.vars[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (key == "ready")
      log.ready = true;
    else if (key == "term")
      log.term = true;
  }
  return log;
}

FakeLog wait_until_ready(const fs::path& program) {
  for (int i = 0; i < poll_limit; ++i) {
    auto log = read_fake_log(program);
    if (log.ready) return log;
    std::this_thread::sleep_for(poll_step);
  }
  ADD_FAILURE() << "the fake program never logged ready: " << program;
  return read_fake_log(program);
}

void become_subreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

std::optional<int> reap(int pid) {
  // Zero and negative numbers mean process groups or any child to waitpid and kill. A log without
  // a grandchild leaves 0, which must not reach them.
  if (pid <= 0) return std::nullopt;
  for (int i = 0; i < poll_limit; ++i) {
    int status = 0;
    // Gives 0 while the child still runs, its pid once it is collected, and -1 when it is not our
    // child.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    std::this_thread::sleep_for(poll_step);
  }
  ::kill(pid, SIGKILL);
  // Blocks until the killed child is collected, so that no zombie is left for later checks.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

namespace {
// The state letter and the process group from /proc/<pid>/stat.
std::optional<std::pair<char, int>> stat_of(int pid) {
  // Plain reads: the process may vanish while it is read (ESRCH), which streams throw on.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(n));
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // fields are counted from the last one: "12 (a) b) S 1 12" leaves " S 1 12".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  int ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  if (!rest) return std::nullopt;
  return std::pair(state, pgrp);
}
}  // namespace

bool is_zombie(int pid) {
  auto s = stat_of(pid);
  return s && s->first == 'Z';
}

bool wait_until_ended(int pid) {
  for (int i = 0; i < poll_limit; ++i) {
    auto s = stat_of(pid);
    if (!s || s->first == 'Z' || s->first == 'X') return true;
    std::this_thread::sleep_for(poll_step);
  }
  return false;
}

bool wait_until_gone(int pid) {
  for (int i = 0; i < poll_limit; ++i) {
    // A zombie still has a stat entry, so this keeps waiting until something reaps it.
    if (!stat_of(pid)) return true;
    std::this_thread::sleep_for(poll_step);
  }
  return false;
}

std::optional<int> process_group_of(int pid) {
  auto s = stat_of(pid);
  if (!s) return std::nullopt;
  return s->second;
}

std::optional<std::string> descriptor_target(int pid, int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return target.string();
}

}  // namespace hm::test
