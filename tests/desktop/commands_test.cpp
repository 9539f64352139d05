// The IPC commands and the checks around them, without a window: target choice with a
// stub system opener on the search path, the desktop info record, the dispatcher's
// matching, argument errors and asynchronous answers, and the bridge's message checks.
#include "desktop/src/commands.hpp"
#include "core/base/env.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/updater/updater.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/fatal.hpp"
#include "desktop/src/ipc_bridge.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "desktop/src/setup_hook.hpp"
#include "desktop/src/system_opener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hm::desktop {
namespace {

namespace fs = std::filesystem;
// Has no trailing slash, because paths are appended to it: the desktop info expects this text
// followed by /v1/runtime/execute.
const std::string gateway = "http://127.0.0.1:43210";

// Runs one coroutine to its end on a private io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // Runs the coroutine on the calling thread and returns once no work is left, so the future is
  // ready below. An exception from the coroutine is thrown again by `get`.
  io.run();
  return future.get();
}

// Uses the real system handler, which looks for `xdg-open` on the search path. A test must
// redirect PATH first, with a `StubOpener` or its own source, or a program of the machine may be
// started.
std::expected<std::string, std::string> open_sync(std::optional<std::string> url) {
  return run_sync(open_in_browser(std::move(url), gateway, open_with_system_handler));
}

// A temporary directory holding a stub `xdg-open` that logs its arguments, its standard
// input and the descriptors a program it starts inherits, then exits with the given
// status; PATH (as the program reads it) points there alone.
class StubOpener {
 public:
  explicit StubOpener(int exit_status) {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for stubs made one after another in this process.
    dir_ = fs::temp_directory_path() / ("hm-opener-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    fs::create_directories(dir_);
    log_ = dir_ / "calls.log";
    std::ofstream script(dir_ / "xdg-open");
    // Each argument is appended on a line of its own, so a log of exactly one line shows both that
    // the opener ran once and that it got a single argument.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string() << "'; done\n"
           << "readlink /proc/$$/fd/0 > '" << (dir_ / "stdin").string() << "'\n"
           << "ls /proc/self/fd > '" << (dir_ / "fds").string() << "'\n"
           << "exit " << exit_status << "\n";
    // Writes the buffered script out and ends the write access; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    // A newly written file has no execute permission, and the stub needs it to be started as a
    // program.
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    // The source owns a copy of the directory name and does not refer to this object. Names other
    // than PATH read as unset.
    env::set_source([dir = dir_.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return dir;
      return std::nullopt;
    });
  }
  ~StubOpener() {
    env::set_source({});
    fs::remove_all(dir_);
  }
  std::vector<std::string> calls() const { return lines(log_); }
  std::vector<std::string> stdin_target() const { return lines(dir_ / "stdin"); }
  // The descriptors of a program the opener started (`ls`, its own listing's included).
  std::vector<std::string> descriptors() const { return lines(dir_ / "fds"); }

 private:
  // A file that does not exist gives an empty list, because the first `getline` fails. `calls()`
  // is therefore empty when the opener was not started.
  static std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static inline int count_ = 0;
  fs::path dir_;
  fs::path log_;
};

// The core runtime's threads: one per processor the program may run on, which a desktop
// session or a user's taskset may have narrowed from what the machine has.
TEST(AsyncRuntime, RunsAThreadPerProcessorTheProgramMayRunOn) {
  // Kept for two purposes: choosing processors this thread is allowed to use, and restoring its
  // affinity afterwards.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // The lowest permitted processor need not be 0, for example when the tests themselves run under
  // a narrowed affinity.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  for (const int cpus : {1, 2}) {
    SCOPED_TRACE(cpus);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    int taken = 0;
    // Takes the first `cpus` permitted processors and passes over gaps: with 2, 5 and 7 permitted,
    // a count of 2 selects 2 and 5.
    for (int cpu = first; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &narrowed);
        ++taken;
      }
    // On a machine with one permitted processor the round for 1 still runs, and the round for 2
    // ends the test as skipped.
    if (taken < cpus) GTEST_SKIP() << "fewer processors than " << cpus;
    // Narrows the calling thread alone, which is why `create` has to run on this same thread,
    // between this call and the restoring one.
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    auto made = AsyncRuntime::create();
    // Comes before the checks, because a failing ASSERT returns at once and would leave this
    // thread narrowed for the tests after it.
    sched_setaffinity(0, sizeof before, &before);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)->thread_count(), static_cast<std::size_t>(cpus));
  }
}

