// The installer download against a fake release server: the file-name rules, the part
// file and the final rename, progress while a body is held, the busy test, every failure
// leaving no part file and an older installer in place, and the route's answers.
#include "core/http/http_client.hpp"
#include "core/updater/updater.hpp"

#include "support/async_runner.hpp"
#include "support/eventually.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using hm::DownloadStatus;
using hm::DownloadUpdateRequest;
using hm::UpdateDownloadState;
using hm::test::eventually;
using hm::test::FakeGate;
using hm::test::FakeReleaseServer;
using hm::test::FakeResponse;

TEST(InstallerFileName, DerivedFromTheRequestOrTheUrl) {
  struct Case {
    std::string url;  // already trimmed, as the download gives it
    std::optional<std::string> filename;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://r.example/a/x.dmg?sig=1/2:3", std::nullopt, "x.dmg"},
      {"https://r.example/a/x.dmg", std::string(" \t a/b:c\\d \n"), "a-b-c-d"},
      {"https://r.example/a/x.dmg", std::string("   "), "x.dmg"},
      {"https://r.example/dl/", std::nullopt, "Hollowmere-Update"},
      {"https://r.example/dl/?x=/y", std::nullopt, "Hollowmere-Update"},
      {"https://r.example", std::nullopt, "r.example"},
      {"https://r.example/a%20b:c", std::nullopt, "a%20b-c"},
      {"https://r.example/x#frag", std::nullopt, "x#frag"},
      {"https://r.example/x.dmg", std::string(".."), ".."},  // refused where the file would be made
  };
  for (const auto& c : cases) EXPECT_EQ(hm::derive_installer_file_name(c.url, c.filename), c.expected) << c.url;
}

// Each test gets its own directory, server and manager. The requests run on the runner's executor,
// so the transfer goes on in the background while the test thread reads the manager's record and
// opens the gates.
class Download : public ::testing::Test {
 protected:
  // The manager is only given the two paths here. The download directory does not exist yet, and
  // ABadUrlChangesNothing relies on that to show that a refused request creates nothing.
  Download() : manager(temp.path() / "downloads", temp.path() / "hotfix") {
    client = std::make_shared<hm::http::HttpClient>(runner.executor(), hm::http::update_client_config("0.3.17"));
  }

  // Returns as soon as the download has been accepted or refused, not when the bytes are in. A
  // test can therefore hold the body and still get the first record back. Failures of the network,
  // the digest or the disk never show up in this return value, only later in download_state().
  std::expected<UpdateDownloadState, std::string> start(DownloadUpdateRequest request) {
    return runner.run(manager.start_download(client, std::move(request)));
  }

  // Waits until the state shows neither "downloading" nor "verifying".
  UpdateDownloadState settled() {
    // The record passes through "verifying" as well as "downloading", so waiting for the end of
    // "downloading" alone could return a record that is not final. The "ready" or "error" of an
    // earlier download passes this test too, so call it only after start() has returned, when the
    // new record has replaced the old one.
    return wait_for([](const UpdateDownloadState& s) {
      return s.status != DownloadStatus::downloading && s.status != DownloadStatus::verifying;
    });
  }

  UpdateDownloadState wait_for(const std::function<bool(const UpdateDownloadState&)>& done) {
    // The record is assigned inside the condition, so the one returned is the very one that was
    // judged and not a later reading that may have moved on. If the condition is never met, the
    // last record read is returned and the caller's own assertions report it.
    UpdateDownloadState state;
    eventually([&] { return done(state = manager.download_state()); });
    return state;
  }

  fs::path dir() const { return manager.download_dir(); }

  // The order of these members matters. The manager is built from temp.path() and the client from
  // runner.executor(), so both sources must be declared first. Destruction runs the other way
  // round: the runner outlives the client and the manager, and the directory goes last.
  hm::test::TempDir temp{"hm-download"};
  hm::test::AsyncRunner runner;
  FakeReleaseServer release;
  hm::UpdateManager manager;
  std::shared_ptr<hm::http::HttpClient> client;
};

