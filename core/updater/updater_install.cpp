// The installer hand-off: reveal the installer, or write the self-update script (new,
// owner-only) and start it detached through the system's Perl so that it outlives the
// program; a dry run only answers the script.
#include "core/base/text.hpp"
#include "core/config/config.hpp"
#include "core/sys/blocking.hpp"
#include "core/sys/spawn.hpp"
#include "core/updater/updater.hpp"
#include "core/updater/updater_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <thread>

namespace hm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using updater_detail::os_error_text;

namespace updater_detail {

void release_to_background(ChildProcess child) {
  auto owned = std::make_shared<ChildProcess>(std::move(child));
  asio::co_spawn(
      blocking_pool().executor(),
      [owned]() -> asio::awaitable<void> {
        auto waiting = owned->wait(std::nullopt);
        (void)co_await std::move(waiting);
      },
      asio::detached);
}

std::vector<std::pair<std::string, std::string>> search_path_environment() {
  if (auto path = search_path_setting()) return {{"PATH", *path}};
  return {};
}

}  // namespace updater_detail

const json::Record<InstallUpdateRequest>& install_update_request_record() {
  using R = InstallUpdateRequest;
  using json::Presence;
  static const json::Record<R> record{"InstallUpdateRequest",
                                      {
                                          json::field("file_path", &R::file_path, Presence::nullable, {"filePath"}),
                                          json::field("reveal", &R::reveal, Presence::defaulted),
                                          json::field("dry_run", &R::dry_run, Presence::defaulted, {"dryRun"}),
                                          json::field("platform_override", &R::platform_override, Presence::nullable),
                                      }};
  return record;
}

nlohmann::ordered_json InstallUpdateResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  out["auto_install"] = auto_install;
  out["dry_run"] = dry_run;
  out["platform"] = platform;
  out["file_path"] = file_path;
  if (target_app) out["target_app"] = *target_app;
  if (script_path) out["script_path"] = *script_path;
  if (script_content) out["script_content"] = *script_content;
  return out;
}

