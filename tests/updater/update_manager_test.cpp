/*
 * Checks the update manager's shared records from three sides: the JSON text they turn into, the
 * rules for replacing them, and the HTTP route that reports the download record. Copies of a
 * manager share those records, so several tests write through one copy and read through another.
 * Setting the download state replaces the whole record and stamps it with the current time, while
 * try_begin_download stores its record just when no download is under way. The directories are
 * made-up paths, and one test confirms that constructing a manager creates nothing there.
 */
#include "core/base/env.hpp"
#include "core/gateway/gateway.hpp"
#include "core/updater/updater.hpp"
#include "core/updater/updater_routes.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hm::DownloadStatus;
using hm::UpdateDownloadState;
using hm::UpdateManager;

using hm::test::EnvScope;

TEST(UpdateDownloadState, InitialRecordIsIdleWithEveryKeyInOrder) {
  // Clock readings on both sides of the construction bound the stamp, so the test needs no fixed
  // time.
  const auto before = hm::now_epoch_ms();
  const UpdateManager manager(fs::path("/nonexistent/dl"), fs::path("/nonexistent/hotfix"));
  const auto after = hm::now_epoch_ms();

  const auto state = manager.download_state();
  EXPECT_GE(state.updated_at, before);
  EXPECT_LE(state.updated_at, after);
  const auto json = state.to_json();
  // An ordered_json keeps keys in the order they were parsed, so comparing the two dumps checks
  // the order as well as the values. The plain json type sorts its keys and would hide a
  // reordering.
  auto expected = nlohmann::ordered_json::parse(
      R"({"status":"idle","version":null,"downloaded_bytes":0,"total_bytes":0,"percent":0,)"
      R"("file_path":null,"filename":null,"sha256":null,"error":null,"updated_at":0})");
  // The stamp differs on each run, so the real one is copied in. Assigning to a key that exists
  // leaves its position unchanged.
  expected["updated_at"] = state.updated_at;
  EXPECT_EQ(json.dump(), expected.dump());
}

TEST(UpdateDownloadState, FilledRecordKeepsDeclaredOrder) {
  UpdateDownloadState state;
  state.status = DownloadStatus::ready;
  state.version = "0.3.18";
  state.downloaded_bytes = 10;
  state.total_bytes = 12;
  // Deliberately not what the byte counts give: 10 of 12 would be 83 percent. The expected text
  // has 100, so the field is written as stored and not worked out again.
  state.percent = 100;
  state.file_path = "/d/x.dmg";
  state.filename = "x.dmg";
  state.sha256 = std::string(64, 'a');
  state.updated_at = 42;
  EXPECT_EQ(state.to_json().dump(),
            R"({"status":"ready","version":"0.3.18","downloaded_bytes":10,"total_bytes":12,"percent":100,)"
            R"("file_path":"/d/x.dmg","filename":"x.dmg","sha256":")" +
                std::string(64, 'a') + R"(","error":null,"updated_at":42})");
}

TEST(DownloadStatus, WordsInDeclaredOrder) {
  const std::vector<std::pair<DownloadStatus, std::string>> cases = {
      {DownloadStatus::idle, "idle"},
      {DownloadStatus::downloading, "downloading"},
      {DownloadStatus::verifying, "verifying"},
      {DownloadStatus::ready, "ready"},
      {DownloadStatus::installing, "installing"},
      {DownloadStatus::error, "error"},
  };
  for (const auto& [status, word] : cases) EXPECT_EQ(hm::to_string(status), word);
}

TEST(WebHotfixStatus, InitialStatusIsInactiveWithNothingRecorded) {
  const auto before = hm::now_epoch_ms();
  const UpdateManager manager(fs::path("/nonexistent/dl"), fs::path("/nonexistent/hotfix"));
  const auto status = manager.stored_web_hotfix_status();
  EXPECT_GE(status.updated_at, before);
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"active":false,"active_version":null,"active_dir":null,"last_reason":null,"last_error":null,"updated_at":)" +
          std::to_string(status.updated_at) + "}");
}

