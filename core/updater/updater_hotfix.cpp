// Web hotfix bundles: eligibility, the apply with its checks in order, the archive's
// member check before `tar` unpacks anything, the swap with its rollback, and the status.
#include "core/base/text.hpp"
#include "core/http/http_client.hpp"
#include "core/sys/blocking.hpp"
#include "core/sys/files.hpp"
#include "core/sys/spawn.hpp"
#include "core/updater/updater.hpp"
#include "core/updater/updater_internal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace hm {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The trimmed content of a version file; empty when it cannot be read.
std::string read_version_file(const fs::path& path) {
  const auto content = files::read_file(path);
  return content ? text::trim(*content) : std::string();
}

}  // namespace

bool is_web_hotfix_eligible(std::string_view app_version, std::string_view web_version) {
  const std::string app = updater_detail::bare_version(app_version);
  const std::string web = updater_detail::bare_version(web_version);
  if (web.empty()) return false;
  if (parse_semver(web) > parse_semver(app)) return true;
  return web.starts_with(app + "-web.");
}

std::optional<fs::path> active_web_dist_dir(const fs::path& data_dir, std::string_view app_version) {
  const fs::path dir = data_dir / "web-dist";
  if (!updater_detail::is_regular_file(dir / "index.html")) return std::nullopt;
  const auto version = files::read_file(dir / ".version");
  if (!version || !is_web_hotfix_eligible(app_version, text::trim(*version))) return std::nullopt;
  return dir;
}

nlohmann::ordered_json WebHotfixApplyResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["updated"] = updated;
  out["reason"] = reason;
  if (web_version) out["web_version"] = *web_version;
  if (min_app_version) out["min_app_version"] = *min_app_version;
  if (active_dir) out["active_dir"] = *active_dir;
  if (sha256) out["sha256"] = *sha256;
  return out;
}

WebHotfixStatus UpdateManager::web_hotfix_status(std::string_view app_version) const {
  WebHotfixStatus status;
  if (auto dir = active_web_dist_dir(web_hotfix_dir_, app_version)) {
    status.active = true;
    status.active_dir = dir->string();
    if (std::string version = read_version_file(*dir / ".version"); !version.empty()) status.active_version = version;
  }
  const WebHotfixStatus stored = stored_web_hotfix_status();
  status.last_reason = stored.last_reason;
  status.last_error = stored.last_error;
  status.updated_at = stored.updated_at;
  return status;
}

void UpdateManager::record_web_hotfix_outcome(const WebHotfixApplyResult& result) {
  const bool quiet =
      result.reason == "no_web_bundle" || result.reason == "already_bundled" || result.reason == "already_synced";
  update_web_hotfix_status([&](WebHotfixStatus& s) {
    s.last_reason = result.reason;
    if (!result.updated && !quiet)
      s.last_error = result.reason;
    else
      s.last_error.reset();
    s.updated_at = now_epoch_ms();
    if (result.updated) {
      s.active = true;
      s.active_version = result.web_version;
      s.active_dir = result.active_dir;
    }
  });
}

// ---------------------------------------------------------------- archive members

namespace {

// Reads one C-quoted text ("..." with backslash escapes, octal for other bytes) at the
// start of `in`, leaving `in` after its closing quote.
bool read_c_quoted(std::string_view& in, std::string& out) {
  if (in.empty() || in.front() != '"') return false;
  in.remove_prefix(1);
  out.clear();
  while (!in.empty()) {
    char c = in.front();
    in.remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (in.empty()) return false;
    c = in.front();
    in.remove_prefix(1);
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\':
      case '"':
      case '?':
      case '\'': out += c; break;
      default: {
        if (c < '0' || c > '7') return false;
        unsigned value = static_cast<unsigned>(c - '0');
        for (int i = 0; i < 2 && !in.empty() && in.front() >= '0' && in.front() <= '7'; ++i) {
          value = value * 8 + static_cast<unsigned>(in.front() - '0');
          in.remove_prefix(1);
        }
        if (value > 255) return false;
        out += static_cast<char>(value);
      }
    }
  }
  return false;
}

