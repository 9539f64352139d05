/*
 * Launches a program with posix_spawn and hands it back as a ChildProcess that tracks, waits for
 * and kills it. Before the spawn, the program is located, the argument and environment strings are
 * built, and the descriptors meant for the child are copied out of the way. Afterwards try_wait is
 * where the child's end is detected: wait loops around it, sleeping on the process descriptor or a
 * short timer in between. Its results set the reaped and lost flags, which id, kill and the
 * destructor consult before the pid is signalled.
 */
#include "core/sys/spawn.hpp"

#include "core/config/config.hpp"
#include "core/sys/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace hm {
namespace {

namespace asio = boost::asio;

std::error_code last_error() { return {errno, std::system_category()}; }

// The spec's own PATH when it sets one, else ours; the exec default when none is set.
std::string search_path(const ProcessSpec& spec) {
  // Searched from the back so that a repeated PATH resolves to its last value, the one
  // child_environment passes on.
  for (auto it = spec.env.rbegin(); it != spec.env.rend(); ++it)
    if (it->first == "PATH") return it->second;
  if (auto path = search_path_setting()) return *path;
  return "/bin:/usr/bin";
}

// A program name without "/" is looked up on the search path the way exec does: the
// first executable regular file wins; a candidate that exists but may not be run
// gives EACCES when nothing better is found.
std::expected<std::string, std::error_code> locate_program(const ProcessSpec& spec) {
  if (spec.program.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  // Returned unchecked: a wrong path shows up as posix_spawn's error. A relative one is resolved
  // after the chdir action, so from spec.cwd when that is set.
  if (spec.program.find('/') != std::string::npos) return spec.program;
  const std::string path = search_path(spec);
  int error = ENOENT;
  std::size_t start = 0;
  // The bound includes path.size() so that an empty last entry counts as the current directory:
  // "/bin:" gives "/bin", then start = 5 = size and ".".
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path dir = end == start ? std::string(".") : path.substr(start, end - start);
    const std::string candidate = (dir / spec.program).string();
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(std::error_code(error, std::system_category()));
}

// Our environment with the process's own pairs set on top (a later pair wins).
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : spec.env) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (std::size_t i = 0; i < spec.env.size(); ++i) {
    // A pair is dropped when its name comes again further on: A=1, B=2, A=3 leaves B=2, A=3.
    bool later = false;
    for (std::size_t j = i + 1; j < spec.env.size(); ++j) later = later || spec.env[j].first == spec.env[i].first;
    if (!later) out.push_back(spec.env[i].first + "=" + spec.env[i].second);
  }
  return out;
}

// The null-terminated array exec expects. It points into `texts`, which must outlive it and stay
// unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// On -1 the child is still usable: wait then polls on a timer instead of watching a descriptor.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

// A close-on-exec copy of a descriptor, numbered above the ones a child's are moved to;
// -1 stays -1. Closed when it goes.
struct Descriptor {
  // F_DUPFD_CLOEXEC picks the lowest free number from 10 up, so the copy can never be 0 to 3, the
  // numbers the child's descriptors are set up on.
  explicit Descriptor(int source) : copy(source < 0 ? -1 : ::fcntl(source, F_DUPFD_CLOEXEC, 10)), wanted(source >= 0) {}
  bool ok() const { return !wanted || copy; }
  int fd() const { return copy.get(); }
  UniqueFd copy;
  bool wanted;
};

// Reaps a child that was just sent SIGKILL, off the caller's thread.
void reap_in_background(int pid) {
  asio::post(blocking_pool().executor(), [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

// A child that ended but was only looked at also comes through here: the signal does nothing to a
// zombie, and the background wait frees its pid.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_ && !lost_) {
    ::kill(pid_, SIGKILL);
    reap_in_background(pid_);
  }
  close_pidfd();
}

// The source is left with pid 0, so its destructor neither signals nor reaps the child that moved
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)), reaped_(other.reaped_), lost_(other.lost_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the child held so far; when this goes out of scope its destructor kills and reaps
    // that child if it was not reaped or lost.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = other.reaped_;
    lost_ = other.lost_;
  }
  return *this;
}

void ChildProcess::close_pidfd() { pidfd_.reset(); }

std::optional<int> ChildProcess::id() const {
  if (pid_ <= 0 || reaped_ || lost_) return std::nullopt;
  return pid_;
}

