/*
 * Answers GET and HEAD requests with files from one directory. serve_static maps the raw path to a
 * file name, opens it on the blocking pool, applies the conditional headers, then a Range, and
 * streams the bytes in chunks. A path that names nothing falls back to the top-level index.html
 * with status 404, while an unexpected system error gives an empty 500. Size and modification time
 * come from the opened descriptor, and the writers' boolean results help decide whether the
 * connection is kept.
 */
#include "core/http/static_files.hpp"

#include "core/base/text.hpp"
#include "core/http/http_rules.hpp"
#include "core/sys/blocking.hpp"
#include "core/sys/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

namespace hm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr std::size_t chunk_size = 65'536;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct FileOpen {
  enum class Kind { file, directory, missing, failed } kind;
  UniqueFd fd{};
  struct stat st {};
};

// These errors lead to the 404 page, so a file without read permission looks the same to the
// client as an absent one. Others, such as EIO or EMFILE, end as a 500.
bool counts_as_missing(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ENAMETOOLONG || err == ELOOP;
}

// Makes blocking system calls, so serve_static runs it on the blocking pool. The result starts as
// `failed`, and `fd` is filled only for the `file` kind.
FileOpen open_entry(const fs::path& p) {
  FileOpen r{FileOpen::Kind::failed};
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    r.kind = counts_as_missing(errno) ? FileOpen::Kind::missing : FileOpen::Kind::failed;
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    r.kind = FileOpen::Kind::directory;
    r.st = st;
    return r;
  }
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    r.kind = counts_as_missing(errno) ? FileOpen::Kind::missing : FileOpen::Kind::failed;
    return r;
  }
  // Takes the metadata again from the descriptor, because the path may name something else by now
  // than it did at stat(). Size and time then belong to the file that is actually sent.
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return r;
  r.kind = FileOpen::Kind::file;
  r.fd = std::move(fd);
  r.st = st;
  return r;
}

}  // namespace

// Rebuilds the path part by part under `root`: "/a//./b.js" gives root/a/b.js and "/" gives `root`
// itself. "/a/../b" gives none, although it would stay inside.
std::optional<fs::path> static_file_path(const fs::path& root, std::string_view raw_path) {
  while (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  // Decoding comes before the checks and the split, so "%2e%2e" is recognised as ".." and "%2F"
  // separates parts like a plain slash.
  std::string decoded = text::percent_decode(raw_path);
  if (!text::valid_utf8(decoded)) return std::nullopt;
  if (!decoded.empty() && decoded.front() == '/') return std::nullopt;
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path out = root;
  std::size_t start = 0;
  // The `<=` lets the last part be handled and still ends: "a/b" has starts 0 and 2, then 4, which
  // is past its size of 3.
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view part(decoded.data() + start, end - start);
    if (part == "..") return std::nullopt;
    // A part never holds a slash, which matters because `/=` with an absolute operand would
    // replace `root` instead of extending it.
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// A header that is not understood gives `whole`, as if it had not been sent, and `out` is written
// only for `partial`. For a file of 2000 bytes, "bytes=-500" gives 1500 to 1999, "bytes=100-9999"
// gives 100 to 1999, "bytes=2000-" is unsatisfiable and "bytes=9-3" gives `whole`.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return RangeResult::whole;
  auto spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return RangeResult::whole;  // several ranges: send it whole
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::whole;
  auto parse_num = [](std::string_view t, std::uint64_t& v) {
    // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 unsigned bits, so
    // the sum below cannot overflow.
    if (t.empty() || t.size() > 19) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last N bytes
    std::uint64_t n = 0;
    if (!parse_num(b, n)) return RangeResult::whole;
    if (n == 0 || size == 0) return RangeResult::unsatisfiable;
    // A suffix longer than the file means all of it; the comparison also keeps the subtraction
    // from wrapping.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!parse_num(a, first)) return RangeResult::whole;
    if (b.empty()) {
      // `size - 1` would wrap for an empty file. The 0 used instead is never sent, since the
      // `first >= size` test below refuses any range of an empty file.
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_num(b, last) || last < first) return RangeResult::whole;
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    if (first >= size) return RangeResult::unsatisfiable;
  }
  out = {first, last};
  return RangeResult::partial;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},
      {".xml", "text/xml"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".avif", "image/avif"},
      {".ico", "image/x-icon"},     {".wasm", "application/wasm"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},
      {".pdf", "application/pdf"},  {".webmanifest", "application/manifest+json"},
  };
  // Only the last extension counts and its case does not: "photo.JPG" gives image/jpeg. An unknown
  // or absent extension gives the generic binary type.
  std::string ext = file.extension().string();
  for (auto& c : ext) c = text::ascii_lower(c);
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// For example, 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT". strftime takes the day and month
// names from the process's C locale, so the English names depend on it.
std::string format_http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A fresh `tm` for each format keeps fields filled by a failed attempt out of the next one.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must match, so trailing characters reject a format. timegm reads the fields
    // as UTC, whatever the local time zone.
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

