// The updater: version reading and comparison, digests, wall-clock stamps, the release
// manifest and the update check, the manager that holds the download state and the web
// hotfix status shared by the gateway's endpoints and the desktop's commands, the
// installer download, the hand-off to the self-update script, the scripts themselves
// and the web hotfix bundles.
#pragma once
#include "core/base/digest.hpp"
#include "core/base/json_reader.hpp"
#include "core/sys/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}

// A dotted version: major, minor, patch; compared in that order.
struct SemverTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemverTriple&) const = default;
};

// Reads "v1.2.3-extra" style texts; never fails (unreadable components become 0).
SemverTriple parse_semver(std::string_view text);

// True when `latest` names a greater triple than `current` (installed first).
bool is_newer_version(std::string_view current, std::string_view latest);

// Milliseconds since the UNIX epoch by the wall clock; 0 when the clock reads before 1970.
std::uint64_t now_epoch_ms();
// The same rule for a given instant.
std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point instant);

// Where an installer download stands.
enum class DownloadStatus { idle, downloading, verifying, ready, installing, error };

// "idle", "downloading", ... as written in the JSON record.
std::string_view to_string(DownloadStatus status);

// The one installer download state of a manager. Every key is always written, null for
// an absent value, in this order.
struct UpdateDownloadState {
  DownloadStatus status = DownloadStatus::idle;
  std::optional<std::string> version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  unsigned percent = 0;  // 0 to 100
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;  // milliseconds since the UNIX epoch

  // The "idle" record, stamped now.
  static UpdateDownloadState initial();
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateDownloadState&) const = default;
};

// The last web hotfix outcome as stored, and the answer of the status route. All six
// keys are always written, null for an absent value, in this order.
struct WebHotfixStatus {
  bool active = false;
  std::optional<std::string> active_version;
  std::optional<std::string> active_dir;
  std::optional<std::string> last_reason;
  std::optional<std::string> last_error;
  std::uint64_t updated_at = 0;  // milliseconds since the UNIX epoch

  // Not active, nothing recorded, stamped now.
  static WebHotfixStatus initial();
  nlohmann::ordered_json to_json() const;
  bool operator==(const WebHotfixStatus&) const = default;
};

// ---------------------------------------------------------------- release manifest

// One installer entry of the manifest.
struct PlatformAsset {
  std::optional<std::string> url;
  std::optional<std::string> filename;  // read, not used
  std::optional<std::string> sha256;
  std::optional<std::string> version;  // overrides the manifest's version
  std::optional<std::uint64_t> size;
};

struct PlatformsMap {
  std::optional<PlatformAsset> macos;
  std::optional<PlatformAsset> windows;
  std::optional<PlatformAsset> linux;
};

// A newer build of the web application, installable without a new program version.
struct WebBundleAsset {
  std::string version;
  std::optional<std::string> min_app_version;
  std::string url;
  std::optional<std::string> sha256;

  // Keys version, minAppVersion, url, sha256 in this order, null for an absent value.
  nlohmann::ordered_json to_json() const;
};

// The release manifest document. Keys are case-sensitive, unknown keys are ignored, a key
// given twice (or with its alternative name) or a value of the wrong type makes the
// document invalid; null and absence mean the same for the optional ones.
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> release_date;
  std::optional<std::string> notes;  // a text, or a list of texts joined with line feeds
  std::optional<PlatformsMap> platforms;
  std::optional<PlatformAsset> macos;
  std::optional<PlatformAsset> windows;
  std::optional<PlatformAsset> linux;
  std::optional<WebBundleAsset> web_bundle;
};

// The reader of the notes field: null, a text, or a list of texts (joined with "\n");
// anything else fails with "data did not match any variant of untagged enum NotesField".
bool deserialize_notes(json::Reader& reader, std::optional<std::string>& notes);

const json::Record<ReleaseManifest>& release_manifest_record();
// Reads a whole document as a manifest; false with the reader's fault otherwise.
bool parse_release_manifest(std::string_view text, ReleaseManifest& out, json::ReadError& error);

