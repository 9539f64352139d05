// Supervision of child processes: a child is spawned in a process group of its own, stopped
// politely (SIGTERM to the group, a grace period, then SIGKILL), and killed with its group
// when its record is released. Only children spawned here are reaped, each by its own pid,
// and only once nothing else of its group runs or the group was killed: until then the
// child's zombie keeps the group id from being reused.
#pragma once
#include "core/sys/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hm {

// Carried along with a process record. Nothing restarts a child that has ended; the
// restart fields are kept for the record only. stop() uses stop_grace.
struct ProcessPolicy {
  std::chrono::milliseconds restart_backoff{250};
  std::chrono::milliseconds stop_grace{5000};
  std::uint32_t max_restarts = 3;
};

using ProcessResult = std::expected<void, std::error_code>;

// Spawns the process: standard input from /dev/null, standard output and error inherited,
// no other descriptor passed on, a new process group whose id is the child's pid.
std::expected<ChildProcess, std::error_code> spawn_child(const ProcessSpec& spec);

// Sends `signal` to the process group `pid`, or failing that to the process `pid`; false
// for a pid of 0 or below (nothing is sent) or when neither delivery succeeded.
bool send_unix_signal(int pid, int signal);

// Whether a process of group `group` other than `except` still runs (zombies do not count).
bool group_has_live_members(int group, int except);

class ManagedProcess {
 public:
  static std::expected<ManagedProcess, std::error_code> spawn_with_policy(const ProcessSpec& spec,
                                                                          const ProcessPolicy& policy);

  // SIGTERM to the group and at most `timeout` for the child's end, then SIGKILL to the
  // group and the child and a wait without limit. A child that ends in time is left
  // unreaped while the rest of its group gets what remains of `timeout`; the group is then
  // killed if anything of it still runs, and the child reaped. A child that had already
  // ended is reaped at once when its group is empty, and otherwise its group is stopped
  // the same way. Succeeds at once when a stop already saw the end. The record must
  // outlive the await.
  boost::asio::awaitable<ProcessResult> stop_with_timeout(std::chrono::milliseconds timeout);
  // The same with the policy's grace period.
  boost::asio::awaitable<ProcessResult> stop();

  // Releasing a child that still runs sends SIGKILL to its group and to it, and one that
  // ended by itself SIGKILL to what still runs of its group; never waits.
  ~ManagedProcess();
  ManagedProcess(ManagedProcess&&) noexcept = default;
  ManagedProcess& operator=(ManagedProcess&& other) noexcept;

  const std::string& name() const { return name_; }
  const ProcessSpec& spec() const { return spec_; }
  const ProcessPolicy& policy() const { return policy_; }
  std::optional<std::int32_t> last_exit_code() const { return last_exit_code_; }
  std::uint32_t restart_count() const { return restart_count_; }
  bool exited() const { return exited_; }
  std::optional<int> pid() const { return child_.id(); }

 private:
  ManagedProcess(ChildProcess child, const ProcessSpec& spec, const ProcessPolicy& policy);
  void record_status(int wait_status);
  // Marks the end as seen and records the reaped status.
  ProcessResult finish(const std::expected<std::optional<int>, std::error_code>& reaped);
  void release();

  ChildProcess child_;
  std::string name_;
  ProcessSpec spec_;
  std::optional<std::int32_t> last_exit_code_;
  ProcessPolicy policy_;
  std::uint32_t restart_count_ = 0;
  bool exited_ = false;
};

}  // namespace hm
