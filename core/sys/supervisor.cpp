#include "core/sys/supervisor.hpp"

#include "core/sys/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace hm {

namespace asio = boost::asio;

namespace {

// How often a stop looks whether the rest of a group has ended: no event tells us.
constexpr std::chrono::milliseconds group_poll_step{20};

// The state letter and process group of /proc/<pid>/stat; none when it cannot be read
// (the process may vanish while it is read).
std::optional<std::pair<char, int>> state_and_group(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  fd.reset();
  if (n <= 0) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold anything, so look after its last ')'.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  const char state = text[close + 2];
  auto rest = text.substr(close + 4);
  const auto ppid_end = rest.find(' ');
  if (ppid_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(ppid_end + 1);
  int group = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), group).ec != std::errc()) return std::nullopt;
  return std::pair(state, group);
}

}  // namespace

bool group_has_live_members(int group, int except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    if (std::atoi(name) == except) continue;
    const auto seen = state_and_group(name);
    // Zombies and dying processes run nothing any more.
    if (seen && seen->second == group && seen->first != 'Z' && seen->first != 'X' && seen->first != 'x') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::expected<ChildProcess, std::error_code> spawn_child(const ProcessSpec& spec) {
  return spawn_process(spec, SpawnOptions{.own_process_group = true});
}

bool send_unix_signal(int pid, int signal) {
  if (pid <= 0) return false;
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto pid = child_.id();
  // Looked at, not reaped: while the child is a zombie its pid, and so its group id, stays
  // ours, and the group can still be signalled without hitting a recycled id.
  auto ended = child_.try_wait(Reap::no);
  if (ended && *ended) {
    // It ended by itself; what it left running in its group is stopped the same way.
    if (!pid || !group_has_live_members(*pid, *pid)) co_return finish(child_.try_wait());
    send_unix_signal(*pid, SIGTERM);
  } else {
    if (pid) send_unix_signal(*pid, SIGTERM);
    auto waited = co_await child_.wait(timeout, Reap::no);
    if (!waited) {
      exited_ = true;
      co_return std::unexpected(waited.error());
    }
    if (!*waited) {
      // The grace period ran out: force the whole group.
      if (pid) send_unix_signal(*pid, SIGKILL);
      (void)child_.kill();
      auto reaped = co_await child_.wait(std::nullopt);
      co_return finish(reaped);
    }
  }
  // The child has ended within the grace period; the rest of its group gets what is left.
  if (pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (group_has_live_members(*pid, *pid) && std::chrono::steady_clock::now() < deadline) {
      timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + group_poll_step));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (group_has_live_members(*pid, *pid)) send_unix_signal(*pid, SIGKILL);
  }
  co_return finish(child_.try_wait());
}

ProcessResult ManagedProcess::finish(const std::expected<std::optional<int>, std::error_code>& reaped) {
  exited_ = true;
  if (!reaped) return std::unexpected(reaped.error());
  if (*reaped) record_status(**reaped);
  return ProcessResult();
}

asio::awaitable<ProcessResult> ManagedProcess::stop() { return stop_with_timeout(policy_.stop_grace); }

void ManagedProcess::release() {
  if (exited_) return;
  auto ended = child_.try_wait(Reap::no);
  if (!ended) return;
  auto pid = child_.id();
  if (!pid || *pid <= 0) return;
  if (!*ended) {
    send_unix_signal(*pid, SIGKILL);
    (void)child_.kill();
  } else if (group_has_live_members(*pid, *pid)) {
    // The child ended by itself but left members of its group running.
    send_unix_signal(*pid, SIGKILL);
  }
  // The child's own release reaps it in the background.
}

ManagedProcess::~ManagedProcess() { release(); }

ManagedProcess& ManagedProcess::operator=(ManagedProcess&& other) noexcept {
  if (this != &other) {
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
