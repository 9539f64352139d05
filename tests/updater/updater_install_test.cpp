// The installer hand-off: choosing the file and the platform, the reveal, dry runs, the
// script written new and owner-only (never through an existing name), the detached
// launch with stub programs first on the search path, the Windows script, the targets
// and the route.
#include "core/updater/updater.hpp"

#include "support/env_scope.hpp"
#include "support/eventually.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using hm::InstallUpdateRequest;
using hm::test::eventually;
using hm::test::read_file;
using hm::test::write_file;

// The pids of this process's children that have ended and not been reaped.
std::vector<int> zombie_children() {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    // The second field of a stat line is the program name in parentheses, and it may itself hold
    // spaces or a ')'. Searching for the last ')' skips it whole: in "12 (a) b) Z 7" the rest
    // parsed is "Z 7", which gives state Z and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // The name is turned into a number only after the state and parent match, so entries of /proc
    // that are not pids, such as "self", do not reach std::stoi, which would throw on them.
    if (state == 'Z' && parent == ::getpid()) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// However a test ends, a script waiting in the hdiutil stub ends before its stubs go.
struct LetItFinish {
  // Creating this file releases the stub's wait loop.
  fs::path go;
  // The script deletes itself as its last act, so its absence is the sign that it has ended. A
  // test that starts a second install must point this at the new script.
  fs::path script;
  // Runs on an early return from a failed ASSERT too. As a local of the test body it is destroyed
  // before the fixture's members, so the stub directory still exists while the script finishes.
  // The result of the wait is dropped: a timeout here fails no test.
  ~LetItFinish() {
    write_file(go, "");
    eventually([&] { return !fs::exists(script); });
  }
};

// A temporary directory for the scripts, stubs of every program the script names first on
// the search path (each logs its arguments), and an installer file.
class Install : public ::testing::Test {
 protected:
  // The search path puts the stubs ahead of the system directories but keeps those, because the
  // script and the stubs still need ordinary tools such as sh, ps and sleep.
  Install()
      : manager(temp.path() / "dl", temp.path() / "hotfix"),
        env({{"PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin"}, {"TMPDIR", (temp.path() / "tmp").string()}}) {
    // Must exist before any test body runs: scripts() iterates over it, and directory_iterator
    // throws on a missing directory.
    fs::create_directories(temp.path() / "tmp");
    for (const std::string name : {"hdiutil", "ditto", "xattr", "osascript", "open", "pgrep", "pkill"}) {
      // hdiutil waits for the test's go-ahead, so the running script can be looked at.
      const std::string wait = name == "hdiutil" ? "ps -o sid= -p $PPID > " +
                                                       hm::sh_quote((temp.path() / "script-session").string()) +
                                                       "; i=0; while [ ! -e " + hm::sh_quote(go().string()) +
                                                       " ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done; "
                                                 : "";
      // printf repeats its format for each argument, so a call is logged with one word per line:
      // `open -R file` becomes "open", "-R" and "file" on three lines. Each stub exits with 1, so
      // to the script every one of these programs fails.
      write_file(temp.path() / "bin" / name, "#!/bin/sh\n" + wait + "printf '%s\\n' " + name + " \"$@\" >> " +
                                                 hm::sh_quote(calls().string()) + "\nexit 1\n");
      // The execute bit is needed for the search path lookup to run the stub.
      fs::permissions(temp.path() / "bin" / name, fs::perms::owner_all);
    }
    // Ten bytes, the size the download records in the tests state.
    write_file(installer(), "disk image");
  }

  fs::path installer() const { return temp.path() / "dl" / "Hollowmere 0.4.0.dmg"; }
  fs::path calls() const { return temp.path() / "calls.log"; }
  fs::path go() const { return temp.path() / "go"; }
  // Lists whatever is in the temporary directory, not just names that look like scripts, so an
  // empty answer means that nothing at all was left there.
  std::vector<fs::path> scripts() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp.path() / "tmp")) out.push_back(e.path());
    return out;
  }

  // Declared first because the manager and the environment are built from its path. Destruction
  // runs the other way: the environment is restored and the manager goes before the directory is
  // removed.
  hm::test::TempDir temp{"hm-install"};
  hm::UpdateManager manager;
  hm::test::EnvScope env;
};

