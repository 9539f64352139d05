/*
 * Compares dotted versions, keeps the download and hotfix records, reads release manifests and
 * answers whether a newer installer exists. An update check fetches the manifest through the HTTP
 * client, parses it with the record tables built here, picks the macOS entry, compares versions
 * and attaches a snapshot of the download record. The manager's getters hand out copies taken
 * under a mutex, so no caller holds a reference into shared state. A download or an install starts
 * with a claim that tests and sets in one lock hold. The small file and pipe helpers report
 * failure by value (false, an errno, empty ends) and throw nothing of their own.
 */
#include "core/updater/updater.hpp"

#include "core/base/text.hpp"
#include "core/config/config.hpp"
#include "core/http/http_client.hpp"
#include "core/updater/updater_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>

namespace hm {
namespace {

// One component: an optional "+" then one or more ASCII digits; anything else, or a
// value past 64 bits, reads as 0.
std::uint64_t parse_component(std::string_view piece) {
  // A lone "+" leaves nothing and reads as 0 on the next line; "+7" reads as 7, while "++7" fails
  // the digit test and reads as 0.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  // One stray character zeroes the whole component rather than ending it early: "3rc1" reads as 0,
  // not 3.
  for (char c : piece)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars reports a value that does not fit through ec, so 18446744073709551616 (2 to the
  // power 64) reads as 0 instead of wrapping.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

// Strips the prefix, cuts the suffix, then reads up to three dot-separated pieces. "v1.4.2-beta.3"
// becomes "1.4.2-beta.3", then "1.4.2", then {1, 4, 2}. Missing pieces stay 0, so "1.2" equals
// "1.2.0", and a fourth piece is ignored.
SemverTriple parse_semver(std::string_view text) {
  // Must stay a named string: `rest` is a view into it for the remainder of the function, and a
  // view of the temporary would dangle.
  const std::string bare = updater_detail::bare_version(text);
  std::string_view rest = bare;
  // The suffix goes before the split so that its dots are not counted: "1.2-beta.3" is {1, 2, 0}.
  // It also takes no part in the order, so "1.4.2-beta" and "1.4.2" compare equal.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) rest = rest.substr(0, dash);

  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    // Without a dot, `dot` is npos and substr takes all that is left, which makes this the last
    // component; the loop then ends with the remaining parts at 0.
    parts[i] = parse_component(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    // After a trailing dot, as in "1.", `rest` becomes empty and the next round reads it as 0.
    rest.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// The comparison is numeric and strict: 1.10.0 is newer than 1.9.9, equal triples are not newer,
// and an unreadable `latest` becomes 0.0.0, which is newer than nothing.
bool is_newer_version(std::string_view current, std::string_view latest) {
  return parse_semver(latest) > parse_semver(current);
}

std::uint64_t now_epoch_ms() { return epoch_ms_of(std::chrono::system_clock::now()); }

std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  // Tested before the cast, since a negative count turned into an unsigned value would become an
  // enormous time stamp instead of an early one.
  if (since.count() < 0) return 0;
  // The cast to milliseconds drops the fraction: 1.9996 s after the epoch gives 1999.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string_view to_string(DownloadStatus status) {
  // Has no default branch, so a compiler that warns about unhandled enumerators can point here
  // when a status is added. The return after the switch serves only values that are no enumerator.
  switch (status) {
    case DownloadStatus::idle: return "idle";
    case DownloadStatus::downloading: return "downloading";
    case DownloadStatus::verifying: return "verifying";
    case DownloadStatus::ready: return "ready";
    case DownloadStatus::installing: return "installing";
    case DownloadStatus::error: return "error";
  }
  return "idle";
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  // Both branches name the JSON type because the conditional operator needs a common type; the
  // null branch is what keeps an absent value's key in the output.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// HOME, else USERPROFILE (an empty value counts as set), joined with `leaf`.
std::optional<std::filesystem::path> under_user_home(std::string_view leaf) {
  // `leaf` has to be relative, because joining a path with an absolute one discards the left side.
  // Nothing here checks that the directory exists.
  if (auto home = user_home_setting()) return std::filesystem::path(*home) / leaf;
  return std::nullopt;
}

}  // namespace

UpdateDownloadState UpdateDownloadState::initial() {
  UpdateDownloadState state;
  state.updated_at = now_epoch_ms();
  return state;
}

nlohmann::ordered_json UpdateDownloadState::to_json() const {
  // An ordered object keeps its keys in order of insertion, so the order of the assignments below
  // is the order of the written document.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = std::string(to_string(status));
  out["version"] = optional_text(version);
  out["downloaded_bytes"] = downloaded_bytes;
  out["total_bytes"] = total_bytes;
  out["percent"] = percent;
  out["file_path"] = optional_text(file_path);
  out["filename"] = optional_text(filename);
  out["sha256"] = optional_text(sha256);
  out["error"] = optional_text(error);
  out["updated_at"] = updated_at;
  return out;
}

WebHotfixStatus WebHotfixStatus::initial() {
  WebHotfixStatus status;
  status.updated_at = now_epoch_ms();
  return status;
}

nlohmann::ordered_json WebHotfixStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = active;
  out["active_version"] = optional_text(active_version);
  out["active_dir"] = optional_text(active_dir);
  out["last_reason"] = optional_text(last_reason);
  out["last_error"] = optional_text(last_error);
  out["updated_at"] = updated_at;
  return out;
}

std::filesystem::path default_download_dir() {
  if (auto dir = under_user_home("Downloads")) return *dir;
  return updater_detail::system_temp_dir();
}

std::filesystem::path default_web_hotfix_data_dir() {
  if (auto dir = under_user_home(".hollowmere")) return *dir;
  return updater_detail::system_temp_dir() / "hollowmere";
}

// Each default is computed only when its argument is absent, so a given directory never causes an
// environment lookup. The guarded records are created once here and held by shared pointers; that
// is what lets a copied manager see the same state, and why the mutexes do not stand in the way of
// copying.
UpdateManager::UpdateManager(std::optional<std::filesystem::path> download_dir,
                             std::optional<std::filesystem::path> web_hotfix_dir, DownloadLimits limits)
    : download_dir_(download_dir ? std::move(*download_dir) : default_download_dir()),
      web_hotfix_dir_(web_hotfix_dir ? std::move(*web_hotfix_dir) : default_web_hotfix_data_dir()),
      download_limits_(limits),
      download_(std::make_shared<Guarded<UpdateDownloadState>>(UpdateDownloadState::initial())),
      hotfix_(std::make_shared<Guarded<WebHotfixStatus>>(WebHotfixStatus::initial())),
      installing_(std::make_shared<Guarded<bool>>(false)) {}

UpdateDownloadState UpdateManager::download_state() const {
  std::lock_guard lock(download_->mutex);
  // The copy is made while the lock is still held, as the guard is destroyed only after the return
  // value has been built.
  return download_->value;
}

// Overwrites whatever is stored without looking at its status, even a running download's record.
// Code that wants to start a download has to go through try_begin_download instead, or the busy
// test is bypassed.
void UpdateManager::set_download_state(UpdateDownloadState state) {
  state.updated_at = now_epoch_ms();
  std::lock_guard lock(download_->mutex);
  download_->value = std::move(state);
}

UpdateManager::BeginDownload UpdateManager::try_begin_download(UpdateDownloadState next) {
  std::lock_guard lock(download_->mutex);
  const auto current = download_->value.status;
  // Only these two states refuse a start. A record that is ready, installing or in error is
  // replaced, so a failed download can be tried again without a reset.
  if (current == DownloadStatus::downloading || current == DownloadStatus::verifying) return {false, download_->value};
  next.updated_at = now_epoch_ms();
  // Copied here and moved out on the next line, so the stored record and the answer are identical,
  // time stamp included.
  download_->value = next;
  return {true, std::move(next)};
}

// Test and set happen in one hold, so of two concurrent callers exactly one gets true. The caller
// that got true owes a release_install, also on its failure paths; without it every later claim is
// refused.
bool UpdateManager::claim_install() {
  std::lock_guard lock(installing_->mutex);
  if (installing_->value) return false;
  installing_->value = true;
  return true;
}

// Clears the flag without checking who claimed it, so it may be called only on behalf of a claim
// that succeeded. A copy of the manager can do the release, since the flag is shared.
void UpdateManager::release_install() {
  std::lock_guard lock(installing_->mutex);
  installing_->value = false;
}

// The answer may be out of date as soon as the lock is dropped; deciding whether to start an
// install is up to claim_install.
bool UpdateManager::install_running() const {
  std::lock_guard lock(installing_->mutex);
  return installing_->value;
}

WebHotfixStatus UpdateManager::stored_web_hotfix_status() const {
  std::lock_guard lock(hotfix_->mutex);
  return hotfix_->value;
}

// `change` runs with the mutex held, and the mutex is not recursive: it must not call back into
// this manager's hotfix status methods, and should be short. No time stamp is set here, so
// `change` updates updated_at itself. If it throws, the lock is released but the fields already
// changed stay changed.
void UpdateManager::update_web_hotfix_status(const std::function<void(WebHotfixStatus&)>& change) {
  std::lock_guard lock(hotfix_->mutex);
  change(hotfix_->value);
}

// ---------------------------------------------------------------- shared pieces

namespace updater_detail {

std::filesystem::path system_temp_dir() {
  if (auto dir = temp_dir_setting()) return *dir;
  return "/tmp";
}

// Expects a plain errno value, such as the one write_all returns, saved before another call can
// overwrite errno.
std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

std::string bare_version(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == 'V') rest.remove_prefix(1);
  // Returns an owned copy because `rest` points into `trimmed`, which ends with this function.
  return std::string(rest);
}

bool is_regular_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The system call stops at the first NUL byte, so a path such as "a", NUL, "b" would otherwise
  // be answered for the file "a".
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as one. A failure of any kind,
  // a missing file or a denied directory alike, reads as false.
  return ::stat(text.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Pipe::Pipe() {
  int ends[2];
  // On failure neither end is set, so the user of a pipe has to test the ends before using them.
  // The close-on-exec flag is set in the same call that creates the descriptors; setting it
  // afterwards would leave a gap in which another thread's fork and exec could inherit them.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
}

// Returns 0 once everything is written, else the errno of the failed call. Bytes written before a
// failure stay written, and the descriptor remains open and the caller's.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that arrived before any byte was written is no failure; the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take less than it was offered: if 4 of 10 bytes went out, the next round offers
    // the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace updater_detail

// ---------------------------------------------------------------- release manifest

namespace {

using json::Presence;

const json::Record<PlatformAsset>& platform_asset_record() {
  using R = PlatformAsset;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; initialisation of a local static is thread-safe. The other record tables here work the
  // same way.
  static const json::Record<R> record{"PlatformAsset",
                                      {
                                          json::field("url", &R::url, Presence::nullable),
                                          json::field("filename", &R::filename, Presence::nullable),
                                          json::field("sha256", &R::sha256, Presence::nullable),
                                          json::field("version", &R::version, Presence::nullable),
                                          json::field("size", &R::size, Presence::nullable),
                                      }};
  return record;
}

bool read_platform_asset(json::Reader& r, std::optional<PlatformAsset>& out) {
  PlatformAsset asset;
  if (!r.read_record(asset, platform_asset_record())) return false;
  // Assigned only after the whole entry was read, so a failed read leaves `out` as it was.
  out = std::move(asset);
  return true;
}

const json::Record<PlatformsMap>& platforms_map_record() {
  using R = PlatformsMap;
  // Every platform goes through the same reader, so a malformed windows or linux entry is a read
  // failure too, even though only the macOS one is used for the update check.
  static const json::Record<R> record{
      "PlatformsMap",
      {
          json::field_with("macos", &R::macos, read_platform_asset, Presence::nullable),
          json::field_with("windows", &R::windows, read_platform_asset, Presence::nullable),
          json::field_with("linux", &R::linux, read_platform_asset, Presence::nullable),
      }};
  return record;
}

const json::Record<WebBundleAsset>& web_bundle_asset_record() {
  using R = WebBundleAsset;
  // Here version and url are the fields not marked nullable, matching the two plain strings of the
  // struct.
  static const json::Record<R> record{
      "WebBundleAsset",
      {
          json::field("version", &R::version),
          json::field("minAppVersion", &R::min_app_version, Presence::nullable, {"min_app_version"}),
          json::field("url", &R::url),
          json::field("sha256", &R::sha256, Presence::nullable),
      }};
  return record;
}

nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool deserialize_notes(json::Reader& reader, std::optional<std::string>& notes) {
  nlohmann::json value;
  // The value is read whole before its type is examined, since the three accepted shapes can only
  // be told apart afterwards.
  if (!reader.read_any(value)) return false;
  if (value.is_null()) {
    notes.reset();
    return true;
  }
  if (value.is_string()) {
    notes = value.get<std::string>();
    return true;
  }
  if (value.is_array()) {
    std::string joined;
    bool all_texts = true;
    // ["Fix A", "Fix B"] becomes the two texts with one line feed between them. An empty list
    // passes as well and gives an empty text, which is present, unlike null.
    for (std::size_t i = 0; i < value.size() && all_texts; ++i) {
      if (!value[i].is_string()) {
        // One element that is no text rejects the whole list: control falls through to the failure
        // at the end, and the part joined so far is dropped without touching `notes`.
        all_texts = false;
        break;
      }
      if (i > 0) joined += '\n';
      joined += value[i].get_ref<const std::string&>();
    }
    if (all_texts) {
      notes = std::move(joined);
      return true;
    }
  }
  return reader.fail_deferred("data did not match any variant of untagged enum NotesField");
}

const json::Record<ReleaseManifest>& release_manifest_record() {
  using R = ReleaseManifest;
  static const json::Record<R> record{
      "ReleaseManifest",
      {
          json::field("version", &R::version),
          json::field("releaseDate", &R::release_date, Presence::nullable, {"release_date"}),
          json::field_with("notes", &R::notes, deserialize_notes, Presence::nullable),
          json::field_with(
              "platforms", &R::platforms,
              [](json::Reader& r, std::optional<PlatformsMap>& out) {
                // An empty "platforms" object still yields a present map, just without entries;
                // macos_entry then falls back to the top-level key.
                PlatformsMap map;
                if (!r.read_record(map, platforms_map_record())) return false;
                out = std::move(map);
                return true;
              },
              Presence::nullable),
          json::field_with("macos", &R::macos, read_platform_asset, Presence::nullable),
          json::field_with("windows", &R::windows, read_platform_asset, Presence::nullable),
          json::field_with("linux", &R::linux, read_platform_asset, Presence::nullable),
          json::field_with("webBundle", &R::web_bundle,
                           [](json::Reader& r, std::optional<WebBundleAsset>& out) {
                             WebBundleAsset bundle;
                             if (!r.read_record(bundle, web_bundle_asset_record())) return false;
                             out = std::move(bundle);
                             return true;
                           },
                           Presence::nullable, {"web_bundle"}),
      }};
  return record;
}

bool parse_release_manifest(std::string_view text, ReleaseManifest& out, json::ReadError& error) {
  return json::parse_record(text, release_manifest_record(), out, error);
}

// The pointer leads into `manifest` and is good only while that object lives unchanged. The choice
// is made per entry, not per field: a nested entry without a url is not completed from the
// top-level one.
const PlatformAsset* macos_entry(const ReleaseManifest& manifest) {
  if (manifest.platforms && manifest.platforms->macos) return &*manifest.platforms->macos;
  if (manifest.macos) return &*manifest.macos;
  return nullptr;
}

// Uses the manifest's own key spellings, so web_bundle_asset_record can read the result back.
nlohmann::ordered_json WebBundleAsset::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["minAppVersion"] = optional_text(min_app_version);
  out["url"] = url;
  out["sha256"] = optional_text(sha256);
  return out;
}

nlohmann::ordered_json UpdateCheckResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  out["current_version"] = current_version;
  out["latest_version"] = optional_text(latest_version);
  out["update_available"] = update_available;
  out["download_url"] = optional_text(download_url);
  out["sha256"] = optional_text(sha256);
  out["size"] = optional_number(size);
  out["release_date"] = optional_text(release_date);
  out["notes"] = optional_text(notes);
  out["error"] = optional_text(error);
  if (web_bundle) out["web_bundle"] = web_bundle->to_json();
  if (download_state) out["download_state"] = download_state->to_json();
  return out;
}

std::string http_status_text(unsigned status) {
  // The registered reason phrases; anything else has none.
  static const std::pair<unsigned, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Order in the table does not matter, as each code occurs once and the scan stops at the match.
  for (const auto& [code, phrase] : phrases)
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  return std::to_string(status) + " <unknown status code>";
}

// ---------------------------------------------------------------- update check

namespace {
constexpr auto check_timeout = std::chrono::seconds(6);
// A manifest is a small document; this only keeps a runaway answer out of memory.
constexpr std::uint64_t manifest_body_limit = 8ull << 20;
}  // namespace

// Takes its arguments by value because a coroutine outlives the caller's expression: references
// could dangle across the awaits. The manager's copy still reads the shared download record.
boost::asio::awaitable<UpdateCheckResult> check_for_update(std::shared_ptr<http::HttpClient> client,
                                                           std::string manifest_url, std::string current_version,
                                                           UpdateManager manager) {
  UpdateCheckResult result;
  result.current_version = std::move(current_version);
  // Moves `result` out, so every use must be followed by leaving the coroutine at once.
  // current_version was set earlier and therefore appears in failed answers too.
  auto failed = [&](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    result.download_state = manager.download_state();
    return std::move(result);
  };

  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(manifest_url);
  request.timeout = check_timeout;
  auto sending = client->send_streamed(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error().message);
  // An answer of 404 gives "HTTP 404 Not Found"; its body is not read.
  if (!http::is_success((*answer)->status())) co_return failed("HTTP " + http_status_text((*answer)->status()));

  // The limit of 8 << 20 is 8,388,608 bytes. The body is asked for only after the status was
  // accepted.
  auto reading = http::read_rest(**answer, manifest_body_limit);
  auto body = co_await std::move(reading);
  // The reader's own message stays out of the answer: a body that came but is no manifest,
  // or is too large to be one, is a decoding error of the body.
  const std::string decoding_error = "error decoding response body";
  if (!body)
    co_return failed("invalid manifest json: " +
                     (body.error().kind == http::ClientError::Kind::too_large ? decoding_error : body.error().message));
  ReleaseManifest manifest;
  json::ReadError fault;
  // The detail in `fault` is dropped on purpose of the rule above: the caller sees the same fixed
  // text whatever was wrong with the document.
  if (!parse_release_manifest(*body, manifest, fault)) co_return failed("invalid manifest json: " + decoding_error);

  // Points into the local `manifest`, which is why the fields below are copied from it and not
  // moved.
  const PlatformAsset* entry = macos_entry(manifest);
  // True means the manifest was read, not that an installer exists: without a macOS entry the
  // versions are still compared, and update_available can be true with a null download_url.
  result.ok = true;
  // With a manifest version of 2.0.0 and a macOS entry of 2.1.0, 2.1.0 is answered. It has to be
  // set before the next line, which dereferences it.
  result.latest_version = entry && entry->version ? *entry->version : manifest.version;
  result.update_available = is_newer_version(result.current_version, *result.latest_version);
  // URLs are answered without user-info (the client never sends it anyway).
  if (entry) {
    if (entry->url) result.download_url = http::url_without_userinfo(*entry->url);
    result.sha256 = entry->sha256;
    result.size = entry->size;
  }
  result.release_date = manifest.release_date;
  result.notes = manifest.notes;
  // Reported without testing whether the bundle suits current_version. Its url is rewritten in
  // this copy on the next line.
  result.web_bundle = manifest.web_bundle;
  if (result.web_bundle) result.web_bundle->url = http::url_without_userinfo(result.web_bundle->url);
  // Taken last, so it shows the download as it stands after the network exchange, not as it stood
  // when the check began.
  result.download_state = manager.download_state();
  co_return result;
}

}  // namespace hm
