// The updater's shared helpers and state: version reading and comparison, digests,
// wall-clock stamps, and the manager that holds the download state and the web hotfix
// status shared by the gateway's endpoints and the desktop's commands.
#pragma once
#include "core/digest.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// $HOME/Downloads, else $USERPROFILE/Downloads, else the temporary directory itself.
// Reads the environment on every call.
std::filesystem::path default_download_dir();
// $HOME/.hollowmere, else $USERPROFILE/.hollowmere, else <temporary directory>/hollowmere.
std::filesystem::path default_web_hotfix_data_dir();

// The updater's shared state: its two working directories, the download state and the
// web hotfix status, each record behind its own mutex. A copy shares both records with
// the original (so a download task can hold its own copy), and copies the two paths.
// Locks are held only to copy or replace a record, never across a wait or any I/O.
class UpdateManager {
 public:
  // Absent directories take their defaults; given ones are used unchanged. Creates no
  // directory and touches no file.
  UpdateManager(std::optional<std::filesystem::path> download_dir,
                std::optional<std::filesystem::path> web_hotfix_dir);

  const std::filesystem::path& download_dir() const { return download_dir_; }
  const std::filesystem::path& web_hotfix_dir() const { return web_hotfix_dir_; }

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

  std::filesystem::path download_dir_;
  std::filesystem::path web_hotfix_dir_;
  std::shared_ptr<Guarded<UpdateDownloadState>> download_;
  std::shared_ptr<Guarded<WebHotfixStatus>> hotfix_;
};


}  // namespace hm
