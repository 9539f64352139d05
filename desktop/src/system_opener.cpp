#include "desktop/src/system_opener.hpp"

#include "core/sys/spawn.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace hm::desktop {

namespace {
constexpr const char* opener_program = "xdg-open";
}

boost::asio::awaitable<std::expected<void, std::string>> open_with_system_handler(std::string target) {
  ProcessSpec spec;
  spec.name = "system URL opener";
  spec.program = opener_program;
  // The target is one argument of its own; it never reaches a shell.
  spec.args = {std::move(target)};
  auto child = spawn_process(spec);
  if (!child) {
    if (child.error() == std::errc::no_such_file_or_directory)
      co_return std::unexpected(std::string(opener_program) + " was not found on the search path");
    co_return std::unexpected(std::string("cannot start ") + opener_program + ": " + child.error().message());
  }
  // The opener may run the browser in the foreground; only this coroutine waits for it.
  auto waited = co_await child->wait(std::nullopt);
  if (!waited)
    co_return std::unexpected(std::string("waiting for ") + opener_program + ": " + waited.error().message());
  const int status = **waited;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::expected<void, std::string>();
  if (WIFEXITED(status))
    co_return std::unexpected(std::string(opener_program) + " exited with status " +
                              std::to_string(WEXITSTATUS(status)));
  co_return std::unexpected(std::string(opener_program) + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace hm::desktop