// The installer entry this build acts on: the macOS one inside `platforms` when present,
// else the top-level macOS one, else none.
const PlatformAsset* macos_entry(const ReleaseManifest& manifest);

// "404 Not Found"; a code without a standard reason phrase is followed by
// "<unknown status code>".
std::string http_status_text(unsigned status);

// The answer of the update check. The first ten keys are always written (null for an
// absent value); web_bundle and download_state are left out when absent.
struct UpdateCheckResult {
  bool ok = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> release_date;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  std::optional<WebBundleAsset> web_bundle;
  std::optional<UpdateDownloadState> download_state;

  nlohmann::ordered_json to_json() const;
};

// ---------------------------------------------------------------- download and install

// The body of POST /_core/update-download (and what the download_update command builds).
struct DownloadUpdateRequest {
  std::string url{};
  std::optional<std::string> version{};
  std::optional<std::string> filename{};
  std::optional<std::string> expected_sha256{};  // also read as "sha256"
};
const json::Record<DownloadUpdateRequest>& download_update_request_record();

// The installer's name in the download directory: the given name when something is left
// after trimming it, else the URL's last path segment (query cut off); "/", "\" and ":"
// become "-"; an empty result is "Hollowmere-Update".
std::string derive_installer_file_name(std::string_view trimmed_url, const std::optional<std::string>& filename);

// The body of POST /_core/update-install (and what the install_update command builds).
struct InstallUpdateRequest {
  std::optional<std::string> file_path{};  // also read as "filePath"
  bool reveal = false;
  bool dry_run = false;  // also read as "dryRun"
  std::optional<std::string> platform_override{};
};
const json::Record<InstallUpdateRequest>& install_update_request_record();

// Written in this key order; the optional keys are left out when absent.
struct InstallUpdateResult {
  bool ok = true;
  bool auto_install = false;
  bool dry_run = false;
  std::string platform;
  std::string file_path;
  std::optional<std::string> target_app;
  std::optional<std::string> script_path;
  std::optional<std::string> script_content;

  nlohmann::ordered_json to_json() const;
};

// The application bundle a macOS self-update replaces: the first of the executable's path
// and its parents whose extension is exactly ".app", else "/Applications/Hollowmere.app";
// and its directory ("/Applications" when it has no parent).
struct MacosUpdateTarget {
  std::string target_app;
  std::string target_dir;
};
MacosUpdateTarget macos_update_target(const std::optional<std::filesystem::path>& executable);

// The desktop executable's own file name on Windows.
inline constexpr std::string_view windows_desktop_exe_name = "hollowmere-desktop.exe";
// The executable a Windows update starts afterwards: "Hollowmere.exe", then the desktop
// executable's own name, in the executable's directory and up to three of its ancestors;
// the empty text when none is a regular file.
std::string windows_update_target(const std::optional<std::filesystem::path>& executable);

// ---------------------------------------------------------------- self-update scripts

// One shell word whatever the text holds: 'text', each ' inside written '\''.
std::string sh_quote(std::string_view text);

// The detached macOS self-update script: mounts the disk image, replaces the application
// bundle (asking for administrator rights when its directory is not writable), restarts
// it and deletes itself; any failure that would leave the user without an application
// opens the disk image for a manual install instead and exits with status 1.
std::string generate_macos_update_script(std::string_view dmg, std::string_view target_app,
                                         std::string_view target_dir);

// The Windows script (CRLF lines): quits the program, runs the installer silently and
// starts the program again. The two values are inserted as they are.
std::string generate_windows_update_script(std::string_view installer, std::string_view target_exe);