TEST_F(Download, StreamsIntoThePartFileAndEndsReadyWithTheDigest) {
  const std::string body = hm::test::generated_body(300'000);
  // A piece of 7,001 bytes does not divide the body: 42 full pieces make 294,042 bytes and a last
  // one of 5,958 follows. Bytes lost or doubled at the edge of a piece would change both the file
  // and the digest.
  const std::string url = release.publish("/releases/x.dmg", FakeResponse{.body = body, .piece_size = 7'001});
  const std::string digest = hm::sha256_hex(body);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Every field is given in an awkward form. The URL has blanks around it and a slash inside its
  // query, and the digest is in upper case with blanks around it. The version is the one text that
  // is kept exactly as it came, blanks included.
  auto started = start({"  " + url + "?token=a/b  ", std::string(" 0.4.0 "), std::nullopt, "  " + upper + " "});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, DownloadStatus::downloading);
  EXPECT_EQ(started->version, " 0.4.0 ");
  EXPECT_EQ(started->file_path, (dir() / "x.dmg").string());
  EXPECT_EQ(started->filename, "x.dmg");
  // None of the three numbers can be negative, so a sum of zero means that each of them is zero.
  EXPECT_EQ(started->downloaded_bytes + started->total_bytes + started->percent, 0u);
  EXPECT_FALSE(started->sha256 || started->error);

  const auto done = settled();
  EXPECT_EQ(done.status, DownloadStatus::ready) << done.error.value_or("");
  EXPECT_EQ(done.version, " 0.4.0 ");
  EXPECT_EQ(done.downloaded_bytes, body.size());
  EXPECT_EQ(done.total_bytes, body.size());
  EXPECT_EQ(done.percent, 100u);
  // The record carries the computed digest in lower case, although the request gave it in upper
  // case.
  EXPECT_EQ(done.sha256, digest);
  EXPECT_EQ(done.file_path, (dir() / "x.dmg").string());
  EXPECT_FALSE(done.error);
  EXPECT_EQ(hm::test::read_file(dir() / "x.dmg"), body);
  EXPECT_FALSE(fs::exists(dir() / "x.dmg.part"));
  const auto requests = release.requests_to("/releases/x.dmg");
  // This stops the test when there is no request, because the next line reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  // The query is dropped from the file name only. The server still has to receive it, since a
  // signed URL would not work without its token.
  EXPECT_EQ(requests[0].target, "/releases/x.dmg?token=a/b");
}

TEST_F(Download, WithoutADigestTheReadyRecordStillCarriesTheComputedOne) {
  const std::string url = release.publish("/x.dmg", FakeResponse{.body = "installer"});
  // A blank digest counts as none given, not as one that cannot match. The second round also finds
  // named.dmg from the first one in place, so the final rename must be able to replace an existing
  // installer.
  for (std::optional<std::string> expected : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ASSERT_TRUE(start({url, std::nullopt, std::string("named.dmg"), expected}));
    const auto done = settled();
    EXPECT_EQ(done.status, DownloadStatus::ready);
    EXPECT_EQ(done.sha256, hm::sha256_hex("installer"));
    EXPECT_EQ(hm::test::read_file(dir() / "named.dmg"), "installer");
  }
}

// The body stops at the first hold until enough time has passed for a progress
// publication, goes on to the second hold, and the test looks at the record there.
struct HeldBody {
  // The gates are shared because the published response keeps its own reference to them while the
  // test keeps one to open them with.
  std::shared_ptr<FakeGate> first = std::make_shared<FakeGate>();
  std::shared_ptr<FakeGate> second = std::make_shared<FakeGate>();
};

TEST_F(Download, ProgressIsPublishedWhileTheBodyComes) {
  struct Case {
    std::string label;
    bool chunked;
  };
  // Both forms are run because the total is known from the start only when a length is announced.
  // A chunked body has to report a total and a percentage of 0 until it ends.
  for (const auto& c : {Case{"with a length", false}, Case{"chunked, no length", true}}) {
    HeldBody held;
    const std::uint64_t size = 200'000;
    // With pieces of 10,000 bytes both holds fall on the edge of a piece: 5 pieces come before the
    // first and 15 before the second. That makes the count of the paused download exact, with no
    // partly sent piece to allow for.
    const std::string url =
        release.publish("/slow.dmg", FakeResponse{.chunked = c.chunked,
                                                  .generated_length = size,
                                                  .piece_size = 10'000,
                                                  .holds = {{50'000, held.first}, {150'000, held.second}}});
    ASSERT_TRUE(start({url, std::string("0.4.0"), std::nullopt, std::nullopt}));
    // The bytes that came before the body stood still are published while it stands.
    const auto paused = wait_for([](const UpdateDownloadState& s) { return s.downloaded_bytes >= 50'000; });
    EXPECT_EQ(paused.status, DownloadStatus::downloading) << c.label;
    EXPECT_EQ(paused.downloaded_bytes, 50'000u) << c.label;
    EXPECT_EQ(paused.total_bytes, c.chunked ? 0u : size) << c.label;
    // 50,000 of 200,000 bytes are 25 percent. Without a total there is nothing to divide by, so
    // the percentage stays at 0.
    EXPECT_EQ(paused.percent, c.chunked ? 0u : 25u) << c.label;
    EXPECT_TRUE(fs::exists(dir() / "slow.dmg.part")) << c.label;
    // Only once: nothing new came.
    const auto stamp = paused.updated_at;
    // A manager that published on a timer, whether or not bytes had come, would move the stamp
    // during this pause. The record must change only when there is something new to tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(manager.download_state().updated_at, stamp) << c.label;
    held.first->open();
    // The second hold keeps the download from finishing before this poll sees it. How far the body
    // has come by then depends on timing, so the count is only bounded: more than 50,000 and at
    // most 150,000 bytes.
    const auto progress = wait_for([](const UpdateDownloadState& s) { return s.downloaded_bytes > 50'000; });
    EXPECT_EQ(progress.status, DownloadStatus::downloading) << c.label;
    EXPECT_LE(progress.downloaded_bytes, 150'000u) << c.label;
    EXPECT_EQ(progress.total_bytes, c.chunked ? 0u : size) << c.label;
    // The percentage is worked out from the count in the same record and rounded down. At the
    // second hold it would be 150,000 * 100 / 200,000 = 75.
    EXPECT_EQ(progress.percent, c.chunked ? 0u : progress.downloaded_bytes * 100 / size) << c.label;
    EXPECT_EQ(progress.file_path, (dir() / "slow.dmg").string()) << c.label;
    EXPECT_EQ(progress.version, "0.4.0") << c.label;
    EXPECT_FALSE(progress.sha256 || progress.error) << c.label;
    EXPECT_TRUE(fs::exists(dir() / "slow.dmg.part")) << c.label;
    held.second->open();
    const auto done = settled();
    EXPECT_EQ(done.status, DownloadStatus::ready) << c.label;
    EXPECT_EQ(done.total_bytes, size) << c.label;  // the byte count when none was announced
    EXPECT_TRUE(hm::test::is_generated(0, hm::test::read_file(dir() / "slow.dmg"))) << c.label;
  }
}

TEST_F(Download, ASecondRequestWhileOneRunsGetsTheRunningRecord) {
  HeldBody held;
  const std::string first =
      release.publish("/first.dmg", FakeResponse{.body = "0123456789", .holds = {{4, held.first}}});
  const std::string second = release.publish("/second.dmg", FakeResponse{.body = "other"});
  auto running = start({first, std::string("1"), std::nullopt, std::nullopt});
  ASSERT_TRUE(running);

  auto refused = start({second, std::string("2"), std::string("second.dmg"), std::nullopt});
  // A busy manager does not answer with an error. The caller gets a successful result that holds
  // the record of the running download, and has to look at the file name or version to see that
  // its own request was not taken up.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->filename, "first.dmg");
  EXPECT_EQ(refused->version, "1");
  EXPECT_EQ(manager.download_state().filename, "first.dmg");
  auto bad_url_refused = start({"ftp://x", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(bad_url_refused);  // the URL test comes first

  held.first->open();
  EXPECT_EQ(settled().status, DownloadStatus::ready);
  // The refused request is dropped, not queued: its URL is never asked for, even after the first
  // download has ended.
  EXPECT_TRUE(release.requests_to("/second.dmg").empty());
  EXPECT_FALSE(fs::exists(dir() / "second.dmg"));
  // Once it is over, a new download may start.
  ASSERT_TRUE(start({second, std::string("2"), std::nullopt, std::nullopt}));
  EXPECT_EQ(settled().filename, "second.dmg");
}

TEST_F(Download, ABadUrlChangesNothing) {
  const auto before = manager.download_state();
  for (std::string url : {"ftp://r.example/x.dmg", "HTTPS://r.example/x.dmg", "Http://r", "", "   ", "r.example/x"}) {
    auto refused = start({url, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "invalid download url: must start with http:// or https://");
  }
  // The whole record is compared, so a refused request may not even leave an error in it. It is
  // reported through the return value alone.
  EXPECT_EQ(manager.download_state(), before);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Download, FailuresRemoveThePartFileAndLeaveAnOlderInstaller) {
  const std::string body = "new installer bytes";
  release.publish("/missing.dmg", FakeResponse{.status = 404});
  // The body has 19 bytes and 1,000 are announced, so the connection ends early and the record
  // shows 19 of 1,000.
  release.publish("/short.dmg", FakeResponse{.body = body, .declared_length = 1000});
  // The chunked body breaks off after two pieces of 4 bytes. No length was announced that could
  // show the gap, so the missing end of the chunks has to be noticed instead, and the total stays
  // 0.
  release.publish("/cut.dmg", FakeResponse{.body = body, .chunked = true, .piece_size = 4, .cut_after = 8});
  release.publish("/ok.dmg", FakeResponse{.body = body});
  // The chain ends at a bundle that would download well, so only the number of redirects can make
  // this case fail.
  const std::string too_many = release.redirect_chain("dl", 11, release.server().url("/ok.dmg"));

  struct Case {
    std::string label;
    std::string url;
    std::optional<std::string> expected_sha256;
    std::string error;  // the beginning of it
    std::uint64_t downloaded;
    std::uint64_t total;
  };
  // The message shows the expected digest trimmed and in lower case, although the request gives it
  // as blanks around 64 capital letters.
  const std::string wrong = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"404", release.server().url("/missing.dmg"), std::nullopt, "download failed with HTTP 404 Not Found", 0, 0},
      {"refused", "http://127.0.0.1:1/x.dmg", std::nullopt,
       "network error: error sending request for url (http://127.0.0.1:1/x.dmg)", 0, 0},
      {"redirects run out", too_many, std::nullopt, "network error: error following redirect for url (", 0, 0},
      {"short body", release.server().url("/short.dmg"), std::nullopt, "incomplete installer download", body.size(),
       1000},
      {"chunked body cut", release.server().url("/cut.dmg"), std::nullopt, "download stream interrupted: ", 8, 0},
      {"digest mismatch", release.server().url("/ok.dmg"), " " + std::string(64, 'A') + " ",
       "sha256 mismatch: expected " + wrong + ", got " + hm::sha256_hex(body), body.size(), body.size()},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir());
    // The older installer lies under the very name the download is to end in. Anything that opened
    // or removed the final name before the new bytes had proved good would be seen in the snapshot
    // below.
    hm::test::write_file(dir() / "x.dmg", "older installer");
    ASSERT_TRUE(start({c.url, std::string("v"), std::string("x.dmg"), c.expected_sha256})) << c.label;
    const auto failed = settled();
    EXPECT_EQ(failed.status, DownloadStatus::error) << c.label;
    ASSERT_TRUE(failed.error) << c.label;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Some messages go on with text from the network library that is not fixed here.
    EXPECT_EQ(failed.error->rfind(c.error, 0), 0u) << c.label << " gave " << *failed.error;
    EXPECT_EQ(failed.downloaded_bytes, c.downloaded) << c.label;
    EXPECT_EQ(failed.total_bytes, c.total) << c.label;
    // A failed download shows 0 percent whatever came in. In the digest case all 19 of 19 bytes
    // arrived, and the percentage is still 0 while both counts are kept.
    EXPECT_EQ(failed.percent, 0u) << c.label;
    // The record of a failure names no path, so the older installer that is still there cannot be
    // taken for the result of this download.
    EXPECT_FALSE(failed.file_path || failed.sha256) << c.label;
    EXPECT_EQ(failed.filename, "x.dmg") << c.label;
    EXPECT_EQ(failed.version, "v") << c.label;
    // A single entry proves two things at once: the part file is gone and the older installer has
    // kept its content.
    EXPECT_EQ(hm::test::tree_snapshot(dir()), std::vector<std::string>{"x.dmg = older installer"}) << c.label;
  }
}

TEST_F(Download, AStallFailsTheDownloadAndFreesTheNextOne) {
  // A shorter limit than the program's minute, on a manager of its own.
  hm::UpdateManager stalling(temp.path() / "stall", temp.path() / "hotfix", {.stall = std::chrono::milliseconds(500)});
  auto gate = std::make_shared<FakeGate>();
  // Opens the gate however the test is left, also when an ASSERT returns early. The server belongs
  // to the fixture and is torn down after this object, so no held response is still waiting on the
  // gate by then.
  struct OpenAtEnd {
    std::shared_ptr<FakeGate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  const std::uint64_t size = 2'000'000;
  release.publish("/half.dmg", FakeResponse{.generated_length = size, .holds = {{size / 2, gate}}});
  release.publish("/half-chunked.dmg",
                  FakeResponse{.chunked = true, .generated_length = size, .holds = {{size / 2, gate}}});
  // Here not even the head of an answer comes within the limit. That is reported as a network
  // error, not as an interrupted stream, because there is no stream yet.
  release.publish("/silent.dmg", FakeResponse{.body = "late", .delay = std::chrono::seconds(60)});
  const std::string fine = release.publish("/fine.dmg", FakeResponse{.body = "installer"});

  struct Case {
    std::string label;
    std::string path;
    std::string error;
    std::uint64_t downloaded;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"half the body, then nothing", "/half.dmg", "download stream interrupted: no data received for 500 ms", size / 2,
       size},
      {"chunked, half, then nothing", "/half-chunked.dmg", "download stream interrupted: no data received for 500 ms",
       size / 2, 0},
      {"no answer at all", "/silent.dmg", "network error: no answer received for 500 ms", 0, 0},
  };
  for (const auto& c : cases) {
    auto started = runner.run(stalling.start_download(
        client, {release.server().url(c.path), std::string("0.4.0"), std::string("x.dmg"), std::nullopt}));
    ASSERT_TRUE(started) << c.label;
    UpdateDownloadState failed;
    ASSERT_TRUE(eventually([&] { return (failed = stalling.download_state()).status == DownloadStatus::error; }))
        << c.label;
    EXPECT_EQ(failed.error, c.error) << c.label;
    // The count in the failed record includes everything that came before the silence, which is
    // 1,000,000 of the 2,000,000 bytes.
    EXPECT_EQ(failed.downloaded_bytes, c.downloaded) << c.label;
    EXPECT_EQ(failed.total_bytes, c.total) << c.label;
    EXPECT_EQ(failed.percent, 0u) << c.label;
    EXPECT_FALSE(failed.file_path) << c.label;
    EXPECT_TRUE(hm::test::tree_snapshot(temp.path() / "stall").empty()) << c.label;

    // The next request is a new download, not the stalled one's record.
    auto next = runner.run(stalling.start_download(client, {fine, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(next) << c.label;
    EXPECT_EQ(next->filename, "fine.dmg") << c.label;
    ASSERT_TRUE(eventually([&] { return stalling.download_state().status == DownloadStatus::ready; })) << c.label;
    // The installer of the good download has to go, or the check for an empty directory would fail
    // in the next round.
    fs::remove(temp.path() / "stall" / "fine.dmg");
  }
}

TEST_F(Download, FileSystemFailuresGoThroughTheirOwnMessages) {
  const std::string url = release.publish("/ok.dmg", FakeResponse{.body = "bytes"});

  // The download directory is a file: the part file cannot be created.
  hm::test::write_file(dir(), "not a directory");
  // The request itself succeeds. The part file is created later, so the failure is found in the
  // settled record.
  ASSERT_TRUE(start({url, std::nullopt, std::nullopt, std::nullopt}));
  auto failed = settled();
  EXPECT_EQ(failed.error, "failed to create part file: Not a directory");
  // The plain file must be removed before a directory can be made under the same name.
  fs::remove(dir());

  // The final name is a directory with something in it: the rename fails, the part goes.
  fs::create_directories(dir() / "ok.dmg" / "inside");
  ASSERT_TRUE(start({url, std::nullopt, std::nullopt, std::nullopt}));
  failed = settled();
  // A file cannot be renamed onto a directory. All 5 bytes are in by then, so this failure keeps
  // full counts, unlike the one above.
  EXPECT_EQ(failed.error, "failed to finalize installer file: Is a directory");
  EXPECT_EQ(failed.downloaded_bytes, 5u);
  EXPECT_EQ(failed.total_bytes, 5u);
  EXPECT_EQ(hm::test::tree_snapshot(dir()), (std::vector<std::string>{"ok.dmg/", "ok.dmg/inside/"}));
}

TEST_F(Download, NamesThatAreNotPlainFilesNeverWriteOutsideTheDirectory) {
  const std::string url = release.publish("/ok.dmg", FakeResponse{.body = "bytes"});
  fs::create_directories(dir());
  hm::test::write_file(temp.path() / "neighbour", "keep");
  const auto before = hm::test::tree_snapshot(temp.path());
  // The two names with a zero byte need an explicit length, since a literal would otherwise end at
  // that byte. Code that passed such a name on as a C string would see only "x" and create a file
  // by that name. The name " .. " shows that the check has to come after trimming.
  for (std::string name : {std::string("."), std::string(".."), std::string(" .. "), std::string("x\0/../../y", 10),
                           std::string("\0", 1)}) {
    ASSERT_TRUE(start({url, std::nullopt, name, std::nullopt}));
    const auto failed = settled();
    EXPECT_EQ(failed.status, DownloadStatus::error);
    EXPECT_EQ(failed.error, "failed to create part file: Invalid argument");
    // The snapshot covers the directory above the download directory, so a file written one level
    // up would be seen, as would a change to the neighbour.
    EXPECT_EQ(hm::test::tree_snapshot(temp.path()), before);
  }
}

TEST(DownloadRoute, AnswersTheRecordTheRejectionsAndTheBadUrl) {
  FakeReleaseServer release;
  hm::test::TempDir temp("hm-download-route");
  auto config = hm::test::test_config();
  config.update_download_dir = (temp.path() / "dl").string();
  auto gateway = hm::test::TestGateway::start(config);
  HeldBody held;
  // The hold after 3 of 10 bytes keeps this download running while the later requests are
  // answered.
  const std::string url = release.publish("/x.dmg", FakeResponse{.body = "0123456789", .holds = {{3, held.first}}});

  auto answer = gateway->post("/_core/update-download", R"({"url":"ftp://x"})");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"error":"invalid download url: must start with http:// or https://","ok":false})");

  // These bodies fail while they are read as a request, before the URL is looked at, and get 422
  // and not 400. In the first one "sha256" and "expected_sha256" are two spellings of the same
  // field, so giving both counts as a duplicate.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {R"({"url":")" + url + R"(","sha256":"a","expected_sha256":"b"})", "duplicate field `expected_sha256`"},
      {R"({"version":"1"})", "missing field `url`"},
      {R"({"url":5})", "invalid type: integer `5`"},
      {"[]", "invalid length 0, expected struct DownloadUpdateRequest with 4 elements"},
      {"5", "expected struct DownloadUpdateRequest"},
  };
  for (const auto& [body, message] : rejected) {
    answer = gateway->post("/_core/update-download", body);
    EXPECT_EQ(answer.status, 422u) << body;
    EXPECT_NE(answer.body.find(message), std::string::npos) << body << " gave " << answer.body;
  }
  // The body is a good one. It is refused for the missing content type, since the request is sent
  // with no headers.
  answer = hm::test::http_request(gateway->port(), "POST", "/_core/update-download", {}, R"({"url":")" + url + "\"}");
  EXPECT_EQ(answer.status, 415u);

  // A request may also come as an array, with its fields by position: URL, version, file name and
  // digest. The digest and the name are null here, so the name comes from the URL.
  answer = gateway->post("/_core/update-download", "[\"" + url + "\",\"0.4.0\",null,null]");
  EXPECT_EQ(answer.status, 200u);
  auto state = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(state["status"], "downloading");
  EXPECT_EQ(state["filename"], "x.dmg");
  // The ordered JSON type keeps the keys as they were sent, so this tests the order in the answer
  // itself. The plain type would sort them.
  EXPECT_EQ(state.begin().key(), "status");

  answer = gateway->post("/_core/update-download", R"({"url":"https://elsewhere.example/y.dmg"})");
  EXPECT_EQ(answer.status, 200u);
  // The second request gets 200 as well, with the record of the download that is already running.
  EXPECT_EQ(nlohmann::ordered_json::parse(answer.body)["filename"], "x.dmg");

  held.first->open();
  eventually([&] {
    state = nlohmann::ordered_json::parse(gateway->get("/_core/update-status").body);
    return state["status"] != "downloading" && state["status"] != "verifying";
  });
  EXPECT_EQ(state["status"], "ready");
  EXPECT_EQ(hm::test::read_file(temp.path() / "dl" / "x.dmg"), "0123456789");
}

}  // namespace