TEST(UpdateManager, DefaultDirectoriesFollowTheEnvironment) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    fs::path download;
    fs::path hotfix;
  };
  // A row that leaves out HOME or USERPROFILE needs it unset while the row runs, or the later
  // fallbacks would not be reached. With an empty HOME the joined path is relative, just
  // "Downloads". In the temporary directory fallback, downloads go straight into that directory,
  // with no "Downloads" below it.
  const std::vector<Case> cases = {
      {"HOME wins", {{"HOME", "/home/u"}, {"USERPROFILE", "/win/u"}}, "/home/u/Downloads", "/home/u/.hollowmere"},
      {"HOME untrimmed", {{"HOME", " /h "}}, " /h /Downloads", " /h /.hollowmere"},
      {"empty HOME counts as set", {{"HOME", ""}, {"USERPROFILE", "/win/u"}}, "Downloads", ".hollowmere"},
      {"USERPROFILE without HOME", {{"USERPROFILE", "/win/u"}}, "/win/u/Downloads", "/win/u/.hollowmere"},
      {"neither, TMPDIR set", {{"TMPDIR", "/var/tmpx"}}, "/var/tmpx", "/var/tmpx/hollowmere"},
      {"neither, no TMPDIR", {}, "/tmp", "/tmp/hollowmere"},
  };
  for (const auto& c : cases) {
    EnvScope scope(c.env);
    EXPECT_EQ(hm::default_download_dir(), c.download) << c.label;
    EXPECT_EQ(hm::default_web_hotfix_data_dir(), c.hotfix) << c.label;
    // Passing nullopt for both makes the constructor pick the defaults, which must agree with the
    // free functions under the same environment.
    const UpdateManager manager(std::nullopt, std::nullopt);
    EXPECT_EQ(manager.download_dir(), c.download) << c.label;
    EXPECT_EQ(manager.web_hotfix_dir(), c.hotfix) << c.label;
  }
}

TEST(UpdateManager, GivenDirectoriesAreTakenUnchangedAndNotCreated) {
  const auto base = fs::temp_directory_path() / ("hm-update-manager-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same pid may have left, which would make the final
  // existence check fail.
  fs::remove_all(base);
  EnvScope scope(std::map<std::string, std::string>{{"HOME", "/home/u"}});
  const UpdateManager manager(base / "dl dir ", base / "hotfix");
  // The trailing space in the name shows that a given path is not trimmed.
  EXPECT_EQ(manager.download_dir(), base / "dl dir ");
  EXPECT_EQ(manager.web_hotfix_dir(), base / "hotfix");
  EXPECT_FALSE(fs::exists(base));
}

TEST(UpdateManager, CopiesShareRecordsAndPublicationsAreStampedNow) {
  UpdateManager manager(fs::path("/d"), fs::path("/h"));
  UpdateManager task_copy = manager;

  UpdateDownloadState progress;
  progress.status = DownloadStatus::downloading;
  progress.version = "0.3.18";
  progress.downloaded_bytes = 5;
  progress.updated_at = 7;  // overwritten on publication
  const auto before = hm::now_epoch_ms();
  task_copy.set_download_state(progress);

  const auto seen = manager.download_state();
  EXPECT_EQ(seen.status, DownloadStatus::downloading);
  EXPECT_EQ(seen.version, "0.3.18");
  EXPECT_EQ(seen.downloaded_bytes, 5u);
  EXPECT_GE(seen.updated_at, before);
  EXPECT_EQ(task_copy.download_state(), seen);
  EXPECT_EQ(task_copy.download_dir(), "/d");

  // A whole-record replacement: nothing of the previous record is merged in.
  UpdateDownloadState failed;
  failed.status = DownloadStatus::error;
  failed.error = "incomplete installer download";
  manager.set_download_state(failed);
  const auto after = task_copy.download_state();
  EXPECT_EQ(after.status, DownloadStatus::error);
  EXPECT_EQ(after.version, std::nullopt);
  EXPECT_EQ(after.downloaded_bytes, 0u);
  // Not strictly greater, because both publications can fall within the same millisecond.
  EXPECT_GE(after.updated_at, seen.updated_at);

  // Unlike set_download_state, this edits the stored record in place: fields the callback leaves
  // alone, such as active, keep their values.
  task_copy.update_web_hotfix_status([](hm::WebHotfixStatus& s) {
    s.last_reason = "sha256_mismatch";
    s.last_error = "sha256_mismatch";
  });
  EXPECT_EQ(manager.stored_web_hotfix_status().last_error, "sha256_mismatch");
  EXPECT_FALSE(manager.stored_web_hotfix_status().active);
}

TEST(UpdateManager, BeginDownloadOnlyWhenNoneRuns) {
  // Just downloading and verifying block a new start. Installing does not, nor does a finished or
  // failed download.
  const std::vector<std::pair<DownloadStatus, bool>> cases = {
      {DownloadStatus::idle, true},  {DownloadStatus::downloading, false}, {DownloadStatus::verifying, false},
      {DownloadStatus::ready, true}, {DownloadStatus::installing, true},   {DownloadStatus::error, true},
  };
  for (const auto& [from, starts] : cases) {
    UpdateManager manager(fs::path("/d"), fs::path("/h"));
    UpdateDownloadState current;
    current.status = from;
    current.filename = "old.dmg";
    manager.set_download_state(current);
    // Read back after storing, because publication changes the stamp. A refused begin must return
    // this record and leave it in place.
    const auto stored = manager.download_state();

    UpdateDownloadState next;
    next.status = DownloadStatus::downloading;
    next.filename = "new.dmg";
    const auto begun = manager.try_begin_download(next);
    EXPECT_EQ(begun.started, starts) << hm::to_string(from);
    if (starts) {
      EXPECT_EQ(begun.state.filename, "new.dmg");
      EXPECT_GE(begun.state.updated_at, stored.updated_at);
      EXPECT_EQ(manager.download_state(), begun.state);
    } else {
      EXPECT_EQ(begun.state, stored) << hm::to_string(from);
      EXPECT_EQ(manager.download_state(), stored);
    }
  }
}

// Eight threads, each with its own copy of the manager, compete for the one shared record. The
// winner sets it to downloading and nothing sets it back, so the other seven are refused.
TEST(UpdateManager, ConcurrentBeginsStartExactlyOne) {
  UpdateManager manager(fs::path("/d"), fs::path("/h"));
  std::atomic<int> started{0};
  // Holds the threads at a common start. Without it an early thread could finish before the last
  // is created, and the begins might never overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      UpdateManager mine = manager;
      while (!go.load()) std::this_thread::yield();
      UpdateDownloadState next;
      next.status = DownloadStatus::downloading;
      next.filename = "f" + std::to_string(i);
      if (mine.try_begin_download(next).started) started.fetch_add(1);
      (void)mine.download_state();
    });
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(manager.download_state().status, DownloadStatus::downloading);
}

