/*
 * Starts a child in its own process group and ends that group either gently, through
 * stop_with_timeout(), or with SIGKILL from release() when the owner is destroyed or assigned
 * over. Both check exited_ and poll the child before signalling, so a child already known to have
 * ended is not signalled through a pid the system may have reused.
 */
#include "core/supervisor.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace hm {

namespace asio = boost::asio;

std::expected<ChildProcess, std::error_code> spawn_child(const ProcessSpec& spec) {
  return spawn_process(spec, SpawnOptions{.own_process_group = true});
}

bool send_unix_signal(int pid, int signal) {
  // Zero would address the caller's own group, and a negative pid would be negated into an
  // unrelated process.
  if (pid <= 0) return false;
  // A negative argument addresses a group: child 1234 is signalled as -1234, which also reaches
  // descendants still in its group. If that fails, the single process is tried.
  if (::kill(-pid, signal) == 0) return true;
  return ::kill(pid, signal) == 0;
}

ManagedProcess::ManagedProcess(ChildProcess child, const ProcessSpec& spec, const ProcessPolicy& policy)
    : child_(std::move(child)), name_(spec.name), spec_(spec), policy_(policy) {}

std::expected<ManagedProcess, std::error_code> ManagedProcess::spawn_with_policy(const ProcessSpec& spec,
                                                                                 const ProcessPolicy& policy) {
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  return ManagedProcess(std::move(*child), spec, policy);
}

void ManagedProcess::record_status(int wait_status) {
  if (WIFEXITED(wait_status))
    last_exit_code_ = WEXITSTATUS(wait_status);
  else
    last_exit_code_.reset();
}

asio::awaitable<ProcessResult> ManagedProcess::stop_with_timeout(std::chrono::milliseconds timeout) {
  if (exited_) co_return ProcessResult();
  if (auto ended = child_.try_wait(); ended && *ended) {
    record_status(**ended);
    exited_ = true;
    co_return ProcessResult();
  }
  const auto pid = child_.id();
  if (pid) send_unix_signal(*pid, SIGTERM);

  auto waited = co_await child_.wait(timeout);
  // The outer value tells whether waiting worked, the inner one whether a status arrived; an empty
  // inner value means timeout.
  if (waited && !*waited) {
    // The grace period ran out: force the whole group.
    if (pid) send_unix_signal(*pid, SIGKILL);
    (void)child_.kill();
    waited = co_await child_.wait(std::nullopt);
  }
  exited_ = true;
  if (!waited) co_return std::unexpected(waited.error());
  record_status(**waited);
  co_return ProcessResult();
}

asio::awaitable<ProcessResult> ManagedProcess::stop() { return stop_with_timeout(policy_.stop_grace); }

void ManagedProcess::release() {
  if (exited_) return;
  auto ended = child_.try_wait();
  if (!ended || *ended) return;
  if (auto pid = child_.id(); pid && *pid > 0) {
    send_unix_signal(*pid, SIGKILL);
    (void)child_.kill();
  }
  // The child's own release reaps it in the background.
}

ManagedProcess::~ManagedProcess() { release(); }

ManagedProcess& ManagedProcess::operator=(ManagedProcess&& other) noexcept {
  if (this != &other) {
    // The current child must be dealt with before its handle is overwritten.
    release();
    child_ = std::move(other.child_);
    name_ = std::move(other.name_);
    spec_ = std::move(other.spec_);
    last_exit_code_ = other.last_exit_code_;
    policy_ = other.policy_;
    restart_count_ = other.restart_count_;
    exited_ = other.exited_;
  }
  return *this;
}

}  // namespace hm