// What "/usr/bin/perl -MPOSIX=setsid -e" runs to detach the script from the program:
// fork, setsid, fork again, standard streams on /dev/null, then exec the rest.
inline constexpr std::string_view macos_detach_program =
    "my $p = fork(); exit 0 if $p; setsid(); my $p2 = fork(); exit 0 if $p2; open STDIN, '<', '/dev/null'; "
    "open STDOUT, '>', '/dev/null'; open STDERR, '>', '/dev/null'; exec @ARGV;";

// ---------------------------------------------------------------- web hotfix

// The outcome of one apply: a reason code, and what was known by then. Written in this
// key order; the optional keys are left out when absent.
struct WebHotfixApplyResult {
  bool updated = false;
  std::string reason;
  std::optional<std::string> web_version;
  std::optional<std::string> min_app_version;
  std::optional<std::string> active_dir;
  std::optional<std::string> sha256;

  nlohmann::ordered_json to_json() const;
};

// A bundle is content from the network unpacked into the user's home: its size and what
// it may unpack are bounded.
struct WebHotfixLimits {
  std::uint64_t max_bundle_bytes = 256ull << 20;  // the archive as downloaded
  std::uint64_t max_unpacked_bytes = 1ull << 30;  // the sum of its regular files
  std::uint64_t max_members = 20'000;             // every member: files and directories alike
  std::size_t max_name_bytes = 4096;              // a member's name as stored
};

// Whether a web bundle version belongs to this program version: greater, or the program
// version followed by "-web.".
bool is_web_hotfix_eligible(std::string_view app_version, std::string_view web_version);

// data_dir/web-dist when it holds a regular index.html and an eligible .version.
std::optional<std::filesystem::path> active_web_dist_dir(const std::filesystem::path& data_dir,
                                                         std::string_view app_version);

// Checks a bundle's member listing, as `tar -tv --quoting-style=c --full-time
// --numeric-owner -P` writes it, before anything is unpacked: only regular files and
// directories, no absolute name, no ".." component, at most `max_unpacked_bytes` in all,
// at most `max_members` members and no name longer than `max_name_bytes`. The reason on
// refusal.
std::expected<void, std::string> check_bundle_listing(std::string_view listing, const WebHotfixLimits& limits);
// The same with the default limits but for the unpacked size.
std::expected<void, std::string> check_bundle_listing(std::string_view listing, std::uint64_t max_unpacked_bytes);

// Fetches the manifest, and when it names an eligible bundle that is not applied yet,
// downloads, verifies, unpacks and swaps it into data_dir/web-dist. Never fails: every
// outcome is a reason. Applies in this process run one at a time (a second waits). The
// unpacked bundle takes no mode from the archive: directories 0755, files 0644.
boost::asio::awaitable<WebHotfixApplyResult> check_and_apply_web_hotfix(std::shared_ptr<http::HttpClient> client,
                                                                        std::string manifest_url,
                                                                        std::string app_version,
                                                                        std::filesystem::path data_dir,
                                                                        WebHotfixLimits limits = {});

// $HOME/Downloads, else $USERPROFILE/Downloads, else the temporary directory itself.
// Reads the environment on every call.
std::filesystem::path default_download_dir();
// $HOME/.hollowmere, else $USERPROFILE/.hollowmere, else <temporary directory>/hollowmere.
std::filesystem::path default_web_hotfix_data_dir();

// How long an installer download may go without receiving a byte, for the answer's head
// and for every piece of the body, before it fails (tests shorten it).
struct DownloadLimits {
  std::chrono::milliseconds stall{60'000};
};

// The log the macOS self-update script appends to; failures of an install name it.
inline constexpr std::string_view macos_update_log = "/tmp/hollowmere-auto-update.log";

// The updater's shared state: its two working directories, the download state, the web
// hotfix status and whether a launched self-update script still runs, each behind its own
// mutex. A copy shares these with the original (so a download task can hold its own
// copy), and copies the two paths and the limits. Locks are held only to copy or replace
// a record, never across a wait or any I/O.
class UpdateManager {
 public:
  // Absent directories take their defaults; given ones are used unchanged. Creates no
  // directory and touches no file.
  UpdateManager(std::optional<std::filesystem::path> download_dir, std::optional<std::filesystem::path> web_hotfix_dir,
                DownloadLimits limits = {});

