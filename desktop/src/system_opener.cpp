#include "desktop/src/system_opener.hpp"

#include "core/env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace hm::desktop {

namespace {
constexpr const char* opener_program = "xdg-open";
}

std::expected<std::string, std::string> find_program_on_path(const std::string& program,
                                                             const std::string& path_list) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(program + " was not found on the search path");
}

std::expected<void, std::string> open_with_system_handler(const std::string& target) {
  auto program = find_program_on_path(opener_program, env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  if (!program) return std::unexpected(program.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The target is one argument of its own; it never reaches a shell.
  std::vector<char*> argv = {const_cast<char*>(opener_program), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start ") + opener_program + ": " + std::strerror(rc));

  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(std::string("waiting for ") + opener_program + ": " + std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return std::unexpected(std::string(opener_program) + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return std::unexpected(std::string(opener_program) + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace hm::desktop
