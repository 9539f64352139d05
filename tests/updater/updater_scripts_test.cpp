// The self-update scripts: sh_quote, the macOS script's texts, `sh -n` over hostile paths,
// and the script run under dash with stub programs first on the search path, to show what
// it does in each case (swap, fallbacks, the administrator path); the Windows template.
#include "core/updater/updater.hpp"

#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using hm::sh_quote;
using hm::test::read_file;
using hm::test::run_shell;
using hm::test::write_file;

// Paths a user or a downloaded name can bring: quotes, blanks, substitutions, line feeds.
const std::vector<std::string> hostile_names = {
    "plain",
    "it's here",
    "two  spaces\tand tab",
    "$(touch PWNED) `touch PWNED2` $HOME",
    "line\nfeed\n",
    "back\\slash \"double\" quote",
    "-starts-with-dash",
    "semi;colon && or || pipe|",
};

TEST(ShQuote, OneWordWhateverTheTextHolds) {
  EXPECT_EQ(sh_quote("abc"), "'abc'");
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote("''"), "''\\'''\\'''");
  for (const auto& name : hostile_names) {
    const auto echoed = run_shell("cd / && printf '%s|' " + sh_quote(name) + " " + sh_quote(name));
    EXPECT_EQ(echoed.status, 0) << name;
    EXPECT_EQ(echoed.output, name + "|" + name + "|") << name;
  }
}