TEST_F(Install, RefusesWithoutAFileOrOnAnotherPlatform) {
  fs::create_directories(temp.path() / "a directory");
  struct Case {
    InstallUpdateRequest request;
    std::string error;
  };
  // The name with a NUL inside is built with an explicit length, since a plain literal would end
  // at the NUL. Cut there, it would name the real installer and be accepted. The platform cases
  // show that the override is trimmed but compared with its case: " Windows " is refused as
  // "Windows", while "windows" is accepted in other tests. Asking for a reveal does not get round
  // the platform check.
  const std::vector<Case> cases = {
      {{}, "downloaded installer file not found"},
      {{.file_path = "   "}, "downloaded installer file not found"},
      {{.file_path = (temp.path() / "missing.dmg").string()}, "downloaded installer file not found"},
      {{.file_path = (temp.path() / "a directory").string(), .dry_run = true}, "downloaded installer file not found"},
      {{.file_path = installer().string() + std::string("\0x", 2), .dry_run = true},
       "downloaded installer file not found"},
      {{.file_path = installer().string(), .platform_override = " Windows "},
       "auto-install is not supported on platform: Windows"},
      {{.file_path = installer().string(), .reveal = true, .platform_override = "linux"},
       "auto-install is not supported on platform: linux"},
  };
  // A refused request must leave the download record exactly as it was, so the whole record is
  // compared rather than just its status.
  const auto before = manager.download_state();
  for (const auto& c : cases) {
    auto answer = manager.install_update(c.request);
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(manager.download_state(), before);
  EXPECT_TRUE(scripts().empty());
}

TEST_F(Install, ADryRunAnswersTheScriptAndDoesNothing) {
  hm::UpdateDownloadState ready;
  ready.status = hm::DownloadStatus::ready;
  ready.file_path = installer().string();
  manager.set_download_state(ready);
  const auto before = manager.download_state();

  // A blank path counts as no path and falls back to the file in the download record. In the
  // second request the dry run wins over the reveal: the answer still describes an automatic
  // install.
  for (InstallUpdateRequest request : {InstallUpdateRequest{.file_path = " \t", .dry_run = true},
                                       InstallUpdateRequest{.reveal = true, .dry_run = true}}) {
    auto answer = manager.install_update(request);
    ASSERT_TRUE(answer) << answer.error();
    const auto json = answer->to_json();
    // Compared as a list, so the order of the keys is checked along with their presence.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "auto_install", "dry_run", "platform", "file_path", "target_app",
                                              "script_path", "script_content"}));
    EXPECT_TRUE(answer->ok && answer->auto_install && answer->dry_run);
    EXPECT_EQ(answer->platform, "macos");
    EXPECT_EQ(answer->file_path, installer().string());
    // A development run is not inside an application bundle.
    EXPECT_EQ(answer->target_app, "/Applications/Hollowmere.app");
    // The script name is this prefix with the process id, then a number, then ".sh".
    const std::string stem =
        (temp.path() / "tmp" / ("hollowmere-auto-update-" + std::to_string(::getpid()) + "-")).string();
    ASSERT_EQ(answer->script_path->rfind(stem, 0), 0u) << *answer->script_path;
    const std::string stamp = answer->script_path->substr(stem.size());
    // The first character that is not a digit must be the dot of ".sh". For "1234.sh" the size is
    // 7 and that position is 4, which is 7 - 3. The size check rules out a name with no digits.
    EXPECT_TRUE(stamp.ends_with(".sh") && stamp.size() > 3 && stamp.find_first_not_of("0123456789") == stamp.size() - 3)
        << *answer->script_path;
    EXPECT_EQ(answer->script_content,
              hm::generate_macos_update_script(installer().string(), "/Applications/Hollowmere.app", "/Applications"));
  }
  // The answer names a script path, but no file may have been made there.
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(manager.download_state(), before);
  EXPECT_FALSE(fs::exists(calls()));
}