TEST(OpenInBrowser, LoopbackMeansPlainHttpOnTheLoopbackAddressItself) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:3100/board?id=7#top", true},
      {"http://127.0.0.1:/", true},
      {"http://127.0.0.1?q=1", true},
      {"http://127.0.0.1#@example.net", true},  // the fragment names no host
      {"http://127.0.0.1/@example.net", true},  // nor does the path
      // User-info: the host is what follows it, or the URL hides one.
      {"http://127.0.0.1:1@example.net/", false},
      {"http://127.0.0.1@example.net/", false},
      {"http://user@127.0.0.1/", false},
      {"http://@127.0.0.1/", false},
      {"http://127.0.0.1:1@127.0.0.1/", false},
      // Other hosts that begin like it or mean it to some parsers.
      {"http://127.0.0.1.example.net/", false},
      {"http://127.0.0.1%2eexample.net/", false},
      {"http://127.1/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://2130706433/", false},
      {"http://127.000.000.001/", false},
      {"http://localhost:3100/", false},
      {"http://[::1]:3100/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      // Not plain http, or not a URL with an authority.
      {"https://127.0.0.1/", false},
      {"Http://127.0.0.1/", false},
      {"HTTP://127.0.0.1/", false},
      {"ws://127.0.0.1/", false},
      {"http:127.0.0.1", false},
      {"http:/127.0.0.1/", false},
      {"http:///127.0.0.1/", false},
      {"//127.0.0.1/", false},
      // Bytes no URL may hold: some browsers would read these as another host.
      {"http://127.0.0.1\\@example.net/", false},
      {"http://127.0.0.1 @example.net/", false},
      {"http://127.0.0.1\t.example.net/", false},
      {"http://127.0.0.1\n/", false},
      {std::string("http://127.0.0.1\0@example.net/", 30), false},  // a NUL inside
      {"http://127.0.0.1:port/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_http_url(c.url), c.loopback) << c.url;
    // (https URLs pass by their own rule.)
    if (!c.url.starts_with("https://")) {
      EXPECT_EQ(choose_browser_target(c.url, gateway), c.loopback ? c.url : gateway) << c.url;
    }
  }
}

TEST(OpenInBrowser, OpensHttpsAndLoopbackTargetsAndTheGatewayForAnythingElse) {
  struct Case {
    std::optional<std::string> url;
    std::string opened;
  };
  // `opened` is expected twice, as the command's answer and as the opener's argument. Text such as
  // "--help" must not get to the opener, where it would be read as an option, so it gives way to
  // the gateway.
  const std::vector<Case> cases = {
      {std::nullopt, gateway},
      {"https://www.hollowmere.example/docs?q=1", "https://www.hollowmere.example/docs?q=1"},
      {"https://", "https://"},  // the https rule is the prefix alone
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:3100/board?id=7#top", "http://127.0.0.1:3100/board?id=7#top"},
      {"http://localhost:3100/", gateway},
      {"HTTPS://www.hollowmere.example/", gateway},
      {"/relative/path", gateway},
      {"", gateway},
      {"file:///etc/passwd", gateway},
      {"javascript:alert(1)", gateway},
      {"--help", gateway},
      {"http://127.0.0.1:1@example.net/", gateway},
  };
  for (const auto& c : cases) {
    // A new stub for each row starts with an empty log, so the comparison below sees this row's
    // call alone.
    StubOpener stub(0);
    auto answer = open_sync(c.url);
    ASSERT_TRUE(answer) << c.url.value_or("(none)") << ": " << answer.error();
    EXPECT_EQ(*answer, c.opened) << c.url.value_or("(none)");
    EXPECT_EQ(stub.calls(), std::vector<std::string>{c.opened}) << c.url.value_or("(none)");
  }
}