std::string_view next_token(std::string_view& in) {
  while (!in.empty() && in.front() == ' ') in.remove_prefix(1);
  const auto end = in.find(' ');
  std::string_view token = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end);
  return token;
}

// The members of a listing, one line at a time: "mode owner/group size date time "name"".
// Every member counts, directories and empty files too: each costs an inode and a line.
class ListingCheck {
 public:
  explicit ListingCheck(const WebHotfixLimits& limits) : limits_(limits) {}

  bool line(std::string_view text) {
    if (text.empty()) return true;
    if (members_ >= limits_.max_members)
      return refuse("bundle has more than " + std::to_string(limits_.max_members) + " members");
    ++members_;
    const char type = text.front();
    std::string_view rest = text;
    const std::string_view mode = next_token(rest);
    next_token(rest);  // owner/group
    const std::string_view size = next_token(rest);
    const std::string_view date = next_token(rest);
    const std::string_view time = next_token(rest);
    if (mode.empty() || size.empty() || date.empty() || time.empty() || rest.size() < 2 || rest.front() != ' ')
      return refuse("unreadable member line");
    rest.remove_prefix(1);
    std::string name;
    if (!read_c_quoted(rest, name)) return refuse("unreadable member name");
    if (type != '-' && type != 'd') return refuse("member is neither a regular file nor a directory: " + name);
    if (!rest.empty()) return refuse("unreadable member line");
    if (name.size() > limits_.max_name_bytes)
      return refuse("member name longer than " + std::to_string(limits_.max_name_bytes) + " bytes");
    if (name.empty() || name.front() == '/') return refuse("member name is absolute or empty: " + name);
    for (std::size_t start = 0; start <= name.size();) {
      auto end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      if (std::string_view(name).substr(start, end - start) == "..")
        return refuse("member name leaves the bundle: " + name);
      start = end + 1;
    }
    if (type == '-') {
      std::uint64_t bytes = 0;
      for (char c : size) {
        if (c < '0' || c > '9' || bytes > (UINT64_MAX - 9) / 10) return refuse("unreadable member size");
        bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (bytes > limits_.max_unpacked_bytes - total_) return refuse("bundle unpacks to more than the limit");
      total_ += bytes;
    }
    return true;
  }

  const std::string& reason() const { return reason_; }

  // The longest line a member within the name bound can take: its fields, and a name
  // whose every byte is written as a four-character escape.
  std::size_t max_line() const { return 256 + 4 * limits_.max_name_bytes; }

 private:
  bool refuse(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  WebHotfixLimits limits_;
  std::uint64_t members_ = 0;
  std::uint64_t total_ = 0;
  std::string reason_;
};

}  // namespace

std::expected<void, std::string> check_bundle_listing(std::string_view listing, const WebHotfixLimits& limits) {
  ListingCheck check(limits);
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    if (!check.line(listing.substr(0, end))) return std::unexpected(check.reason());
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
  }
  return {};
}

std::expected<void, std::string> check_bundle_listing(std::string_view listing, std::uint64_t max_unpacked_bytes) {
  return check_bundle_listing(listing, WebHotfixLimits{.max_unpacked_bytes = max_unpacked_bytes});
}

// ---------------------------------------------------------------- apply