awaitable<bool> write_empty(http::FallbackContext& ctx, unsigned status, bool keep_alive, http::Headers headers = {}) {
  auto response = http::Response::empty(status);
  response.headers = std::move(headers);
  co_return co_await http::write_response(ctx, std::move(response), keep_alive);
}

// Sends the head, then bytes [first, last] of the file in chunks.
awaitable<bool> send_file(http::FallbackContext& ctx, bhttp::response<bhttp::empty_body>& res, int fd,
                          std::uint64_t first, std::uint64_t length, bool head, bool keep_alive) {
  // This head does not pass through write_response, so the CORS fields have to be added here.
  ctx.add_cors_headers(res.base());
  res.keep_alive(keep_alive);
  res.content_length(length);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  auto [ec, n] = co_await bhttp::async_write_header(ctx.stream, sr, as_tuple_awaitable);
  if (ec) co_return false;
  // A HEAD answer ends here, still declaring the length that a GET would send.
  if (head) co_return true;
  std::vector<char> buf(chunk_size);
  std::uint64_t offset = first, remaining = length;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
    // The lambda may refer to locals because the coroutine stays suspended until the read is done.
    // pread can return less than asked, so both counters advance by `got`; 150,000 bytes normally
    // go out as 65,536, 65,536 and 18,928.
    ssize_t got =
        co_await blocking_pool().run([&] { return ::pread(fd, buf.data(), want, static_cast<off_t>(offset)); });
    if (got <= 0) co_return false;  // the file shrank or failed: the answer ends early
    auto [wec, wn] = co_await asio::async_write(ctx.stream, asio::buffer(buf.data(), static_cast<std::size_t>(got)),
                                                as_tuple_awaitable);
    if (wec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

// What a conditional request gets instead of the file: 412 when the file changed after
// If-Unmodified-Since, 304 when it did not change after If-Modified-Since.
struct EarlyAnswer {
  unsigned status;
  http::Headers headers;
};
// Compares whole seconds and ignores a date that does not parse. With an mtime of 1000,
// If-Modified-Since 1000 gives 304 and 999 gives none. If-Unmodified-Since is tested first, so its
// 412 wins.
template <class Request>
std::optional<EarlyAnswer> precondition_answer(const Request& req, std::int64_t mtime) {
  if (auto it = req.find(bhttp::field::if_unmodified_since); it != req.end()) {
    if (auto since = parse_http_date(it->value()); since && mtime > *since) return EarlyAnswer{412, {}};
  }
  if (auto it = req.find(bhttp::field::if_modified_since); it != req.end()) {
    if (auto since = parse_http_date(it->value()); since && mtime <= *since)
      return EarlyAnswer{304, {{"Last-Modified", format_http_date(mtime)}}};
  }
  return std::nullopt;
}

}  // namespace

awaitable<http::FallbackOutcome> serve_static(http::FallbackContext& ctx, const std::string& dir) {
  auto& req = ctx.parser.get();
  const bool request_has_body = http::request_has_body(ctx.parser);
  // No request body is read here. Its bytes would be taken for the next request on a kept
  // connection, so such a connection is closed after the answer.
  const bool keep_alive = req.keep_alive() && !request_has_body;
  auto outcome = [&](bool ok) {
    return ok && keep_alive ? http::FallbackOutcome::keep_alive : http::FallbackOutcome::close;
  };

  const auto method = req.method();
  if (method != bhttp::verb::get && method != bhttp::verb::head) {
    std::vector<std::pair<std::string, std::string>> allow{{"allow", "GET,HEAD"}};
    co_return outcome(co_await write_empty(ctx, 405, keep_alive, std::move(allow)));
  }
  const bool head = method == bhttp::verb::head;
  fs::path root = dir;

  auto target = static_file_path(root, ctx.path);
  // A path ending in "/" asks for that directory's index.html.
  if (target && ctx.path.ends_with('/')) *target /= "index.html";
  // Stays `missing` when the path was refused, so a refused path gets the same 404 page as an
  // absent file.
  FileOpen entry{FileOpen::Kind::missing};
  if (target) entry = co_await blocking_pool().run([&] { return open_entry(*target); });
  if (entry.kind == FileOpen::Kind::directory) {
    if (!ctx.path.ends_with('/')) {
      // The redirect makes the page's relative links resolve inside the directory. The query is
      // carried over: "/docs?v=1" goes to "/docs/?v=1".
      std::string location = ctx.path + "/";
      auto q = ctx.path_and_query.find('?');
      if (q != std::string::npos) location += ctx.path_and_query.substr(q);
      std::vector<std::pair<std::string, std::string>> redirect{{"location", location}};
      co_return outcome(co_await write_empty(ctx, 307, keep_alive, std::move(redirect)));
    }
    // Reached when "index.html" is itself a directory.
    entry.kind = FileOpen::Kind::missing;
  }

  unsigned status = 200;
  if (entry.kind == FileOpen::Kind::missing) {
    // The single-page application's own router decides; the client sees its index with 404.
    status = 404;
    // `target` is replaced too, because the content type below is derived from it.
    target = root / "index.html";
    entry = co_await blocking_pool().run([&] { return open_entry(*target); });
    if (entry.kind != FileOpen::Kind::file) {
      co_return outcome(co_await write_empty(ctx, entry.kind == FileOpen::Kind::failed ? 500 : 404, keep_alive));
    }
  }
  if (entry.kind == FileOpen::Kind::failed) co_return outcome(co_await write_empty(ctx, 500, keep_alive));

  // Owned by this coroutine's frame, so the descriptor stays open until send_file has finished.
  const UniqueFd fd = std::move(entry.fd);
  const auto size = static_cast<std::uint64_t>(entry.st.st_size);
  const std::int64_t mtime = entry.st.st_mtim.tv_sec;

  bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(status), 11);
  res.set(bhttp::field::content_type, content_type_for(*target));
  res.set(bhttp::field::last_modified, format_http_date(mtime));
  res.set(bhttp::field::accept_ranges, "bytes");

  // Conditions and ranges apply only to the file that was asked for; on the fallback page a 304 or
  // 206 would hide the 404.
  if (status == 200) {
    if (auto early = precondition_answer(req, mtime))
      co_return outcome(co_await write_empty(ctx, early->status, keep_alive, std::move(early->headers)));
    if (auto it = req.find(bhttp::field::range); it != req.end()) {
      ByteRange range;
      switch (parse_range(it->value(), size, range)) {
        case RangeResult::unsatisfiable: {
          http::Headers unsatisfied{{"content-range", "bytes */" + std::to_string(size)}};
          co_return outcome(co_await write_empty(ctx, 416, keep_alive, std::move(unsatisfied)));
        }
        case RangeResult::partial: {
          res.result(bhttp::status::partial_content);
          res.set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                   std::to_string(range.last) + "/" + std::to_string(size));
          // Both ends are inclusive: 0 to 99 is 100 bytes.
          const auto length = range.last - range.first + 1;
          co_return outcome(co_await send_file(ctx, res, fd.get(), range.first, length, head, keep_alive));
        }
        case RangeResult::whole: break;
      }
    }
  }
  co_return outcome(co_await send_file(ctx, res, fd.get(), 0, size, head, keep_alive));
}

}  // namespace hm
