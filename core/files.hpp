// Whole-file reads through a close-on-exec descriptor. The standard streams open files
// without it, so a child started by another thread at that moment (`tar`, the URL opener,
// the web view's processes) would inherit the descriptor.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm::files {

// The whole content of the file at `path`, read to its end (also files whose size the
// system does not report, such as those under /proc). None when it cannot be opened or
// read, or is a directory.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The lines of the file at `path` without their '\n' (a last line without one counts), or
// none as for read_file.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path);

}  // namespace hm::files