namespace {

constexpr auto manifest_timeout = std::chrono::seconds(8);
constexpr auto bundle_timeout = std::chrono::seconds(30);
constexpr std::uint64_t manifest_body_limit = 8ull << 20;

// One apply at a time: they share the staging, archive and backup paths. A second
// apply waits for its turn.
using Turns = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Turns& apply_turns() {
  static Turns turns(blocking_pool().executor(), 1);
  return turns;
}
struct TurnHeld {
  ~TurnHeld() {
    apply_turns().try_receive([](boost::system::error_code) {});
  }
};

struct HotfixPaths {
  fs::path data_dir;
  fs::path active;
  fs::path staging;
  fs::path archive;
  fs::path backup;
  explicit HotfixPaths(fs::path dir)
      : data_dir(std::move(dir)),
        active(data_dir / "web-dist"),
        staging(data_dir / "web-dist-staging"),
        archive(data_dir / "web-dist-staging.tar.gz"),
        backup(data_dir / "web-dist-backup") {}
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The archive and the version file: 0644 like the bundle's own files.
bool write_file(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool ok = updater_detail::write_all(fd.get(), content) == 0;
  return fd.close() == 0 && ok;
}

// Runs `tar` with the arguments and waits: whether it ended with success.
asio::awaitable<bool> run_tar(std::vector<std::string> args) {
  ProcessSpec spec{"tar", "tar", std::move(args), {}, {}};
  auto start = [&spec] { return spawn_process(spec); };
  auto child = co_await blocking_pool().run(std::move(start));
  if (!child) co_return false;
  auto waiting = child->wait(std::nullopt);
  auto ended = co_await std::move(waiting);
  co_return ended&&* ended&& WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0;
}

// The archive's members as tar itself reads them (names as stored, not made relative),
// checked line by line as tar writes them, before anything is unpacked: a listing past a
// bound stops tar there, so neither the listing nor the archive is ever read whole.
asio::awaitable<bool> bundle_members_acceptable(const HotfixPaths& paths, const WebHotfixLimits& limits) {
  auto pipe = std::make_shared<updater_detail::Pipe>();
  if (!pipe->read_end) co_return false;
  ProcessSpec spec{
      "tar", "tar", {"-tvzPf", paths.archive.string(), "--quoting-style=c", "--full-time", "--numeric-owner"}, {}, {}};
  auto start = [&spec, &pipe] {
    auto child = spawn_process(spec, SpawnOptions{.output_fd = pipe->write_end.get()});
    pipe->write_end.reset();  // the child's copy is the only writer left
    return child;
  };
  auto child = co_await blocking_pool().run(std::move(start));
  if (!child) co_return false;

  auto read_listing = [&pipe, &limits] {
    ListingCheck members(limits);
    const auto end = files::for_each_line(pipe->read_end.get(), members.max_line(),
                                          [&](std::string_view line) { return members.line(line); });
    return end == files::LinesEnd::end;
  };
  const bool acceptable = co_await blocking_pool().run(std::move(read_listing));
  if (!acceptable) (void)child->kill();
  auto waiting = child->wait(std::nullopt);
  auto ended = co_await std::move(waiting);
  co_return acceptable&& ended&&* ended&& WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0;
}

// Modes are never taken from the archive (run as root, tar would keep a world-writable
// directory or a setuid file): directories 0755, files 0644. Only those two kinds were
// let through the member check; anything else is refused.
bool normalise_modes(const fs::path& root) {
  std::error_code ec;
  if (::chmod(root.c_str(), 0755) != 0) return false;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return false;
    const mode_t mode = S_ISDIR(info.st_mode) ? 0755 : S_ISREG(info.st_mode) ? 0644 : 0;
    if (mode == 0 || ::chmod(it->path().c_str(), mode) != 0) return false;
  }
  return !ec;
}

}  // namespace

