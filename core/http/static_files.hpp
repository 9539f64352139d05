// Serving a built single-page web application from a directory: no listing, no path
// outside the directory, the top-level index.html as the 404 page.
#pragma once
#include "core/http/http_server.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace hm {

// The file a request path names inside `root`, or none when the path cannot name a file
// there (invalid UTF-8 after decoding, a ".." part, a root, an embedded NUL).
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& root, std::string_view raw_path);

// A single byte range of a file of `size` bytes, from a Range header value.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeResult { whole, partial, unsatisfiable };
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// The content type for a file name, by extension.
std::string content_type_for(const std::filesystem::path& file);

// HTTP dates (IMF-fixdate); parse also takes the two obsolete forms.
std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

boost::asio::awaitable<http::FallbackOutcome> serve_static(http::FallbackContext& ctx, const std::string& dir);

}  // namespace hm