// Calls the handler directly, with no server or socket. Spawning only queues the coroutine;
// io.run() carries it to its end, so it must come before get(), which would otherwise block
// forever. An exception from the handler is rethrown by get().
hm::http::Response call_update_status(const hm::http::Route& route) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, route.handler(hm::http::Request{}), boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(UpdateStatusRoute, AnswersTheSharedRecordInDeclaredOrder) {
  auto manager = std::make_shared<UpdateManager>(fs::path("/d"), fs::path("/h"));
  const UpdateManager desktop_copy = *manager;  // as the desktop state holds it
  const auto routes = hm::updater_routes({manager, nullptr, nullptr});
  // Points into routes, which must therefore outlive it. The assertion after the loop stops the
  // test before a null pointer is used.
  const hm::http::Route* status_route = nullptr;
  for (const auto& r : routes)
    if (r.path == "/_core/update-status") status_route = &r;
  ASSERT_NE(status_route, nullptr);
  EXPECT_EQ(status_route->method, "GET");

  auto answer = call_update_status(*status_route);
  EXPECT_EQ(answer.status, 200u);
  const auto* type = hm::http::find_header(answer.headers, "content-type");
  ASSERT_NE(type, nullptr);
  // A substring search, so a charset parameter after the media type is accepted.
  EXPECT_NE(type->find("application/json"), std::string::npos);
  const auto initial = desktop_copy.download_state();
  EXPECT_EQ(answer.body, initial.to_json().dump());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // body begins with this text. The text stops just before the digits of the stamp.
  EXPECT_EQ(answer.body.rfind(R"({"status":"idle","version":null,"downloaded_bytes":0,"total_bytes":0,"percent":0,)"
                              R"("file_path":null,"filename":null,"sha256":null,"error":null,"updated_at":)",
                              0),
            0u);

  UpdateDownloadState progress;
  progress.status = DownloadStatus::downloading;
  progress.downloaded_bytes = 3;
  // The setter is called on a temporary copy because desktop_copy is const. The write still
  // reaches the record the route reads.
  UpdateManager(desktop_copy).set_download_state(progress);
  answer = call_update_status(*status_route);
  EXPECT_EQ(answer.body, desktop_copy.download_state().to_json().dump());
  EXPECT_NE(answer.body.find(R"("status":"downloading")"), std::string::npos);
}

}  // namespace