namespace {

// A step that ends the apply: the reason it ends with.
using Reason = std::string_view;

// A GET whose 2xx answer is read whole within `limit`: the body, or the step that failed.
enum class GetFailure { no_answer, unreadable };
asio::awaitable<std::expected<std::string, GetFailure>> get_whole(http::HttpClient& client, std::string url,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::uint64_t limit) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = timeout;
  auto asking = client.send_streamed(std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer || !http::is_success((*answer)->status())) co_return std::unexpected(GetFailure::no_answer);
  auto reading = http::read_rest(**answer, limit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(GetFailure::unreadable);
  co_return std::move(*body);
}

// The manifest, fetched past any cache and read whole (bounded).
asio::awaitable<std::expected<ReleaseManifest, Reason>> fetch_manifest(http::HttpClient& client,
                                                                       const std::string& manifest_url) {
  auto fetching = get_whole(
      client,
      manifest_url + (manifest_url.find('?') != std::string::npos ? "&" : "?") + "t=" + std::to_string(now_epoch_ms()),
      manifest_timeout, manifest_body_limit);
  auto body = co_await std::move(fetching);
  if (!body && body.error() == GetFailure::no_answer) co_return std::unexpected(Reason("manifest_unreachable"));
  ReleaseManifest manifest;
  json::ReadError fault;
  if (!body || !parse_release_manifest(*body, manifest, fault)) co_return std::unexpected(Reason("manifest_invalid"));
  co_return std::move(manifest);
}

// What the manifest's bundle is and whether it applies to this program: the reason when it
// does not. Fills in the versions it learns on the way.
std::optional<Reason> bundle_refusal(const ReleaseManifest& manifest, const std::string& app_version,
                                     WebHotfixApplyResult& result) {
  if (!manifest.web_bundle) return "no_web_bundle";
  const WebBundleAsset& bundle = *manifest.web_bundle;
  const std::string web_version = text::trim(bundle.version);
  std::string min_app_version = bundle.min_app_version ? text::trim(*bundle.min_app_version) : std::string();
  if (min_app_version.empty()) min_app_version = app_version;
  result.min_app_version = min_app_version;
  if (web_version.empty() || text::trim(bundle.url).empty()) return "incomplete_web_bundle";
  result.web_version = web_version;
  if (parse_semver(app_version) < parse_semver(min_app_version)) return "requires_full_installer";
  if (!is_web_hotfix_eligible(app_version, web_version)) return "already_bundled";
  return std::nullopt;
}

// The bundle, held whole but bounded.
asio::awaitable<std::expected<std::string, Reason>> download_bundle(http::HttpClient& client, std::string url,
                                                                    std::uint64_t max_bytes) {
  auto downloading = get_whole(client, std::move(url), bundle_timeout, max_bytes);
  auto body = co_await std::move(downloading);
  if (!body && body.error() == GetFailure::no_answer) co_return std::unexpected(Reason("download_failed"));
  if (!body || body->empty()) co_return std::unexpected(Reason("download_read_failed"));
  co_return std::move(*body);
}

// A fresh staging directory, the owner's alone until its modes are set, and the archive
// beside it; the bundle's bytes are let go. Runs on the blocking pool.
bool stage_archive(const HotfixPaths& paths, std::string& body) {
  std::error_code ec;
  fs::create_directories(paths.data_dir, ec);
  remove_quietly(paths.staging);
  ec.clear();
  fs::create_directories(paths.staging, ec);
  const bool ok = !ec && ::chmod(paths.staging.c_str(), 0700) == 0 && write_file(paths.archive, body);
  std::string().swap(body);
  if (!ok) {
    remove_quietly(paths.archive);
    remove_quietly(paths.staging);
  }
  return ok;
}

// The archive's members checked first; then unpacked without owners or modes from the
// archive, and the staging directory kept only when it holds an index.html.
asio::awaitable<bool> unpack_bundle(const HotfixPaths& paths, const WebHotfixLimits& limits) {
  auto discard = [&paths] {
    remove_quietly(paths.archive);
    remove_quietly(paths.staging);
  };
  auto checking = bundle_members_acceptable(paths, limits);
  if (!co_await std::move(checking)) {
    co_await blocking_pool().run(discard);
    co_return false;
  }
  auto unpacking = run_tar(
      {"--no-same-owner", "--no-same-permissions", "-xzf", paths.archive.string(), "-C", paths.staging.string()});
  const bool extracted = co_await std::move(unpacking);
  auto examine = [&paths, extracted] {
    remove_quietly(paths.archive);
    struct stat info {};
    const fs::path index = paths.staging / "index.html";
    const bool ok =
        extracted && ::lstat(index.c_str(), &info) == 0 && S_ISREG(info.st_mode) && normalise_modes(paths.staging);
    if (!ok) remove_quietly(paths.staging);
    return ok;
  };
  co_return co_await blocking_pool().run(std::move(examine));
}

// The version file, then the swap with the previous copy kept aside until it succeeded:
// the reason when it failed. Runs on the blocking pool.
std::optional<Reason> swap_in(const HotfixPaths& paths, const std::string& web_version) {
  if (!write_file(paths.staging / ".version", web_version)) {
    remove_quietly(paths.staging);
    return "version_write_failed";
  }
  remove_quietly(paths.backup);
  bool moved = false;
  struct stat info {};
  if (::lstat(paths.active.c_str(), &info) == 0) {
    if (::rename(paths.active.c_str(), paths.backup.c_str()) != 0) {
      remove_quietly(paths.staging);
      return "backup_failed";
    }
    moved = true;
  }
  if (::rename(paths.staging.c_str(), paths.active.c_str()) == 0) {
    if (moved) remove_quietly(paths.backup);
    return std::nullopt;
  }
  if (moved) (void)::rename(paths.backup.c_str(), paths.active.c_str());
  remove_quietly(paths.staging);
  return "swap_failed";
}

}  // namespace

