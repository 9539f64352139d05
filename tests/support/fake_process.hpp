// Helpers for tests of process supervision: a fake program (a bash script standing in for
// a long-running runtime) that logs how it was started, keeps a grandchild in its process
// group and reacts to SIGTERM as asked; and ways to observe processes from /proc.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::test {

enum class OnTerm {
  honour,  // traps SIGTERM, logs "term", exits with status 7
  ignore,  // ignores SIGTERM (and so does its grandchild)
  gone,    // exits with status 3 right after logging, before any grandchild
};

// Writes an executable script at `path`. It appends to `path` + ".log": its pid, working
// directory, each argument, what its standard input is, a few variables, then (unless
// `gone`) the pid of a grandchild it leaves in its process group, and "ready". With a
// subreaper test (become_subreaper) the grandchild is the test's to reap.
void write_fake_program(const std::filesystem::path& path, OnTerm on_term);

struct FakeLog {
  int pid = 0;
  int grandchild = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::string stdin_target;
  std::map<std::string, std::string> vars;  // HM_FAKE_VAR, HOME, PATH ("set")
  bool ready = false;
  bool term = false;
};

FakeLog read_fake_log(const std::filesystem::path& program);
// Waits until the script has logged "ready" (fails the test after 10 s).
FakeLog wait_until_ready(const std::filesystem::path& program);

// Orphaned descendants of our children become our children, so a test can see how a
// grandchild ended (and that nothing else reaped it).
void become_subreaper();
// Waits for an adopted or own child to end and reaps it: its wait status, or none when it
// is not our child or still runs after 10 s (it is then killed).
std::optional<int> reap(int pid);
// Waits until /proc shows `pid` as ended (a zombie) or gone; false after 10 s.
bool wait_until_ended(int pid);
// Waits until /proc no longer lists `pid` (it was reaped); false after 10 s.
bool wait_until_gone(int pid);
bool is_zombie(int pid);
std::optional<int> process_group_of(int pid);
// Where a process's descriptor points, as readlink gives it; none when it is not open.
std::optional<std::string> descriptor_target(int pid, int fd);

// Runs one coroutine to its end on a private io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace hm::test
