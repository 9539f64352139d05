// Starting child processes. Every child the program starts goes through spawn_process:
// standard input from the null device, no descriptor above 2 passed on (the gateway's
// listener and connections stay ours), a clean signal mask and default SIGPIPE.
#pragma once
#include "core/sys/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hm {

struct ProcessSpec {
  std::string name;     // a label only
  std::string program;  // a path, or a name looked up on the search path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::filesystem::path> cwd;              // the program's own when absent
};

// Whether a wait collects the child's end (its pid is free for reuse afterwards) or only
// looks: a child that is looked at stays a zombie, so its pid and its process group id
// stay taken and may still be signalled.
enum class Reap { yes, no };

struct SpawnOptions {
  bool own_process_group = false;  // a new process group whose id is the child's pid
  bool null_output = false;        // standard output and error on the null device, else inherited
  // A descriptor of ours that becomes the child's standard output (a pipe the program
  // reads as it comes); -1: as `null_output` says.
  int output_fd = -1;
  // A descriptor of ours the child inherits as its descriptor 3, the one exception to
  // "nothing above 2": a pipe's write end, whose other end sees its end once the child
  // and everything it started have ended. -1: none.
  int inherited_fd = -1;
};

// One spawned child. It is reaped at most once, by its pid; after that (or after it was
// found to be no child of ours any more) no signal is ever sent to its pid again, so a
// recycled pid is never hit. Releasing a child that still runs kills it (the pid alone)
// and reaps it in the background.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The pid while the child has not been reaped.
  std::optional<int> id() const;

  // Without blocking: the wait status when the child has ended (reaped now unless
  // `reap` is no), none while it runs, or the error of the question.
  std::expected<std::optional<int>, std::error_code> try_wait(Reap reap = Reap::yes);

  // Waits for the end on the awaiting coroutine's executor: the wait status, none when
  // `limit` ran out first, or the error of the wait.
  boost::asio::awaitable<std::expected<std::optional<int>, std::error_code>> wait(
      std::optional<std::chrono::milliseconds> limit, Reap reap = Reap::yes);

  // SIGKILL to the child itself (not its group), unless it was reaped.
  std::error_code kill();

 private:
  void close_pidfd();
  int pid_ = 0;
  UniqueFd pidfd_;  // readable once the child has ended; none when the kernel offers none
  bool reaped_ = false;
  bool lost_ = false;  // reaped by someone else: no longer ours to signal or wait for
};

// Starts the process as described above; the program's error when it cannot be started.
std::expected<ChildProcess, std::error_code> spawn_process(const ProcessSpec& spec, SpawnOptions options = {});

}  // namespace hm