TEST_F(Install, ARevealOpensTheFileAndLeavesTheState) {
  const auto before = manager.download_state();
  auto answer = manager.install_update({.file_path = "  " + installer().string() + "  ", .reveal = true});
  ASSERT_TRUE(answer) << answer.error();
  // The exact text shows that the target and script fields are left out of a reveal's answer, not
  // sent as null.
  EXPECT_EQ(answer->to_json().dump(),
            R"({"ok":true,"auto_install":false,"dry_run":false,"platform":"macos","file_path":)" +
                nlohmann::json(installer().string()).dump() + "}");
  // The opener runs in a process of its own, so its log may appear after the answer has been
  // returned.
  ASSERT_TRUE(eventually([&] { return fs::exists(calls()); }));
  EXPECT_EQ(read_file(calls()), "open\n-R\n" + installer().string() + "\n");
  EXPECT_EQ(manager.download_state(), before);
  EXPECT_TRUE(scripts().empty());

  // The search path is narrowed to the stub directory before its `open` is removed; otherwise a
  // system program of that name could be found and the reveal would succeed.
  hm::test::EnvScope no_opener({{"PATH", (temp.path() / "bin").string()}});
  fs::remove(temp.path() / "bin" / "open");
  answer = manager.install_update({.file_path = installer().string(), .reveal = true});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to reveal installer: No such file or directory");
}