TEST(MacosScript, CarriesItsValuesAndTextsExactly) {
  const std::string script =
      hm::generate_macos_update_script("/dl/it's.dmg", "/Applications/Hollowmere.app", "/Applications");
  EXPECT_EQ(script.rfind("#!/bin/sh\ntrap '' HUP TERM INT\nset -u\n", 0), 0u);
  for (const std::string line : {
           "DMG='/dl/it'\\''s.dmg'",
           "TARGET_APP='/Applications/Hollowmere.app'",
           "TARGET_DIR='/Applications'",
           "MNT=\"/tmp/hollowmere-upd-mnt-$$\"",
           "NEW_APP=\"$TARGET_DIR/.Hollowmere.app.new.$$\"",
           "BACKUP_APP=\"$TARGET_DIR/.Hollowmere.app.old.$$\"",
           "LOG=\"/tmp/hollowmere-auto-update.log\"",
           "  printf '%s\\n' \"[$(date '+%H:%M:%S')] $1\" >> \"$LOG\"",
           "log \"=== Start Hollowmere 1-click macOS self-update (detached PID=$$) ===\"",
           "log \"DMG=$DMG TARGET_APP=$TARGET_APP\"",
           "if ! hdiutil attach \"$DMG\" -nobrowse -readonly -noverify -mountpoint \"$MNT\" >> \"$LOG\" 2>&1; then",
           "  log \"hdiutil attach failed\"",
           "  log \"Fallback: opening DMG manually\"",
           "  hdiutil detach \"$MNT\" -force",
           "  open \"$DMG\"",
           "  rm -f \"$0\"",
           "  exit 1",
           "  SRC_APP=\"$(find \"$MNT\" -maxdepth 2 -name '*.app' -type d | head -n 1)\"",
           "  log \"No .app found inside DMG\"",
           "  log \"Staging new app with ditto BEFORE quitting old app...\"",
           "    log \"ditto failed\"",
           "  xattr -cr \"$NEW_APP\"",
           "  log \"Quitting running Hollowmere.app gracefully...\"",
           "  osascript -e 'tell application \"Hollowmere\" to quit'",
           "    if ! pgrep -f \"Hollowmere.app/Contents/MacOS/\"; then",
           "    sleep 0.4",
           "  pkill -f \"Hollowmere.app/Contents/MacOS/\"",
           "  pkill -f \"hollowmere-core\"",
           "  log \"Swapping $TARGET_APP atomically...\"",
           "    log \"Atomic swap failed, restoring backup\"",
           "  log \"Target dir not writable; quitting old app and requesting admin authorization...\"",
           "  if ! osascript -e \"do shell script \\\"$REPLY\\\" with administrator privileges\" >> \"$LOG\" 2>&1; "
           "then",
           "    log \"Admin install cancelled or failed\"",
           "log \"Detaching DMG...\"",
           "hdiutil detach \"$MNT\" -force >> \"$LOG\" 2>&1",
           "log \"Relaunching updated $TARGET_APP...\"",
           "open -n \"$TARGET_APP\" >> \"$LOG\" 2>&1 || open \"$TARGET_APP\" >> \"$LOG\" 2>&1",
           "log \"=== Self-update complete! ===\"",
       }) {
    EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(script.back(), '\n');
}

TEST(MacosScript, ParsesWithHostilePaths) {
  hm::test::TempDir temp("hm-script-parse");
  for (const auto& name : hostile_names) {
    const std::string script =
        hm::generate_macos_update_script("/dl/" + name + ".dmg", "/Apps/" + name + "/Hollowmere.app", "/Apps/" + name);
    const fs::path file = temp.path() / "update.sh";
    write_file(file, script);
    for (const std::string shell : {"sh", "dash", "bash"}) {
      const auto checked = run_shell(shell + " -n " + sh_quote(file.string()));
      EXPECT_EQ(checked.status, 0) << shell << " on " << name << ": " << checked.output;
    }
    // The values are assigned as written, whatever they hold.
    const auto from = script.find("DMG=");
    write_file(temp.path() / "values.sh", script.substr(from, script.find("\nMNT=") - from));
    const auto values = run_shell("cd " + sh_quote(temp.path().string()) +
                                  " && . ./values.sh && printf '%s|%s|%s' \"$DMG\" \"$TARGET_APP\" \"$TARGET_DIR\"");
    EXPECT_EQ(values.output, "/dl/" + name + ".dmg|/Apps/" + name + "/Hollowmere.app|/Apps/" + name) << name;
    EXPECT_FALSE(fs::exists(temp.path() / "PWNED") || fs::exists(temp.path() / "PWNED2")) << name;
  }
}

// A world for one run: stub programs that log their arguments, a disk image "mounted" by
// the hdiutil stub from a layout, an applications directory, and the script with its
// two fixed /tmp places moved into the test's directory.
class ScriptRun {
 public:
  struct Options {
    std::string layout = "top";  // top, nested, none, fail
    bool ditto_fails = false;
    std::string admin = "cancel";  // cancel, or run (the stub runs the privileged command)
    bool writable = true;          // the target directory exists (tests run as root: -w holds then)
  };

  ScriptRun(const fs::path& base, const std::string& name, Options options) : root_(base / "world"), options_(options) {
    fs::create_directories(root_ / "bin");
    apps_ = root_ / ("apps " + name);
    dmg_ = root_ / ("image " + name + ".dmg");
    write_file(dmg_, "disk image");
    if (options.writable) write_file(apps_ / "Hollowmere.app" / "Contents" / "MacOS" / "Hollowmere", "old");
    stub("hdiutil", R"(if [ "$1" = attach ]; then
  while [ "$#" -gt 1 ]; do shift; done
  case "$STUB_LAYOUT" in
    fail) exit 1 ;;
    top) mkdir -p "$1/Hollowmere.app/Contents/MacOS" && printf new > "$1/Hollowmere.app/Contents/MacOS/Hollowmere" ;;
    nested) mkdir -p "$1/inner/Other.app/Contents/MacOS" && printf nested > "$1/inner/Other.app/Contents/MacOS/Hollowmere" ;;
  esac
  exit 0
fi
[ "$1" = detach ] && rm -rf "$2"/* ; exit 0)");
    stub("ditto", R"([ -n "$STUB_DITTO_FAILS" ] && exit 1; cp -R "$1" "$2")");
    stub("xattr", "exit 0");
    stub("open", "exit 0");
    stub("pgrep", "exit 1");
    stub("pkill", "exit 1");
    // The script's pauses wait for programs that are stubs here: a no-op sleep, not logged.
    write_file(root_ / "bin" / "sleep", "#!/bin/sh\nexit 0\n");
    fs::permissions(root_ / "bin" / "sleep", fs::perms::owner_all);
    // The privileged command is taken out of its AppleScript string as osascript would,
    // and run (or refused, as a cancelled authorisation is).
    write_file(root_ / "bin" / "osascript",
               "#!/usr/bin/perl\n"
               "open(my $l, '>>', $ENV{STUB_CALLS}); print $l join('|', 'osascript', @ARGV), \"\\0\"; close $l;\n"
               "my $s = $ARGV[1] // '';\n"
               "if ($s =~ /\\Ado shell script \"(.*)\" with administrator privileges\\z/s) {\n"
               "  exit 1 if $ENV{STUB_ADMIN} eq 'cancel';\n"
               "  my $c = $1; $c =~ s/\\\\([\"\\\\])/$1/g;\n"
               "  open(my $f, '>', $ENV{STUB_ADMIN_CMD}); print $f $c; close $f;\n"
               "  system('mkdir', '-p', $ENV{STUB_MAKE_DIR});\n"
               "  exec '/bin/sh', '-c', $c;\n"
               "}\nexit 0;\n");
    fs::permissions(root_ / "bin" / "osascript", fs::perms::owner_all);

    script_ = hm::generate_macos_update_script(dmg_.string(), (apps_ / "Hollowmere.app").string(), apps_.string());
    relocate("MNT=\"/tmp/hollowmere-upd-mnt-$$\"", "MNT=" + sh_quote((root_ / "mnt").string()) + "\"-$$\"");
    relocate("LOG=\"/tmp/hollowmere-auto-update.log\"", "LOG=" + sh_quote(log_file().string()));
    write_file(script_file(), script_);
  }

  int run() {
    std::string command =
        "cd " + sh_quote(root_.string()) + " && env PATH=" + sh_quote((root_ / "bin").string()) +
        ":/usr/bin:/bin STUB_CALLS=" + sh_quote(calls_file().string()) + " STUB_LAYOUT=" + options_.layout +
        " STUB_ADMIN=" + options_.admin + " STUB_ADMIN_CMD=" + sh_quote((root_ / "admin-command").string()) +
        " STUB_MAKE_DIR=" + sh_quote(apps_.string()) + (options_.ditto_fails ? " STUB_DITTO_FAILS=1" : "") + " dash " +
        sh_quote(script_file().string());
    auto ran = run_shell(command);
    output_ = ran.output;
    return ran.status;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // One record per call, each ended by a NUL byte (arguments may hold line feeds).
    std::istringstream in(read_file(calls_file()));
    for (std::string call; std::getline(in, call, '\0');) out.push_back(call);
    return out;
  }
  std::string log() const { return read_file(log_file()); }
  std::string admin_command() const { return read_file(root_ / "admin-command"); }
  const fs::path& apps() const { return apps_; }
  const fs::path& dmg() const { return dmg_; }
  fs::path script_file() const { return root_ / "update script.sh"; }
  const std::string& output() const { return output_; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().rfind("mnt-", 0) == 0) out.push_back(e.path().string());
    if (fs::exists(apps_))
      for (const auto& e : fs::directory_iterator(apps_))
        if (e.path().filename() != "Hollowmere.app") out.push_back(e.path().string());
    return out;
  }

 private:
  fs::path calls_file() const { return root_ / "calls.log"; }
  fs::path log_file() const { return root_ / "update.log"; }
  void stub(const std::string& name, const std::string& body) {
    const fs::path file = root_ / "bin" / name;
    write_file(file, "#!/bin/sh\n{ printf '%s' " + name +
                         "; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\000'; } >> \"$STUB_CALLS\"\n" +
                         body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  void relocate(const std::string& from, const std::string& to) {
    const auto at = script_.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    script_.replace(at, from.size(), to);
  }

  fs::path root_;
  Options options_;
  fs::path apps_;
  fs::path dmg_;
  std::string script_;
  std::string output_;
};

bool has_call(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(MacosScriptRun, SwapsTheApplicationAndRestartsIt) {
  for (const auto& name : hostile_names) {
    hm::test::TempDir temp("hm-script-run");
    ScriptRun world(temp.path(), name, {});
    ASSERT_EQ(world.run(), 0) << name << "\n" << world.output() << world.log();
    EXPECT_EQ(read_file(world.apps() / "Hollowmere.app" / "Contents" / "MacOS" / "Hollowmere"), "new") << name;
    EXPECT_TRUE(world.leftovers().empty()) << name;
    EXPECT_FALSE(fs::exists(world.script_file())) << name;
    const auto calls = world.calls();
    const std::string target = (world.apps() / "Hollowmere.app").string();
    EXPECT_TRUE(has_call(calls, "osascript|-e|tell application \"Hollowmere\" to quit")) << name;
    EXPECT_TRUE(has_call(calls, "pgrep|-f|Hollowmere.app/Contents/MacOS/")) << name;
    EXPECT_TRUE(has_call(calls, "pkill|-f|Hollowmere.app/Contents/MacOS/")) << name;
    EXPECT_TRUE(has_call(calls, "pkill|-f|hollowmere-core")) << name;
    EXPECT_EQ(calls.back(), "open|-n|" + target) << name;
    const std::string log = world.log();
    EXPECT_NE(log.find("] DMG=" + world.dmg().string() + " TARGET_APP=" + target + "\n"), std::string::npos) << name;
    EXPECT_NE(log.find("] Swapping " + target + " atomically...\n"), std::string::npos) << name;
    EXPECT_NE(log.find("] === Self-update complete! ===\n"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(temp.path() / "world" / "PWNED")) << name;
  }
}

TEST(MacosScriptRun, FallsBackToOpeningTheImage) {
  struct Case {
    std::string label;
    ScriptRun::Options options;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"the image does not mount", {.layout = "fail"}, "hdiutil attach failed"},
      {"no application in the image", {.layout = "none"}, "No .app found inside DMG"},
      {"ditto fails", {.ditto_fails = true}, "ditto failed"},
      {"authorisation cancelled", {.writable = false}, "Admin install cancelled or failed"},
  };
  for (const auto& c : cases) {
    hm::test::TempDir temp("hm-script-fallback");
    ScriptRun world(temp.path(), "it's", c.options);
    EXPECT_EQ(world.run(), 1) << c.label << "\n" << world.output();
    const std::string log = world.log();
    EXPECT_NE(log.find("] " + c.logged + "\n"), std::string::npos) << c.label << "\n" << log;
    EXPECT_NE(log.find("] Fallback: opening DMG manually\n"), std::string::npos) << c.label;
    const auto calls = world.calls();
    EXPECT_EQ(calls.back(), "open|" + world.dmg().string()) << c.label;
    EXPECT_FALSE(fs::exists(world.script_file())) << c.label;
    EXPECT_TRUE(world.leftovers().empty()) << c.label;
    if (c.options.writable) {
      EXPECT_EQ(read_file(world.apps() / "Hollowmere.app" / "Contents" / "MacOS" / "Hollowmere"), "old") << c.label;
    }
    const auto admin = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.find("with administrator privileges") != std::string::npos;
    });
    EXPECT_EQ(admin, c.options.writable ? 0 : 1) << c.label;
  }
}

TEST(MacosScriptRun, AnApplicationDeeperInTheImageIsInstalledUnderTheTargetName) {
  hm::test::TempDir temp("hm-script-nested");
  ScriptRun world(temp.path(), "nested", {.layout = "nested"});
  ASSERT_EQ(world.run(), 0) << world.output() << world.log();
  EXPECT_EQ(read_file(world.apps() / "Hollowmere.app" / "Contents" / "MacOS" / "Hollowmere"), "nested");
  EXPECT_FALSE(fs::exists(world.apps() / "Other.app"));
}

TEST(MacosScriptRun, TheAdministratorCommandQuotesEveryPath) {
  for (const auto& name : hostile_names) {
    hm::test::TempDir temp("hm-script-admin");
    ScriptRun world(temp.path(), name, {.admin = "run", .writable = false});
    ASSERT_EQ(world.run(), 0) << name << "\n" << world.output() << world.log();
    EXPECT_EQ(read_file(world.apps() / "Hollowmere.app" / "Contents" / "MacOS" / "Hollowmere"), "new") << name;
    EXPECT_TRUE(world.leftovers().empty()) << name;
    EXPECT_FALSE(fs::exists(temp.path() / "world" / "PWNED")) << name;
    // Each path one quoted word (the staging names end in the script's process id).
    const std::string command = world.admin_command();
    auto opening = [](const fs::path& p) {
      const std::string quoted = sh_quote(p.string());
      return quoted.substr(0, quoted.size() - 1);
    };
    EXPECT_EQ(command.rfind("rm -rf " + opening(world.apps() / ".Hollowmere.app.new."), 0), 0u) << command;
    EXPECT_NE(command.find(" && mv " + opening(world.apps() / ".Hollowmere.app.new.")), std::string::npos) << command;
    EXPECT_NE(command.find(" && rm -rf " + opening(world.apps() / ".Hollowmere.app.old.")), std::string::npos)
        << command;
  }
}

TEST(WindowsScript, CrlfLinesWithTheValuesAsGiven) {
  const std::string script = hm::generate_windows_update_script("C:\\Users\\u\\Downloads\\Hollowmere Setup.exe",
                                                                "C:\\Program Files\\Hollowmere\\Hollowmere.exe");
  ASSERT_GE(script.size(), 2u);
  EXPECT_EQ(script.substr(script.size() - 2), "\r\n");
  for (std::size_t i = 0; i < script.size(); ++i)
    if (script[i] == '\n') {
      EXPECT_EQ(script[i - 1], '\r') << i;
    }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < script.size();) {
    const auto end = script.find("\r\n", start);
    lines.push_back(script.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "@echo off");
  EXPECT_EQ(lines[1], "setlocal");
  const std::vector<std::string> in_order = {
      "set \"INSTALLER=C:\\Users\\u\\Downloads\\Hollowmere Setup.exe\"",
      "set \"TARGET_EXE=C:\\Program Files\\Hollowmere\\Hollowmere.exe\"",
      "set \"LOG=%TEMP%\\hollowmere-auto-update.log\"",
      "echo [%DATE% %TIME%] Start Hollowmere Windows silent self-update>> \"%LOG%\"",
      "timeout /t 2 /nobreak >nul",
      "taskkill /F /IM \"" + std::string(hm::windows_desktop_exe_name) + "\" >nul 2>&1",
      "taskkill /F /IM \"Hollowmere.exe\" >nul 2>&1",
      "taskkill /F /IM \"hollowmere-core.exe\" >nul 2>&1",
      "timeout /t 1 /nobreak >nul",
      "\"%INSTALLER%\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP- >nul "
      "2>&1",
      "echo [%DATE% %TIME%] Installer exit code: %ERRORLEVEL%>> \"%LOG%\"",
      "timeout /t 1 /nobreak >nul",
      "  start \"\" \"%TARGET_EXE%\"",
      "  start \"\" \"%LOCALAPPDATA%\\Programs\\Hollowmere\\Hollowmere.exe\"",
      "  start \"\" \"%ProgramFiles%\\Hollowmere\\Hollowmere.exe\"",
      "echo [%DATE% %TIME%] Relaunched Hollowmere>> \"%LOG%\"",
      "del /f /q \"%~f0\" >nul 2>&1",
  };
  std::size_t at = 0;
  for (const auto& want : in_order) {
    auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
    ASSERT_NE(it, lines.end()) << want;
    at = static_cast<std::size_t>(it - lines.begin()) + 1;
  }
  EXPECT_EQ(lines.back(), "del /f /q \"%~f0\" >nul 2>&1");
  EXPECT_NE(hm::generate_windows_update_script("a.exe", "").find("set \"TARGET_EXE=\"\r\n"), std::string::npos);
}

}  // namespace