TEST(OpenInBrowser, TheOpenerGetsNoDescriptorOfTheProgram) {
  // Descriptors the program holds open without close-on-exec, as a listening socket was.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number of 3 or more means the standard three were taken already, so an inherited descriptor
  // would show up as an additional entry in the list below.
  ASSERT_GE(file, 3);
  ASSERT_GE(socket, 3);
  StubOpener stub(0);
  EXPECT_TRUE(open_sync("https://a.example/"));
  ::close(file);
  ::close(socket);
  EXPECT_EQ(stub.stdin_target(), std::vector<std::string>{"/dev/null"});
  // 0, 1 and 2, and the one `ls` read the directory through.
  EXPECT_EQ(stub.descriptors(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(OpenInBrowser, ReportsTheOpenersFailure) {
  {
    // The status 3 has to come back in the message, and the log shows that the opener did receive
    // the URL before it failed.
    StubOpener stub(3);
    EXPECT_EQ(open_sync("https://a.example/"),
              std::unexpected(std::string("failed to open browser: xdg-open exited with status 3")));
    EXPECT_EQ(stub.calls(), std::vector<std::string>{"https://a.example/"});
  }
  // The stub and its source are gone by now. This PATH leads nowhere, so the search itself fails
  // and the message carries no exit status.
  env::set_source([](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return "/nonexistent-dir";
    return std::nullopt;
  });
  EXPECT_EQ(open_sync(std::nullopt),
            std::unexpected(std::string("failed to open browser: xdg-open was not found on the search path")));
  // No `StubOpener` is alive to do this here, and the PATH above would otherwise stay in force for
  // later tests.
  env::set_source({});
}

TEST(DesktopInfo, NamesTheVersionTheGatewayAndItsRuntimeUrlInOrder) {
  // Compares the written text, not parsed values, so the order of the keys counts. The version is
  // spelled out too and has to change together with the one `get_desktop_info` reports.
  EXPECT_EQ(
      json::write(get_desktop_info(gateway).to_json()),
      R"({"version":"0.3.17","engine":"hollowmere-desktop-gtk+hollowmere-core",)"
      R"("gateway_url":"http://127.0.0.1:43210","runtime_execute_url":"http://127.0.0.1:43210/v1/runtime/execute",)"
      R"("supports_desktop":true,"supports_browser":true,"supports_websocket_proxy":true,)"
      R"("supports_unified_runtime":true})");
}

// Sets up the desktop commands over a runtime of their own, with an opener that records targets
// instead of starting a program. Tests go through `call`, which turns the responder's answer into
// a return value.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A single thread makes the thread id that `where_am_i` answers predictable.
    auto made = AsyncRuntime::create(1);
    ASSERT_TRUE(made);
    host_runtime_ = std::move(*made);
    auto context = std::make_shared<CommandContext>();
    context->gateway_url = gateway;
    context->update_manager = std::make_shared<UpdateManager>(fs::temp_directory_path(), fs::temp_directory_path());
    context_ = context;
    auto commands = desktop_commands(
        context_, [this](std::string target) -> boost::asio::awaitable<std::expected<void, std::string>> {
          // The vector has no lock. Tests read it after `call` has returned the answers of the
          // commands that write to it.
          opened_.push_back(std::move(target));
          co_return std::expected<void, std::string>();
        });
    // An asynchronous command, to see where such work runs and how it answers.
    commands.push_back({"where_am_i", [](std::string_view) -> CommandStart {
                          // The work is returned, not run here; the dispatcher starts it on the
                          // executor it is given below. The id is put in quotes because an answer
                          // is JSON text.
                          return AsyncWork([]() -> boost::asio::awaitable<IpcResult> {
                            std::ostringstream id;
                            id << std::this_thread::get_id();
                            co_return "\"" + id.str() + "\"";
                          });
                        }});
    // The list is moved away here, so further commands have to be added before this line.
    dispatcher_ = std::make_unique<IpcDispatcher>(std::move(commands), host_runtime_->executor());
  }

  // Dispatches and waits for the answer; none when the name was not handled.
  std::optional<IpcResult> call(std::string command, std::string args) {
    // Shared with the responder, so the promise stays alive until the answer arrives, even when
    // that happens on the runtime's thread.
    auto answer = std::make_shared<std::promise<IpcResult>>();
    auto future = answer->get_future();
    // An answer given before `dispatch` returns is not lost, since the future holds it until
    // `get`.
    bool handled = dispatcher_->dispatch({std::move(command), std::move(args)},
                                         [answer](IpcResult r) { answer->set_value(std::move(r)); });
    // Has to come before the wait: `answer` still holds the promise, so with no responder called
    // `get` would block forever.
    if (!handled) return std::nullopt;
    return future.get();
  }

  // Declared first and so destroyed last: the dispatcher, which was given this runtime's executor,
  // goes before it.
  std::unique_ptr<AsyncRuntime> host_runtime_;
  std::shared_ptr<const CommandContext> context_;
  std::unique_ptr<IpcDispatcher> dispatcher_;
  std::vector<std::string> opened_;
};

TEST_F(DispatcherTest, RunsTheNamedCommandWithItsArguments) {
  struct Case {
    std::string command;
    std::string args;
    std::optional<IpcResult> expected;  // none: not handled
  };
  // The columns in the errors count from 1. In {"url":5} the 5 is the eighth character, and in the
  // duplicate case the second key's closing quote is the sixteenth. An unknown field such as
  // `other` is ignored.
  const std::vector<Case> cases = {
      {"get_desktop_info", "{}", json::write(get_desktop_info(gateway).to_json())},
      {"open_in_browser", "{}", "\"" + gateway + "\""},
      {"open_in_browser", R"({"url":null})", "\"" + gateway + "\""},
      {"open_in_browser", R"({"url":"https://x.example/"})", "\"https://x.example/\""},
      {"open_in_browser", R"({"url":"http://127.0.0.1:8080/a","other":1})", "\"http://127.0.0.1:8080/a\""},
      {"open_in_browser", R"({"url":5})",
       std::unexpected(std::string("invalid args for command `open_in_browser`: url: invalid type: integer `5`, "
                                   "expected a string at line 1 column 8"))},
      {"open_in_browser", R"({"url":"a","url":"b"})",
       std::unexpected(
           std::string("invalid args for command `open_in_browser`: duplicate field `url` at line 1 column 16"))},
      {"get_update_status", "{}", json::write(context_->update_manager->download_state().to_json())},
      // Names match exactly.
      {"Get_Desktop_Info", "{}", std::nullopt},
      {"get_desktop_info ", "{}", std::nullopt},
      {"check_for_updates", "{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
  // The rows share one dispatcher, so the targets add up in row order. The two rows with argument
  // errors leave no entry, which shows that they fail before the opener is called.
  EXPECT_EQ(opened_, (std::vector<std::string>{gateway, gateway, "https://x.example/", "http://127.0.0.1:8080/a"}));
}

TEST_F(DispatcherTest, AnswersAsynchronousCommandsFromTheHostsOwnRuntime) {
  std::ostringstream host_thread;
  std::promise<void> seen;
  // Learns the id of the runtime's only thread from a task that runs on it.
  boost::asio::post(host_runtime_->executor(), [&] {
    host_thread << std::this_thread::get_id();
    seen.set_value();
  });
  // The task writes to locals of this test, so its end must be awaited before `host_thread` is
  // read.
  seen.get_future().wait();
  EXPECT_EQ(call("where_am_i", "{}"), IpcResult("\"" + host_thread.str() + "\""));
}

TEST(BridgeMessage, OnlyTheOwnOriginWithTheTokenGetsThrough) {
  const std::string origin = "hollowmere://localhost";
  const std::string token = "t0k3n";
  // `args` is a string that holds JSON, not a nested object, and `accept_bridge_message` hands it
  // on as `args_json`.
  auto msg = [](std::string t) {
    return nlohmann::json{{"token", t}, {"command", "get_desktop_info"}, {"args", "{}"}}.dump();
  };
  const std::string refused = "IPC is only available to the program's own pages";
  struct Case {
    std::string page;
    std::string message;
    std::expected<std::string, std::string> command;
  };
  // Scheme and host match without regard to case, and path, query and fragment do not matter, but
  // a port or a longer host name is refused. The token is compared exactly. A message without the
  // right token gets the same refusal as a foreign page; the malformed text is kept for one that
  // carries the token.
  const std::vector<Case> cases = {
      {"hollowmere://localhost/index.html", msg(token), "get_desktop_info"},
      {"hollowmere://localhost/index.html?launcher=1#x", msg(token), "get_desktop_info"},
      {"HOLLOWMERE://LOCALHOST/index.html", msg(token), "get_desktop_info"},
      {"hollowmere://localhost/index.html", msg("t0k3N"), std::unexpected(refused)},
      {"hollowmere://localhost/index.html", msg(""), std::unexpected(refused)},
      {"hollowmere://localhost/index.html", R"({"command":"get_desktop_info","args":"{}"})", std::unexpected(refused)},
      {"hollowmere://localhost/index.html", "not json", std::unexpected(refused)},
      {"hollowmere://localhost:1/index.html", msg(token), std::unexpected(refused)},
      {"hollowmere://localhost.example/index.html", msg(token), std::unexpected(refused)},
      {"http://127.0.0.1:43210/", msg(token), std::unexpected(refused)},
      {"https://www.hollowmere.example/", msg(token), std::unexpected(refused)},
      {"about:blank", msg(token), std::unexpected(refused)},
      {"", msg(token), std::unexpected(refused)},
      {"hollowmere://localhost/index.html", nlohmann::json{{"token", token}, {"command", 1}, {"args", "{}"}}.dump(),
       std::unexpected(std::string("malformed IPC message"))},
  };
  for (const auto& c : cases) {
    auto got = accept_bridge_message(c.page, origin, token, c.message);
    if (c.command) {
      ASSERT_TRUE(got) << c.page << " " << c.message << ": " << got.error();
      EXPECT_EQ(got->command, *c.command);
      EXPECT_EQ(got->args_json, "{}");
    } else {
      // `error()` may be read only when there is no value, so a message accepted by mistake is
      // compared as "accepted" and fails with a readable text.
      EXPECT_EQ(got ? std::string("accepted") : got.error(), c.command.error()) << c.page << " " << c.message;
    }
  }
  // Without a token nothing gets through, whatever the message says.
  EXPECT_FALSE(accept_bridge_message("hollowmere://localhost/index.html", origin, "", msg("")));
}

TEST(BridgeScript, KeepsItsValuesInsideStringLiterals) {
  // The second value holds a quote, a closing script tag and a backslash. The quote and the
  // backslash must come out escaped, as an unescaped one would end the literal early or swallow
  // its closing quote; the tag stays as it is.
  std::string script = bridge_script("hollowmere://localhost", "ab\"</script>\\");
  EXPECT_NE(script.find(R"(const TOKEN = "ab\"</script>\\";)"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(const ORIGIN = "hollowmere://localhost";)"), std::string::npos);
  EXPECT_EQ(new_bridge_token().size(), 64u);
  // Two calls in a row must give different tokens.
  EXPECT_NE(new_bridge_token(), new_bridge_token());
}

TEST(FatalReport, NamesTheStepAndTheError) {
  std::string report = fatal_report("failed to start hollowmere-core local gateway",
                                    "GatewayError { kind: " + debug_quoted("address in use") + " }");
  EXPECT_TRUE(report.starts_with("thread 'main' panicked at ")) << report;
  // The report names the file of the caller, here this test. The check stops at the colon before
  // the line number, so moving the code does not break it.
  EXPECT_NE(report.find("tests/desktop/commands_test.cpp:"), std::string::npos) << report;
  EXPECT_TRUE(
      report.ends_with(":\nfailed to start hollowmere-core local gateway: GatewayError { kind: \"address in use\" }\n"))
      << report;
  // The line break becomes a backslash and an n, so a quoted text stays on one line of the report.
  EXPECT_EQ(debug_quoted("a\"b\\c\nd"), R"("a\"b\\c\nd")");
}

}  // namespace
}  // namespace hm::desktop

namespace hm::desktop {
namespace {

// Records what the setup hook asks of the host.
class RecordingHost final : public WebviewHost {
 public:
  explicit RecordingHost(bool has_main) : has_main_(has_main) {}
  void set_ipc_handler(IpcHandler) override {}
  void set_setup_hook(std::function<bool(WebviewHost&)>) override {}
  std::expected<void, std::string> build(HostConfig) override { return {}; }
  // Knows one window, "main", and only when the test says so.
  bool has_window(std::string_view label) const override { return has_main_ && label == "main"; }
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
    navigations.push_back(std::string(label) + " " + std::string(url));
    // Fails after recording the request, so a test can see that the hook both asked for the
    // navigation and went on in spite of the error.
    return std::unexpected(std::string("navigation failures are ignored"));
  }
  std::optional<std::string> current_url(std::string_view) const override { return std::nullopt; }
  bool is_loading(std::string_view) const override { return false; }
  void evaluate_script(std::string_view, std::string,
                       std::function<void(std::expected<std::string, std::string>)>) override {}
  void request_exit() override {}
  void run(std::function<void(RunEvent)>) override {}
  std::vector<std::string> navigations;

 private:
  bool has_main_;
};

TEST(SetupHook, LeavesForTheGatewayWhenTheStaticDirectoryIsNamedAtAll) {
  struct Case {
    std::optional<std::string> static_dir;
    bool has_main;
    std::string gateway_url;
    std::vector<std::string> navigations;
  };
  // An empty or blank value still counts as named and leads to the gateway; only an absent
  // variable keeps the window where it is. Without a main window, or with a gateway text that is
  // no URL, `navigate` is not called at all.
  const std::vector<Case> cases = {
      {std::nullopt, true, gateway, {}},
      {"", true, gateway, {"main " + gateway}},
      {"   ", true, gateway, {"main " + gateway}},
      {"/srv/web", true, gateway, {"main " + gateway}},
      {"/srv/web", false, gateway, {}},
      {"/srv/web", true, "not a url", {}},
  };
  for (const auto& c : cases) {
    // Refers to the current row, so it is replaced in each round and removed after the loop,
    // before `cases` goes out of scope.
    env::set_source([&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOLLOWMERE_STATIC_WEB_DIR") return c.static_dir;
      return std::nullopt;
    });
    RecordingHost host(c.has_main);
    // Expected in every row, including those where the recording host reports a failed navigation.
    EXPECT_TRUE(run_setup_hook(host, c.gateway_url));
    EXPECT_EQ(host.navigations, c.navigations) << c.static_dir.value_or("(absent)") << " " << c.gateway_url;
  }
  env::set_source({});
}

}  // namespace
}  // namespace hm::desktop