TEST_F(Install, TheScriptRunsDetachedAndFallsBackWithoutTheMacosPrograms) {
  hm::UpdateDownloadState ready;
  ready.status = hm::DownloadStatus::ready;
  ready.version = "0.4.0";
  ready.downloaded_bytes = 10;
  ready.total_bytes = 10;
  ready.percent = 100;
  ready.file_path = installer().string();
  ready.filename = "Hollowmere 0.4.0.dmg";
  ready.sha256 = std::string(64, 'c');
  manager.set_download_state(ready);
  const auto dry = manager.install_update({.dry_run = true});
  ASSERT_TRUE(dry);

  // With an empty request the installer comes from the record set above.
  auto answer = manager.install_update({});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->auto_install);
  EXPECT_FALSE(answer->dry_run || answer->script_content);
  EXPECT_EQ(answer->target_app, "/Applications/Hollowmere.app");
  ASSERT_TRUE(answer->script_path);

  // The copied record, every other field as it was.
  auto installing = manager.download_state();
  EXPECT_EQ(installing.status, hm::DownloadStatus::installing);
  // Only the status and the time of the update may differ from the record that was set, so both
  // are put back before the whole is compared.
  installing.status = hm::DownloadStatus::ready;
  installing.updated_at = 0;
  EXPECT_EQ(installing, ready);

  // The script waits in the hdiutil stub: it is the file a dry run answers, owner-only,
  // and runs in a session of its own.
  const fs::path script = *answer->script_path;
  // Declared as soon as the script's path is known, so that a failing ASSERT below cannot leave
  // the script waiting.
  LetItFinish finish{go(), script};
  // The shell creates the file for the redirection before ps writes to it, so existence alone
  // would let the test read an empty session id.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(temp.path() / "script-session") && fs::file_size(temp.path() / "script-session") > 0; }));
  // lstat does not follow links, so a link in place of the script would fail the regular file
  // check.
  struct stat info {};
  ASSERT_EQ(::lstat(script.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask covers the set-id and sticky bits as well as the permissions, so none of them may be
  // set either.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(script),
            hm::generate_macos_update_script(installer().string(), "/Applications/Hollowmere.app", "/Applications"));
  EXPECT_NE(std::stol(read_file(temp.path() / "script-session")), static_cast<long>(::getsid(0)));

  // Without the macOS programs the mount fails: the script opens the image and removes itself.
  write_file(go(), "");
  ASSERT_TRUE(eventually([&] { return !fs::exists(script); }));
  const std::string calls_made = read_file(calls());
  // rfind with position 0 tests for a prefix: the attach must be the first call logged.
  EXPECT_EQ(calls_made.rfind("hdiutil\nattach\n" + installer().string() + "\n-nobrowse\n", 0), 0u) << calls_made;
  EXPECT_NE(calls_made.find("open\n" + installer().string() + "\n"), std::string::npos) << calls_made;
  // After a failed mount the script must not have tried to end the running application.
  EXPECT_EQ(calls_made.find("pkill"), std::string::npos);
  // The program still runs, so the install did not complete: the record says so and
  // names the script's log, and a new install may be asked for.
  ASSERT_TRUE(eventually([&] { return manager.download_state().status == hm::DownloadStatus::error; }));
  const auto failed = manager.download_state();
  EXPECT_EQ(failed.error, "install did not complete; see /tmp/hollowmere-auto-update.log");
  EXPECT_EQ(failed.version, "0.4.0");
  EXPECT_EQ(failed.filename, "Hollowmere 0.4.0.dmg");
  EXPECT_EQ(failed.downloaded_bytes, 10u);
  EXPECT_EQ(failed.percent, 0u);
  // The failed record no longer names a file, so a later request needs its own path or a new
  // record.
  EXPECT_FALSE(failed.file_path || failed.sha256);
  EXPECT_FALSE(manager.install_running());
  // The launcher is not waited for, yet it is reaped: no child of ours is left a zombie.
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST_F(Install, OneInstallAtATime) {
  hm::UpdateDownloadState ready;
  ready.status = hm::DownloadStatus::ready;
  ready.file_path = installer().string();
  manager.set_download_state(ready);

  // Two requests at once: one script is launched, the other request starts nothing.
  std::promise<void> go_ahead;
  // Both threads block on this one future, so that the two requests start as close together as
  // possible. The value must be set before either result is asked for, or get() would wait
  // forever.
  std::shared_future<void> both = go_ahead.get_future().share();
  auto ask = [&] {
    both.wait();
    return manager.install_update({});
  };
  // The async policy is needed: a deferred call would run inside get(), one after the other, and
  // there would be no race to test.
  auto first = std::async(std::launch::async, ask);
  auto second = std::async(std::launch::async, ask);
  go_ahead.set_value();
  std::vector<std::expected<hm::InstallUpdateResult, std::string>> answers = {first.get(), second.get()};
  // Dropping the successful answers must leave exactly one refusal, whichever thread lost.
  std::erase_if(answers, [](const auto& a) { return a.has_value(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(), "an install is already running");
  EXPECT_TRUE(manager.install_running());
  ASSERT_EQ(scripts().size(), 1u);
  // The winner's answer has been erased, so its script is found by listing the directory.
  const fs::path script = scripts()[0];
  LetItFinish finish{go(), script};

  // While it runs, every further install is refused, also for the other platform; a dry
  // run and a reveal start no script and still answer.
  ASSERT_TRUE(eventually([&] { return fs::exists(temp.path() / "script-session"); }));
  for (InstallUpdateRequest request : {InstallUpdateRequest{}, InstallUpdateRequest{.file_path = installer().string(),
                                                               .platform_override = "windows"}}) {
    auto refused = manager.install_update(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "an install is already running");
  }
  EXPECT_TRUE(manager.install_update({.dry_run = true}));
  EXPECT_TRUE(manager.install_update({.reveal = true}));
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(manager.download_state().status, hm::DownloadStatus::installing);

  // A record published meanwhile (a new download) is not the install's to end.
  hm::UpdateDownloadState downloading;
  downloading.status = hm::DownloadStatus::downloading;
  downloading.filename = "other.dmg";
  manager.set_download_state(downloading);
  write_file(go(), "");
  // Waits for the manager rather than for the script's file, since the record may be checked only
  // once the manager has dealt with the end of the install.
  ASSERT_TRUE(eventually([&] { return !manager.install_running(); }));
  EXPECT_EQ(manager.download_state().status, hm::DownloadStatus::downloading);
  EXPECT_EQ(manager.download_state().filename, "other.dmg");

  // Once it has ended, an install may start again.
  fs::remove(go());
  manager.set_download_state(ready);
  auto again = manager.install_update({});
  ASSERT_TRUE(again) << again.error();
  // From here the scope guard has to wait for the second script; the first is already gone.
  finish.script = *again->script_path;
  EXPECT_TRUE(manager.install_running());
}

TEST_F(Install, TheScriptIsNeverWrittenThroughAnExistingName) {
  // Every name the next few seconds could give already exists, as a link to elsewhere.
  const fs::path elsewhere = temp.path() / "elsewhere";
  // Names carry the time in milliseconds, so 30,000 steps cover thirty seconds, with a link for
  // each of the two extensions. The target does not exist, so a write that followed a link would
  // create it and be seen below.
  const auto now = hm::now_epoch_ms();
  for (std::uint64_t ms = now; ms < now + 30'000; ++ms) {
    const std::string stem = "hollowmere-auto-update-" + std::to_string(::getpid()) + "-" + std::to_string(ms);
    fs::create_symlink(elsewhere, temp.path() / "tmp" / (stem + ".sh"));
    fs::create_symlink(elsewhere, temp.path() / "tmp" / (stem + ".cmd"));
  }
  const auto before = manager.download_state();
  auto answer = manager.install_update({.file_path = installer().string()});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to write macOS update script: File exists");
  // This also shows that the first failure did not leave an install marked as running, as the
  // answer would then be a different refusal.
  answer = manager.install_update({.file_path = installer().string(), .platform_override = "windows"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to write Windows update script: File exists");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(manager.download_state(), before);
  EXPECT_FALSE(fs::exists(calls()));
}

TEST_F(Install, TheWindowsScriptIsWrittenButNotStarted) {
  auto dry =
      manager.install_update({.file_path = installer().string(), .dry_run = true, .platform_override = "windows"});
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(dry->platform, "windows");
  EXPECT_FALSE(dry->target_app);  // no Hollowmere.exe beside the test program
  EXPECT_TRUE(dry->script_path->ends_with(".cmd"));
  // With no target found the script is generated with an empty one.
  EXPECT_EQ(dry->script_content, hm::generate_windows_update_script(installer().string(), ""));
  EXPECT_TRUE(scripts().empty());

  auto reveal =
      manager.install_update({.file_path = installer().string(), .reveal = true, .platform_override = "windows"});
  ASSERT_TRUE(reveal);
  EXPECT_FALSE(reveal->auto_install);
  EXPECT_EQ(reveal->platform, "windows");

  auto written = manager.install_update({.file_path = installer().string(), .platform_override = "windows"});
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->script_content);
  // The written file matches the dry run byte for byte, so what a dry run shows is what would be
  // run.
  EXPECT_EQ(read_file(*written->script_path), *dry->script_content);
  // Writing the script is enough to move the record to installing on this platform.
  EXPECT_EQ(manager.download_state().status, hm::DownloadStatus::installing);
  EXPECT_FALSE(fs::exists(calls()));
}

TEST(UpdateTargets, TheApplicationBundleAboveTheExecutable) {
  struct Case {
    std::optional<fs::path> executable;
    std::string app;
    std::string dir;
  };
  // The nearest enclosing bundle wins, so Inner.app is chosen over Outer.app. The extension is
  // matched with its case, a directory named just ".app" is no bundle, and the path itself may be
  // the bundle, as "/Top.app" with "/" as its directory. Everything else, including an unknown
  // executable, falls back to the Applications folder.
  const std::vector<Case> cases = {
      {fs::path("/Applications/Hollowmere.app/Contents/MacOS/hollowmere"), "/Applications/Hollowmere.app",
       "/Applications"},
      {fs::path("/Users/u/My Apps/Hollowmere Beta.app/Contents/MacOS/x"), "/Users/u/My Apps/Hollowmere Beta.app",
       "/Users/u/My Apps"},
      {fs::path("/Outer.app/Contents/Inner.app/Contents/MacOS/x"), "/Outer.app/Contents/Inner.app",
       "/Outer.app/Contents"},
      {fs::path("/opt/build/bin/hollowmere"), "/Applications/Hollowmere.app", "/Applications"},
      {fs::path("/x/Hollowmere.APP/Contents/MacOS/x"), "/Applications/Hollowmere.app", "/Applications"},
      {fs::path("/x/.app/y"), "/Applications/Hollowmere.app", "/Applications"},
      {fs::path("/Top.app"), "/Top.app", "/"},
      {std::nullopt, "/Applications/Hollowmere.app", "/Applications"},
  };
  for (const auto& c : cases) {
    const auto target = hm::macos_update_target(c.executable);
    EXPECT_EQ(target.target_app, c.app) << c.executable.value_or("none");
    EXPECT_EQ(target.target_dir, c.dir) << c.executable.value_or("none");
  }
}

TEST(UpdateTargets, TheWindowsExecutableNearTheProgram) {
  hm::test::TempDir temp("hm-windows-target");
  // The program sits in c, so the search may go through c, b and a; the temporary directory above
  // them is out of reach.
  const fs::path exe = temp.path() / "a" / "b" / "c" / "program.exe";
  write_file(exe, "");
  EXPECT_EQ(hm::windows_update_target(exe), "");
  write_file(temp.path() / "Hollowmere.exe", "");  // five levels up: too far
  EXPECT_EQ(hm::windows_update_target(exe), "");
  write_file(temp.path() / "a" / std::string(hm::windows_desktop_exe_name), "");
  EXPECT_EQ(hm::windows_update_target(exe), (temp.path() / "a" / std::string(hm::windows_desktop_exe_name)).string());
  // In the same directory this name takes precedence over the other one, which is still there.
  write_file(temp.path() / "a" / "Hollowmere.exe", "");
  EXPECT_EQ(hm::windows_update_target(exe), (temp.path() / "a" / "Hollowmere.exe").string());
  // It lies nearer to the program than the real file, so the search has to pass over it and carry
  // on upwards.
  fs::create_directories(temp.path() / "a" / "b" / "Hollowmere.exe");  // a directory does not count
  EXPECT_EQ(hm::windows_update_target(exe), (temp.path() / "a" / "Hollowmere.exe").string());
  EXPECT_EQ(hm::windows_update_target(std::nullopt), "");
}

TEST(InstallRoute, TheBodyIsOptionalAndFailuresAreFourHundred) {
  hm::test::TempDir temp("hm-install-route");
  write_file(temp.path() / "x.dmg", "image");
  auto gateway = hm::test::TestGateway::start();
  const auto port = gateway->port();

  // Sent with no content type, a body that is not JSON is treated like an absent one: the request
  // fails for want of a file, not as a parse error.
  auto answer = hm::test::http_request(port, "POST", "/_core/update-install", {}, "not json at all");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"error":"downloaded installer file not found","ok":false})");

  // dump() adds the quotes and escapes, so the path is joined into the bodies below without quotes
  // of its own.
  const std::string path = nlohmann::json((temp.path() / "x.dmg").string()).dump();
  // The camel case names are accepted beside the snake case ones, and an unknown field is ignored.
  answer = gateway->post("/_core/update-install", R"({"filePath":)" + path + R"(,"dryRun":true,"unknown":[1]})");
  EXPECT_EQ(answer.status, 200u);
  auto body = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(body["dry_run"], true);
  EXPECT_EQ(body["file_path"], (temp.path() / "x.dmg").string());
  EXPECT_TRUE(body.contains("script_content"));

  // An array fills the fields by position: path, reveal, dry run, platform.
  answer = gateway->post("/_core/update-install", "[" + path + ",false,true,null]");
  EXPECT_EQ(answer.status, 200u);

  // Both spellings count as the same field, so giving the two together is a duplicate, reported
  // under the snake case name even when the values differ. A flag may be left out but may not be
  // null.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {R"({"dryRun":true,"dry_run":false})", "duplicate field `dry_run`"},
      {R"({"file_path":"a","filePath":"b"})", "duplicate field `file_path`"},
      {R"({"reveal":null})", "invalid type: null, expected a boolean"},
      {R"({"dry_run":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, message] : rejected) {
    answer = gateway->post("/_core/update-install", text);
    EXPECT_EQ(answer.status, 422u) << text;
    EXPECT_NE(answer.body.find(message), std::string::npos) << text << " gave " << answer.body;
  }
  // A stated content type other than JSON is refused even though the body itself is valid JSON.
  answer = hm::test::http_request(port, "POST", "/_core/update-install", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(answer.status, 415u);
}

}  // namespace