// With Reap::no the same status can be asked for again and again; after a successful Reap::yes,
// further calls give ECHILD.
std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait(Reap reap) {
  if (pid_ <= 0 || lost_) return std::unexpected(std::error_code(ECHILD, std::system_category()));
  if (reaped_) return std::unexpected(std::error_code(ECHILD, std::system_category()));
  int status = 0;
  int got;
  if (reap == Reap::yes) {
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
  } else {
    siginfo_t info{};
    do {
      // WNOWAIT leaves the child a zombie. waitid reports through `info`, not a status word, so
      // the word waitpid would give is rebuilt below: exit code 3 becomes 3 << 8 = 768, death by
      // signal 9 becomes 9, and a core dump adds 0x80. Callers can then use WIFEXITED and its kin
      // either way.
      got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      got = info.si_pid;  // 0 while the child runs
      if (info.si_code == CLD_EXITED)
        status = (info.si_status & 0xff) << 8;
      else
        status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
  }
  if (got == 0) return std::optional<int>();
  if (got < 0) {
    const auto error = last_error();
    // The pid may already belong to another process, so it is given up for good: from here on id
    // is empty and neither kill nor the destructor signals it.
    if (error.value() == ECHILD) {
      lost_ = true;
      close_pidfd();
    }
    return std::unexpected(error);
  }
  if (reap == Reap::yes) {
    reaped_ = true;
    close_pidfd();
  }
  return std::optional<int>(status);
}

asio::awaitable<std::expected<std::optional<int>, std::error_code>> ChildProcess::wait(
    std::optional<std::chrono::milliseconds> limit, Reap reap) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Fixed once, so early wake-ups and repeated rounds do not extend the limit.
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    auto ended = try_wait(reap);
    if (!ended || *ended) co_return ended;
    // Checked after try_wait, so an end that coincides with the deadline is still reported, and a
    // limit of 0 gives exactly one look.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::optional<int>();

    asio::steady_timer timer(executor);
    // The stream_descriptor closes what it is given when the round ends; a duplicate keeps pidfd_
    // open for later rounds and waits.
    const int watch = pidfd_ ? ::dup(pidfd_.get()) : -1;
    if (watch >= 0) {
      // The descriptor turns readable when the child ends.
      asio::posix::stream_descriptor descriptor(executor, watch);
      if (deadline) {
        timer.expires_at(*deadline);
        // Whichever finishes first cancels the other. The outcome is ignored, since the next
        // round's try_wait and deadline check decide.
        co_await (descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      } else {
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      }
    } else {
      // No process descriptor from this kernel: look again shortly.
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      // With 4 ms left the timer fires after 4 ms, not 10.
      timer.expires_at(deadline ? std::min(next, *deadline) : next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// Only sends the signal: the child still has to be waited for, here or by the destructor.
std::error_code ChildProcess::kill() {
  if (!id()) return {ESRCH, std::system_category()};
  if (::kill(pid_, SIGKILL) != 0) return last_error();
  return {};
}

std::expected<ChildProcess, std::error_code> spawn_process(const ProcessSpec& spec, SpawnOptions options) {
  auto program = locate_program(spec);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> argv_texts;
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  auto env_texts = child_environment(spec);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  // Descriptors handed to the child are copied above the numbers they go to first: a
  // dup2 onto the same number would keep their close-on-exec flag.
  Descriptor output_copy(options.output_fd);
  Descriptor inherited_copy(options.inherited_fd);
  if (!output_copy.ok() || !inherited_copy.ok()) return std::unexpected(last_error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // output_fd takes precedence over null_output for standard output; standard error follows
  // null_output alone.
  if (output_copy.fd() >= 0)
    posix_spawn_file_actions_adddup2(&actions, output_copy.fd(), STDOUT_FILENO);
  else if (options.null_output)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.null_output) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int first_closed = STDERR_FILENO + 1;
  // File actions run in the order they are added. The move to 3 has to precede the closefrom,
  // which closes the copies at 10 and up; with an inherited descriptor closing starts at 4, else
  // at 3.
  if (inherited_copy.fd() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inherited_copy.fd(), first_closed);
    ++first_closed;
  }
  // Sockets and files of the program (the gateway's listener among them) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  sigset_t no_signals;
  // A signal mask survives exec, so without an empty one the child would start with whatever the
  // calling thread blocks.
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // a network program ignores it; its children should not
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    // Group 0 means the child's own pid. It is set in the child before exec, so the program never
    // runs in our group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // Without its flag, an attribute set above would be ignored.
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  // The error comes back as the return value, not in errno. The string vectors and descriptor
  // copies must live until this call returns; the caller's own descriptors stay open and remain
  // its to close.
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  // Nothing has waited for the child yet, so the pid still names it, even if it has already ended.
  return ChildProcess(pid, open_pidfd(pid));
}

}  // namespace hm