MacosUpdateTarget macos_update_target(const std::optional<fs::path>& executable) {
  MacosUpdateTarget target{"/Applications/Hollowmere.app", "/Applications"};
  if (!executable) return target;
  for (fs::path p = *executable;; p = p.parent_path()) {
    if (p.extension() == ".app") {
      target.target_app = p.string();
      const fs::path dir = p.parent_path();
      target.target_dir = dir.empty() ? std::string("/Applications") : dir.string();
      return target;
    }
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  return target;
}

namespace {

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

// "hollowmere-auto-update-<pid>-<ms>.<extension>" in the temporary directory.
fs::path script_path_for(std::string_view extension) {
  return updater_detail::system_temp_dir() / ("hollowmere-auto-update-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(now_epoch_ms()) + "." + std::string(extension));
}

// The record of an install that failed: the download's fields with the error, as a failed
// download's record reads.
UpdateDownloadState install_failed(UpdateDownloadState state, std::string message) {
  state.status = DownloadStatus::error;
  state.percent = 0;
  state.file_path.reset();
  state.sha256.reset();
  state.error = std::move(message);
  return state;
}

// The name in the shared temporary directory is predictable, so the file is made new:
// never through an existing name or link, owner-only from the start. The error number.
int write_new_script(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return errno;
  int error = updater_detail::write_all(fd.get(), content);
  (void)::fchmod(fd.get(), 0700);  // the mode asked for, whatever the creation mask; a failure is ignored
  if (fd.close() != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

}  // namespace

std::string windows_update_target(const std::optional<fs::path>& executable) {
  if (!executable) return {};
  fs::path p = *executable;
  for (int level = 0; level < 4; ++level) {
    for (std::string_view name : {std::string_view("Hollowmere.exe"), windows_desktop_exe_name}) {
      const fs::path candidate = p / name;
      if (updater_detail::is_regular_file(candidate)) return candidate.string();
    }
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  return {};
}

namespace {

// The installer to hand over: the request's path, else the downloaded one; it must be a
// regular file.
std::expected<std::string, std::string> installer_path(const InstallUpdateRequest& request,
                                                       const UpdateDownloadState& state) {
  std::string file_path;
  if (request.file_path) file_path = text::trim(*request.file_path);
  if (file_path.empty() && state.file_path && !state.file_path->empty()) file_path = *state.file_path;
  if (file_path.empty() || !updater_detail::is_regular_file(file_path))
    return std::unexpected(std::string("downloaded installer file not found"));
  return file_path;
}

// "macos" unless the request names another platform; only macOS and Windows install.
std::expected<std::string, std::string> install_platform(const InstallUpdateRequest& request) {
  std::string platform = "macos";
  if (request.platform_override) {
    std::string given = text::trim(*request.platform_override);
    if (!given.empty()) platform = std::move(given);
  }
  if (platform != "macos" && platform != "windows")
    return std::unexpected("auto-install is not supported on platform: " + platform);
  return platform;
}

// Shows the installer in the file manager (macOS `open -R`), not awaited.
std::expected<void, std::string> reveal_installer(const std::string& platform, const std::string& file_path) {
  if (platform == "windows") return {};  // this build reveals nothing for Windows
  ProcessSpec reveal{"reveal installer", "open", {"-R", file_path}, updater_detail::search_path_environment(), {}};
  auto child = spawn_process(reveal);
  if (!child) return std::unexpected("failed to reveal installer: " + child.error().message());
  updater_detail::release_to_background(std::move(*child));
  return {};
}

// The self-update script of a platform, where it goes, and what it replaces.
struct UpdateScript {
  std::string content;
  fs::path path;
  std::string_view system;  // as failures name it
  std::optional<std::string> target_app;
};

UpdateScript update_script_for(const std::string& platform, const std::string& file_path) {
  UpdateScript script;
  if (platform == "macos") {
    const MacosUpdateTarget target = macos_update_target(current_executable());
    script.content = generate_macos_update_script(file_path, target.target_app, target.target_dir);
    script.path = script_path_for("sh");
    script.target_app = target.target_app;
    script.system = "macOS";
  } else {
    const std::string target = windows_update_target(current_executable());
    script.content = generate_windows_update_script(file_path, target);
    script.path = script_path_for("cmd");
    if (!target.empty()) script.target_app = target;
    script.system = "Windows";
  }
  return script;
}

}  // namespace

std::expected<InstallUpdateResult, std::string> UpdateManager::install_update(const InstallUpdateRequest& request) {
  const UpdateDownloadState state = download_state();
  const auto file_path = installer_path(request, state);
  if (!file_path) return std::unexpected(file_path.error());
  const auto platform = install_platform(request);
  if (!platform) return std::unexpected(platform.error());

  InstallUpdateResult result;
  result.platform = *platform;
  result.file_path = *file_path;
  auto publish_installing = [&] {
    UpdateDownloadState installing = state;
    installing.status = DownloadStatus::installing;
    set_download_state(std::move(installing));
  };

  if (request.reveal && !request.dry_run) {
    if (auto revealed = reveal_installer(*platform, *file_path); !revealed) return std::unexpected(revealed.error());
    return result;
  }

  UpdateScript script = update_script_for(*platform, *file_path);
  const fs::path& script_path = script.path;
  result.target_app = script.target_app;
  result.auto_install = true;
  result.script_path = script_path.string();
  if (request.dry_run) {
    result.dry_run = true;
    result.script_content = std::move(script.content);
    return result;
  }

  // Two scripts on one application bundle would both swap it and both relaunch it.
  if (!claim_install()) return std::unexpected(std::string("an install is already running"));
  struct Turn {
    UpdateManager& manager;
    bool kept = false;  // the launched script holds it until it ends
    ~Turn() {
      if (!kept) manager.release_install();
    }
  } turn{*this};

  if (const int error = write_new_script(script_path, script.content); error != 0)
    return std::unexpected("failed to write " + std::string(script.system) + " update script: " + os_error_text(error));
  if (*platform == "windows") {
    publish_installing();
    return result;  // written; this build never starts it
  }

  const std::string spawn_failed = "failed to spawn detached macOS updater: ";
  // The script and whatever it starts hold the write end; the read end sees its end once
  // they all have ended.
  updater_detail::Pipe ends;
  if (!ends.read_end) return std::unexpected(spawn_failed + os_error_text(errno));
  publish_installing();
  ProcessSpec launcher{"self-update launcher",
                       "/usr/bin/perl",
                       {"-MPOSIX=setsid", "-e", std::string(macos_detach_program), "/bin/sh", script_path.string()},
                       updater_detail::search_path_environment(),
                       {}};
  auto child = spawn_process(
      launcher, SpawnOptions{.own_process_group = true, .null_output = true, .inherited_fd = ends.write_end.get()});
  ends.write_end.reset();
  if (!child) {
    // Nothing runs: the record must not stay "installing".
    const std::string message = spawn_failed + child.error().message();
    set_download_state(install_failed(state, message));
    return std::unexpected(message);
  }
  updater_detail::release_to_background(std::move(*child));
  turn.kept = true;
  watch_install(std::move(ends.read_end));
  return result;
}

void UpdateManager::watch_install(UniqueFd pipe_read_end) {
  // A thread of its own, blocked in read: the script may run for minutes (an
  // administrator prompt), and a pending wait on a shared pool would hold up the pool's
  // join at exit.
  auto watch = [manager = *this, pipe = std::move(pipe_read_end)]() mutable {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(pipe.get(), &byte, 1);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    pipe.reset();
    manager.end_install();
  };
  try {
    std::thread(std::move(watch)).detach();
  } catch (const std::system_error&) {
    // No thread to watch with: the script is not watched (the read end went with the
    // thread's state).
    release_install();
  }
}

void UpdateManager::end_install() {
  release_install();
  // A complete install quits this program before its script ends: still running here,
  // it did not complete. A download started meanwhile keeps its record.
  std::lock_guard lock(download_->mutex);
  if (download_->value.status != DownloadStatus::installing) return;
  download_->value = install_failed(download_->value, "install did not complete; see " + std::string(macos_update_log));
  download_->value.updated_at = now_epoch_ms();
}

}  // namespace hm