  const std::filesystem::path& download_dir() const { return download_dir_; }
  const std::filesystem::path& web_hotfix_dir() const { return web_hotfix_dir_; }
  const DownloadLimits& download_limits() const { return download_limits_; }

  // A copy of the current download state.
  UpdateDownloadState download_state() const;
  // Replaces the whole record; its updated_at is stamped now, whatever the caller set.
  void set_download_state(UpdateDownloadState state);

  struct BeginDownload {
    bool started = false;       // false: a download is already under way
    UpdateDownloadState state;  // the record now in force
  };
  // The busy test and the publication of a new download in one hold of the lock, so two
  // concurrent requests cannot both start: while the record is "downloading" or
  // "verifying" it is left alone and answered; otherwise `next` is stamped and stored.
  BeginDownload try_begin_download(UpdateDownloadState next);

  // The installer download: checks the request, creates the download directory, publishes
  // the "downloading" record (the busy test and the publication in one hold of the lock)
  // and starts the download task on the calling coroutine's executor without waiting for
  // it. The record now in force (the running download's when one is under way: nothing of
  // this request is then kept), or the failure message of a bad URL.
  boost::asio::awaitable<std::expected<UpdateDownloadState, std::string>> start_download(
      std::shared_ptr<http::HttpClient> client, DownloadUpdateRequest request);

  // Reveals the installer, or writes the self-update script and starts it detached (a dry
  // run only answers the script). One install at a time: while a launched script still
  // runs, a further install is refused and starts nothing. When the script ends while the
  // program still runs, the install did not complete (a complete one quits the program
  // first): an "installing" record becomes "error". Synchronous, with file work and a
  // process start: callers on a network thread run it on the blocking pool.
  std::expected<InstallUpdateResult, std::string> install_update(const InstallUpdateRequest& request);
  // Whether a self-update script this manager launched still runs.
  bool install_running() const;

  // Whether a usable bundle is on disk for this program version, with the recorded
  // outcome of the last apply. Reads the disk.
  WebHotfixStatus web_hotfix_status(std::string_view app_version) const;
  // Records an apply's outcome in one hold of the status lock.
  void record_web_hotfix_outcome(const WebHotfixApplyResult& result);

  // A copy of the stored web hotfix status (as recorded, not recomputed from disk).
  WebHotfixStatus stored_web_hotfix_status() const;
  // Changes the stored web hotfix status in one hold of its lock.
  void update_web_hotfix_status(const std::function<void(WebHotfixStatus&)>& change);

 private:
  template <class T>
  struct Guarded {
    explicit Guarded(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    T value;
  };

  // Claims the one install turn: false while a launched script still runs.
  bool claim_install();
  void release_install();
  // Watches the launched script through the end of a pipe it holds: once every holder has
  // ended, the turn is given back and an "installing" record becomes "error".
  void watch_install(UniqueFd pipe_read_end);
  // The watched script has ended: the turn is free, and an "installing" record becomes
  // "error" naming the script's log.
  void end_install();

  std::filesystem::path download_dir_;
  std::filesystem::path web_hotfix_dir_;
  DownloadLimits download_limits_;
  std::shared_ptr<Guarded<UpdateDownloadState>> download_;
  std::shared_ptr<Guarded<WebHotfixStatus>> hotfix_;
  std::shared_ptr<Guarded<bool>> installing_;  // a launched script still runs
};

// The update check: GET the manifest (6 s for the whole exchange), choose the macOS entry,
// compare its version with the current one, and add the current download state. Every
// failure is reported inside the result (ok false with the error text).
boost::asio::awaitable<UpdateCheckResult> check_for_update(std::shared_ptr<http::HttpClient> client,
                                                           std::string manifest_url, std::string current_version,
                                                           UpdateManager manager);

}  // namespace hm