asio::awaitable<WebHotfixApplyResult> check_and_apply_web_hotfix(std::shared_ptr<http::HttpClient> client,
                                                                 std::string manifest_url, std::string app_version,
                                                                 fs::path data_dir, WebHotfixLimits limits) {
  co_await apply_turns().async_send(boost::system::error_code{}, asio::use_awaitable);
  TurnHeld turn;

  WebHotfixApplyResult result;
  auto end = [&result](Reason reason) {
    result.reason = std::string(reason);
    result.updated = reason == "updated";
    return result;
  };

  // The manifest, and whether its bundle applies and is not in place already.
  auto fetching = fetch_manifest(*client, manifest_url);
  auto manifest = co_await std::move(fetching);
  if (!manifest) co_return end(manifest.error());
  if (auto refused = bundle_refusal(*manifest, app_version, result)) co_return end(*refused);
  const WebBundleAsset& bundle = *manifest->web_bundle;
  const std::string web_version = *result.web_version;
  const HotfixPaths paths(std::move(data_dir));
  auto synced = [&paths, &web_version] {
    return read_version_file(paths.active / ".version") == web_version &&
           updater_detail::is_regular_file(paths.active / "index.html");
  };
  if (co_await blocking_pool().run(std::move(synced))) {
    result.active_dir = paths.active.string();
    co_return end("already_synced");
  }

  // The bundle and its digest.
  auto downloading = download_bundle(*client, text::trim(bundle.url), limits.max_bundle_bytes);
  auto body = co_await std::move(downloading);
  if (!body) co_return end(body.error());
  auto digest = [&body] { return sha256_hex(*body); };
  result.sha256 = co_await blocking_pool().run(std::move(digest));
  if (bundle.sha256) {
    const std::string expected = text::trim(*bundle.sha256);
    if (!expected.empty() && !text::ascii_iequals(expected, *result.sha256)) co_return end("sha256_mismatch");
  }

  // Staged, checked and unpacked, then swapped in.
  auto stage = [&paths, &body] { return stage_archive(paths, *body); };
  if (!co_await blocking_pool().run(std::move(stage))) co_return end("io_write_failed");
  auto unpacking = unpack_bundle(paths, limits);
  if (!co_await std::move(unpacking)) co_return end("extract_failed");
  auto swap = [&paths, &web_version] { return swap_in(paths, web_version); };
  if (auto failed = co_await blocking_pool().run(std::move(swap))) co_return end(*failed);
  result.active_dir = paths.active.string();
  co_return end("updated");
}

}  // namespace hm
