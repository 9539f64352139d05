/*
 * Turns version texts into comparable triples, builds and serialises the download and hotfix
 * records, and gives locked access to the shared copies. Reading a version tolerates bad input by
 * falling back to zeros, so the comparison has no failure path. UpdateManager's constructor fills
 * in missing directories from the environment and puts each record behind its own mutex. Readers
 * get copies; the two ways to store a download record replace it whole and stamp it, while hotfix
 * changes run as a callback under the lock.
 */
#include "core/updater.hpp"

#include "core/env.hpp"
#include "core/text.hpp"


#include <charconv>
#include <chrono>
#include <exception>

namespace hm {
namespace {

// One component: an optional "+" then one or more ASCII digits; anything else, or a
// value past 64 bits, reads as 0.
std::uint64_t parse_component(std::string_view piece) {
  // from_chars does not accept a plus sign, so one is removed here; a second one fails the digit
  // test.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  // A component counts whole or not at all: "3rc1" gives 0, not 3.
  for (char c : piece)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // 18446744073709551616, one past the 64-bit maximum, passes the digit test and is caught here as
  // out of range.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

SemverTriple parse_semver(std::string_view text) {
  // rest is a view into this string, so trimmed has to outlive the parsing below.
  const std::string trimmed = text::trim(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == 'V') rest.remove_prefix(1);
  // The cut comes before the split at dots, so "v1.2.3-beta.4" reads as 1.2.3 and compares equal
  // to the plain 1.2.3.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) rest = rest.substr(0, dash);

  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    parts[i] = parse_component(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view latest) {
  // Numbers are compared, not text, so 1.10.0 beats 1.9.0. Equal triples are not newer, and an
  // unreadable latest version becomes 0.0.0, which beats nothing.
  return parse_semver(latest) > parse_semver(current);
}

std::uint64_t now_epoch_ms() { return epoch_ms_of(std::chrono::system_clock::now()); }

std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  // Tested before the conversion because a negative count cast to unsigned would become a huge
  // stamp.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string_view to_string(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::idle: return "idle";
    case DownloadStatus::downloading: return "downloading";
    case DownloadStatus::verifying: return "verifying";
    case DownloadStatus::ready: return "ready";
    case DownloadStatus::installing: return "installing";
    case DownloadStatus::error: return "error";
  }
  // Reached just for a value outside the enumerators, which a cast could produce.
  return "idle";
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  // Absence becomes null while an empty text stays "", so readers of the JSON can tell them apart.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The temporary directory as the system names it: TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir() {
  if (auto dir = env::get("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

// HOME, else USERPROFILE (an empty value counts as set), joined with `leaf`.
std::optional<std::filesystem::path> under_user_home(std::string_view leaf) {
  for (auto name : {"HOME", "USERPROFILE"})
    if (auto home = env::get(name)) return std::filesystem::path(*home) / leaf;
  return std::nullopt;
}

}  // namespace

UpdateDownloadState UpdateDownloadState::initial() {
  UpdateDownloadState state;
  state.updated_at = now_epoch_ms();
  return state;
}

nlohmann::ordered_json UpdateDownloadState::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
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
  return system_temp_dir();
}

std::filesystem::path default_web_hotfix_data_dir() {
  if (auto dir = under_user_home(".hollowmere")) return *dir;
  return system_temp_dir() / "hollowmere";
}

UpdateManager::UpdateManager(std::optional<std::filesystem::path> download_dir,
                             std::optional<std::filesystem::path> web_hotfix_dir)
    : download_dir_(download_dir ? std::move(*download_dir) : default_download_dir()),
      web_hotfix_dir_(web_hotfix_dir ? std::move(*web_hotfix_dir) : default_web_hotfix_data_dir()),
      download_(std::make_shared<Guarded<UpdateDownloadState>>(UpdateDownloadState::initial())),
      hotfix_(std::make_shared<Guarded<WebHotfixStatus>>(WebHotfixStatus::initial())) {}

UpdateDownloadState UpdateManager::download_state() const {
  // The returned copy is made before the lock is released, so a caller cannot see a half-replaced
  // record.
  std::lock_guard lock(download_->mutex);
  return download_->value;
}

void UpdateManager::set_download_state(UpdateDownloadState state) {
  state.updated_at = now_epoch_ms();
  std::lock_guard lock(download_->mutex);
  // Nothing is merged with the old record: a field the caller leaves unset is lost, and an earlier
  // error disappears with it.
  download_->value = std::move(state);
}

UpdateManager::BeginDownload UpdateManager::try_begin_download(UpdateDownloadState next) {
  std::lock_guard lock(download_->mutex);
  const auto current = download_->value.status;
  // Idle, ready, installing and error all let a new download begin.
  if (current == DownloadStatus::downloading || current == DownloadStatus::verifying)
    return {false, download_->value};
  next.updated_at = now_epoch_ms();
  // Copied rather than moved, because the same stamped record is also handed back to the caller.
  download_->value = next;
  return {true, std::move(next)};
}

WebHotfixStatus UpdateManager::stored_web_hotfix_status() const {
  std::lock_guard lock(hotfix_->mutex);
  return hotfix_->value;
}

void UpdateManager::update_web_hotfix_status(const std::function<void(WebHotfixStatus&)>& change) {
  std::lock_guard lock(hotfix_->mutex);
  // The callback runs while the mutex is held and must not call back into this manager's hotfix
  // status methods, since the mutex is not recursive. It also has to set updated_at itself if the
  // change should carry a new stamp.
  change(hotfix_->value);
}

}  // namespace hm
