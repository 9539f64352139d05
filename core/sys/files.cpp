/*
 * Files are read in chunks of up to 16 KiB with read(2), and a call interrupted by a signal is
 * repeated. read_lines splits the string read_file returns. for_each_line leaves its descriptor
 * open and carries an unfinished line over to the next chunk.
 */
#include "core/sys/files.hpp"

#include "core/sys/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace hm::files {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A directory opens but fails to read (EISDIR).
    if (n < 0) return std::nullopt;
    return content;
  }
}

std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path) {
  const auto content = read_file(path);
  if (!content) return std::nullopt;
  std::vector<std::string> lines;
  // For "a\nb" start goes 0, 2, 4; for "a\n" it stops at 2, so a final '\n' adds no empty line.
  for (std::size_t start = 0; start < content->size();) {
    const auto end = std::min(content->find('\n', start), content->size());
    lines.emplace_back(*content, start, end - start);
    start = end + 1;
  }
  return lines;
}

LinesEnd for_each_line(int fd, std::size_t max_line, const std::function<bool(std::string_view)>& on_line) {
  std::string line;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LinesEnd::failed;
    if (n == 0) {
      if (!line.empty() && !on_line(line)) return LinesEnd::stopped;
      return LinesEnd::end;
    }
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const auto end = piece.find('\n');
      const auto part = piece.substr(0, end);
      // The line held never exceeds max_line, so the subtraction cannot wrap: with a max_line of
      // 10 and 8 bytes held, a part of 3 is refused before it is copied.
      if (part.size() > max_line - line.size()) return LinesEnd::too_long;
      line += part;
      if (end == std::string_view::npos) break;
      if (!on_line(line)) return LinesEnd::stopped;
      // The view given to on_line points into this string, so it holds only during that call.
      line.clear();
      piece.remove_prefix(end + 1);
    }
  }
}

}  // namespace hm::files
