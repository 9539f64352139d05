// Whole-file reads through a close-on-exec descriptor. The standard streams open files
// without it, so a child started by another thread at that moment (`tar`, the URL opener,
// the web view's processes) would inherit the descriptor.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::files {

// The whole content of the file at `path`, read to its end (also files whose size the
// system does not report, such as those under /proc). None when it cannot be opened or
// read, or is a directory.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The lines of the file at `path` without their '\n' (a last line without one counts), or
// none as for read_file.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path);

// How a line-by-line read of a descriptor ended: at the end of its data, because the
// caller stopped, at a line longer than allowed, or at a read error.
enum class LinesEnd { end, stopped, too_long, failed };

// Reads `fd` to its end a line at a time as the data comes (a pipe from a child), each
// line without its '\n' (a last line without one counts), never holding more than
// `max_line` bytes of one line: `on_line` answers whether to go on.
LinesEnd for_each_line(int fd, std::size_t max_line, const std::function<bool(std::string_view)>& on_line);

}  // namespace hm::files
