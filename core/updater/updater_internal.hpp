// Pieces the updater's own source files share; not for other modules.
#pragma once
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"
#include "core/sys/spawn.hpp"
#include "core/sys/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::updater_detail {

// The temporary directory as the system names it: TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir();

// The operating system's text for an error number ("No such file or directory").
std::string os_error_text(int error_number);

// A version text trimmed, without its leading "v" run and then its leading "V" run.
std::string bare_version(std::string_view text);

// Whether the path names a regular file (links followed). A path holding a NUL byte
// names nothing: the system call would see a shorter one.
bool is_regular_file(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor: 0, or the error number.
int write_all(int fd, std::string_view bytes);

// A pipe's two ends, close-on-exec, each closed when it goes; neither held when the pipe
// could not be made (errno tells why).
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe();
};

// A child that is not waited for: it is reaped in the background when it ends (it is not
// killed, as releasing a ChildProcess would).
void release_to_background(ChildProcess child);

// The search path as the program reads it, handed to a child so the programs it starts
// are found where ours are.
std::vector<std::pair<std::string, std::string>> search_path_environment();

}  // namespace hm::updater_detail
