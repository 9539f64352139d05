// The installer download: the request's checks and file name, the one-hold start, and
// the task that streams the installer into a part file while digesting it, publishes
// progress (also for bytes that came before a pause), fails when no byte comes for the
// stall limit, checks length and digest and gives the file its final name.
#include "core/base/text.hpp"
#include "core/http/http_client.hpp"
#include "core/sys/blocking.hpp"
#include "core/updater/updater.hpp"
#include "core/updater/updater_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace hm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using updater_detail::os_error_text;

const json::Record<DownloadUpdateRequest>& download_update_request_record() {
  using R = DownloadUpdateRequest;
  using json::Presence;
  static const json::Record<R> record{
      "DownloadUpdateRequest",
      {
          json::field("url", &R::url),
          json::field("version", &R::version, Presence::nullable),
          json::field("filename", &R::filename, Presence::nullable),
          json::field("expected_sha256", &R::expected_sha256, Presence::nullable, {"sha256"}),
      }};
  return record;
}

std::string derive_installer_file_name(std::string_view trimmed_url, const std::optional<std::string>& filename) {
  std::string name;
  if (filename) name = text::trim(*filename);
  if (name.empty()) {
    std::string_view path = trimmed_url.substr(0, trimmed_url.find('?'));
    const auto slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
  if (name.empty()) name = "Hollowmere-Update";
  return name;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto progress_interval = std::chrono::milliseconds(250);

// Everything one download task owns.
struct DownloadJob {
  UpdateManager manager;  // a copy sharing the download state
  std::shared_ptr<http::HttpClient> client;
  std::string url;
  std::string file_name;
  fs::path part_path;
  fs::path final_path;
  std::optional<std::string> version;
  std::optional<std::string> expected_sha256;  // normalised
};

// "." and ".." name directories, and a NUL would cut the name short at the system call:
// such a name is refused where the part file would be created, before anything is written.
bool is_plain_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

// The part file, created or emptied; the error number on failure.
int open_part_file(const DownloadJob& job, UniqueFd& out) {
  if (!is_plain_file_name(job.file_name)) return EINVAL;
  const int fd = ::open(job.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

unsigned progress_percent(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return 0;
  const auto percent = static_cast<unsigned __int128>(bytes) * 100 / total;
  return static_cast<unsigned>(std::min<unsigned __int128>(percent, 99));
}

UpdateDownloadState record_of(const DownloadJob& job, DownloadStatus status, std::uint64_t bytes, std::uint64_t total) {
  UpdateDownloadState state;
  state.status = status;
  state.version = job.version;
  state.downloaded_bytes = bytes;
  state.total_bytes = total;
  state.file_path = job.final_path.string();
  state.filename = job.file_name;
  return state;
}

// "60 s", or "250 ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// The transfer's progress, shared by the task and the ticker that publishes bytes which
// came just before a pause (the task itself publishes only when a piece comes). Both run
// on the task's strand.
struct Progress {
  Progress(asio::any_io_executor executor, UpdateDownloadState record, UpdateManager manager)
      : timer(std::move(executor)), record(std::move(record)), manager(std::move(manager)) {}

  // Publishes the byte count when it changed and the last publication is 250 ms old.
  void publish_if_due(Clock::time_point now) {
    if (over || now - last < progress_interval || bytes == published) return;
    UpdateDownloadState progress = record;
    progress.downloaded_bytes = bytes;
    progress.percent = progress_percent(bytes, record.total_bytes);
    manager.set_download_state(std::move(progress));
    published = bytes;
    last = now;
  }

  asio::steady_timer timer;
  UpdateDownloadState record;  // "downloading", with the announced total
  UpdateManager manager;
  std::uint64_t bytes = 0;
  std::uint64_t published = 0;
  Clock::time_point last = Clock::now();
  bool over = false;  // set before the task publishes anything else
};

asio::awaitable<void> tick_progress(std::shared_ptr<Progress> progress) {
  while (!progress->over) {
    progress->timer.expires_at(progress->last + progress_interval);
    auto waiting = progress->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    progress->publish_if_due(Clock::now());
  }
}

// Stops the ticker when the transfer is over, however the task leaves it.
struct TickerStop {
  std::shared_ptr<Progress> progress;
  ~TickerStop() {
    progress->over = true;
    progress->timer.cancel();
  }
};

// One download from its request to its last record: the bytes received so far and the
// announced total go into every record it publishes.
struct DownloadRun {
  explicit DownloadRun(DownloadJob job) : job(std::move(job)), stall(this->job.manager.download_limits().stall) {}

  // The "error" record with the message; the part file, if any, is gone by then.
  void publish_failure(std::string message) {
    UpdateDownloadState state = record_of(job, DownloadStatus::error, bytes, total);
    state.percent = 0;
    state.file_path.reset();
    state.error = std::move(message);
    job.manager.set_download_state(std::move(state));
  }
  void remove_part() const { ::unlink(job.part_path.c_str()); }

  asio::awaitable<std::unique_ptr<http::StreamedResponse>> receive_head();
  asio::awaitable<bool> receive_body(http::StreamedResponse& body, UniqueFd& file, Sha256& digest);
  asio::awaitable<void> finish(UniqueFd& file, Sha256& digest);

  DownloadJob job;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::chrono::milliseconds stall;
};

// Sends the request and waits for a successful answer's head, at most the stall bound:
// the answer, or null once the failure is published.
asio::awaitable<std::unique_ptr<http::StreamedResponse>> DownloadRun::receive_head() {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  http::ClientRequest request;
  request.method = "GET";
  request.url = job.url;
  auto sending = job.client->send_streamed(std::move(request));
  asio::steady_timer head_timer(executor, stall);
  auto head_waiting = head_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto headed = co_await (std::move(sending) || std::move(head_waiting));
  if (headed.index() == 1) {
    publish_failure("network error: no answer received for " + duration_text(stall));
    co_return nullptr;
  }
  auto& answer = std::get<0>(headed);
  if (!answer) {
    publish_failure("network error: " + answer.error().message);
    co_return nullptr;
  }
  if (!http::is_success((*answer)->status())) {
    publish_failure("download failed with HTTP " + http_status_text((*answer)->status()));
    co_return nullptr;
  }
  total = (*answer)->content_length().value_or(0);
  co_return std::move(*answer);
}

// Streams the body into the part file and the digest, publishing progress, each piece
// bounded by the stall bound: true at the clean end, false once the failure is published
// and the part file removed.
asio::awaitable<bool> DownloadRun::receive_body(http::StreamedResponse& body, UniqueFd& file, Sha256& digest) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  UpdateDownloadState downloading = record_of(job, DownloadStatus::downloading, 0, total);
  auto progress = std::make_shared<Progress>(executor, std::move(downloading), job.manager);
  TickerStop stop_ticker{progress};
  asio::co_spawn(executor, tick_progress(progress), asio::detached);
  auto cleanup = [this, &file] {
    file.reset();
    remove_part();
  };
  asio::steady_timer stall_timer(executor);
  for (;;) {
    std::expected<std::string, http::ClientError> piece;
    if (body.piece_ready()) {
      auto reading = body.next_chunk();
      piece = co_await std::move(reading);
    } else {
      // A server that keeps the connection but sends nothing would hold the download (and
      // with it every later one) for good.
      stall_timer.expires_after(stall);
      auto reading = body.next_chunk();
      auto waiting = stall_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto raced = co_await (std::move(reading) || std::move(waiting));
      if (raced.index() == 1) {
        progress->over = true;
        co_await blocking_pool().run(cleanup);
        publish_failure("download stream interrupted: no data received for " + duration_text(stall));
        co_return false;
      }
      piece = std::move(std::get<0>(raced));
    }
    if (!piece) {
      progress->over = true;
      co_await blocking_pool().run(cleanup);
      // A clean end before the announced length is a short installer, not a broken stream.
      if (piece.error().kind == http::ClientError::Kind::truncated && total > 0 && bytes < total)
        publish_failure("incomplete installer download");
      else
        publish_failure("download stream interrupted: " + piece.error().message);
      co_return false;
    }
    if (piece->empty()) break;
    // Written and digested on the pool; the piece is dropped before the next one is read.
    auto store = [&file, &digest, &piece] {
      const int error = updater_detail::write_all(file.get(), *piece);
      if (error == 0) digest.update(std::string_view(*piece));
      return error;
    };
    if (const int error = co_await blocking_pool().run(std::move(store)); error != 0) {
      progress->over = true;
      co_await blocking_pool().run(cleanup);
      publish_failure("disk write error: " + os_error_text(error));
      co_return false;
    }
    bytes += piece->size();
    progress->bytes = bytes;
    progress->publish_if_due(Clock::now());
  }
  progress->over = true;
  co_return true;
}

// Closes the part file, checks the length and the digest ("verifying"), and renames the
// part file to the installer's name ("ready"); or publishes the failure.
asio::awaitable<void> DownloadRun::finish(UniqueFd& file, Sha256& digest) {
  auto close_file = [this, &file] {
    const int error = file.close() == 0 ? 0 : errno;
    if (error != 0) remove_part();
    return error;
  };
  if (const int error = co_await blocking_pool().run(std::move(close_file)); error != 0) {
    publish_failure("flush error: " + os_error_text(error));
    co_return;
  }
  auto remove = [this] { remove_part(); };
  if (total > 0 && bytes < total) {
    co_await blocking_pool().run(remove);
    publish_failure("incomplete installer download");
    co_return;
  }

  total = std::max(bytes, total);
  UpdateDownloadState verifying = record_of(job, DownloadStatus::verifying, bytes, total);
  verifying.percent = 99;
  job.manager.set_download_state(std::move(verifying));

  const std::string computed = digest.finish_hex();
  if (job.expected_sha256 && *job.expected_sha256 != computed) {
    co_await blocking_pool().run(remove);
    publish_failure("sha256 mismatch: expected " + *job.expected_sha256 + ", got " + computed);
    co_return;
  }

  auto finalize = [this] {
    ::unlink(job.final_path.c_str());  // an older installer of that name; none is fine too
    if (::rename(job.part_path.c_str(), job.final_path.c_str()) == 0) return 0;
    const int error = errno;
    remove_part();
    return error;
  };
  if (const int error = co_await blocking_pool().run(std::move(finalize)); error != 0) {
    publish_failure("failed to finalize installer file: " + os_error_text(error));
    co_return;
  }

  UpdateDownloadState ready = record_of(job, DownloadStatus::ready, bytes, total);
  ready.percent = 100;
  ready.sha256 = computed;
  job.manager.set_download_state(std::move(ready));
}

asio::awaitable<void> run_download(DownloadJob job) {
  DownloadRun run(std::move(job));
  auto heading = run.receive_head();
  auto body = co_await std::move(heading);
  if (!body) co_return;

  UniqueFd file;
  auto create = [&run, &file] { return open_part_file(run.job, file); };
  if (const int error = co_await blocking_pool().run(std::move(create)); error != 0) {
    run.publish_failure("failed to create part file: " + os_error_text(error));
    co_return;
  }

  Sha256 digest;
  auto receiving = run.receive_body(*body, file, digest);
  if (!co_await std::move(receiving)) co_return;
  auto finishing = run.finish(file, digest);
  co_await std::move(finishing);
}

// Trimmed, A to Z lowered; a blank digest is none.
std::optional<std::string> normalised_digest(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string digest = text::trim(*given);
  if (digest.empty()) return std::nullopt;
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return digest;
}

}  // namespace

asio::awaitable<std::expected<UpdateDownloadState, std::string>> UpdateManager::start_download(
    std::shared_ptr<http::HttpClient> client, DownloadUpdateRequest request) {
  std::string url = text::trim(request.url);
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    co_return std::unexpected(std::string("invalid download url: must start with http:// or https://"));

  DownloadJob job{*this, std::move(client), std::move(url), {}, {}, {}, request.version, {}};
  job.file_name = derive_installer_file_name(job.url, request.filename);
  // A failure shows up when the part file cannot be created.
  auto create_dir = [dir = download_dir_] {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
  };
  co_await blocking_pool().run(std::move(create_dir));
  job.final_path = download_dir_ / job.file_name;
  job.part_path = download_dir_ / (job.file_name + ".part");
  job.expected_sha256 = normalised_digest(request.expected_sha256);

  UpdateDownloadState next = record_of(job, DownloadStatus::downloading, 0, 0);
  auto begun = try_begin_download(std::move(next));
  if (!begun.started) co_return std::move(begun.state);

  // The task and its progress ticker share a strand: on a multi-threaded runtime they
  // would otherwise meet on two threads.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(asio::make_strand(executor), run_download(std::move(job)), asio::detached);
  co_return std::move(begun.state);
}

}  // namespace hm
