// The GTK + WebKitGTK host in a real window (run under Xvfb): the embedded page under
// the program's own origin with its policy, the IPC bridge, and who may use it.
#include "desktop/src/webview_host.hpp"
#include "core/base/env.hpp"
#include "core/updater/updater.hpp"
#include "desktop/src/app_config.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "desktop/src/system_opener.hpp"
#include "loopback_server.hpp"
#include "window_script.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace hm::desktop {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using OpenResult = std::expected<void, std::string>;

using test::spin_until;

// One host for the whole suite, as in the program: one web context, one window.
class WebviewHostTest : public ::testing::Test {
 protected:
  // The order matters: the context takes the gateway's URL, the dispatcher takes the runtime's
  // executor, and the IPC handler is in place before build() can load a page that calls it. The
  // raw pointers made here are owned by the suite and deleted in TearDownTestSuite().
  static void SetUpTestSuite() {
    host_runtime_ = AsyncRuntime::create(1).value().release();
    // The page's gateway: answers what a test asks for, 404 otherwise, always admitting
    // the page's origin.
    gateway_ = new test::LoopbackServer([](const test::SeenRequest& r) {
      test::CannedAnswer answer{404, "application/json", {}, "{}"};
      {
        // The test's answer function runs while this lock is held, so it must not call
        // set_gateway_answer(): the mutex is not recursive.
        std::lock_guard lock(gateway_lock_);
        if (gateway_answer_) answer = gateway_answer_(r);
      }
      // Added after the answer is chosen, so the default 404 and a test's own answer both carry
      // it. Without it the page's fetch would fail on the cross-origin check instead of seeing the
      // status.
      answer.headers.emplace_back("Access-Control-Allow-Origin",
                                  r.headers.contains("origin") ? r.headers.at("origin") : "*");
      return answer;
    });
    auto context = std::make_shared<CommandContext>();
    context->gateway_url = gateway_->url();
    context->update_manager =
        std::make_shared<UpdateManager>(std::filesystem::temp_directory_path(), std::filesystem::temp_directory_path());
    // The program's commands (with an opener that records, or the one a test sets), and
    // those of the test.
    auto commands = desktop_commands(context, [](std::string target) -> boost::asio::awaitable<OpenResult> {
      // The opener is copied under the lock and awaited after the lock is gone. Holding a mutex
      // across co_await would block set_opener() and opened() for as long as the opener runs, and
      // the coroutine may resume on another thread. The copy sits in this coroutine's frame, so
      // its captures outlive the awaited work.
      UrlOpener chosen;
      {
        std::lock_guard lock(opened_lock_);
        opened_.push_back(target);
        chosen = opener_;
      }
      // With no opener set by the test, the target is recorded and the opening counts as a
      // success.
      if (!chosen) co_return OpenResult();
      auto opening = chosen(std::move(target));
      co_return co_await std::move(opening);
    });
    for (auto& c : test_commands()) commands.push_back(std::move(c));
    dispatcher_ = new IpcDispatcher(std::move(commands), host_runtime_->executor());
    host_ = make_gtk_webview_host().release();
    host_->set_ipc_handler([](IpcCall call, IpcResponder respond) {
      // Counts calls that got as far as the handler, including those that are then dropped or name
      // an unknown command. A call refused by the host earlier leaves it unchanged.
      ++calls_;
      // Responders that are dropped unanswered: here, or later on another thread.
      if (call.command == "drop_here") return true;
      if (call.command == "drop_elsewhere") {
        // The empty handler holds a copy of the responder, so that copy is destroyed on the
        // runtime's thread and not on the one that received the call.
        boost::asio::post(host_runtime_->executor(), [respond] {});
        return true;
      }
      return dispatcher_->dispatch(std::move(call), respond);
    });
    auto built = host_->build(app_host_config(""));
    ASSERT_TRUE(built) << built.error();
  }
  static void TearDownTestSuite() {
    // Reverse of the dependencies: the host's handler uses the dispatcher and the runtime, and the
    // dispatcher was given the runtime's executor, so the host goes first.
    delete host_;
    delete dispatcher_;
    delete host_runtime_;
    delete gateway_;
  }

  // The window outlives a single test, so whatever the previous one changed is put back here. The
  // gateway answer and opener are reset before navigating, so that a freshly loaded page meets the
  // defaults.
  void SetUp() override {
    calls_ = 0;
    {
      std::lock_guard lock(opened_lock_);
      opened_.clear();
      opener_ = nullptr;
    }
    set_gateway_answer(nullptr);
    const std::string page = "hollowmere://localhost/index.html";
    // A page already at this address is not reloaded, so globals a test left on it are still
    // there. A test that ended on another address, even one differing just in its query, gets a
    // new load.
    if (host_->current_url("main") != page) {
      ASSERT_TRUE(host_->navigate("main", page));
    }
    wait_loaded(page);
  }

  static std::vector<Command> test_commands() {
    std::vector<Command> out;
    // A command's result is JSON text, so handing the arguments back unchanged makes them the
    // value the page's promise resolves to.
    out.push_back({"echo", [](std::string_view args) -> CommandStart { return IpcResult(std::string(args)); }});
    out.push_back({"fail", [](std::string_view) -> CommandStart { return std::unexpected(std::string("it failed")); }});
    out.push_back({"later", [](std::string_view args) -> CommandStart {
                     // The arguments are copied into the closure because the work runs later, when
                     // the view's text may be gone. They are spliced in as raw JSON: {"n":1} gives
                     // {"from":"worker","args":{"n":1}}.
                     return AsyncWork([a = std::string(args)]() -> boost::asio::awaitable<IpcResult> {
                       co_return R"({"from":"worker","args":)" + a + "}";
                     });
                   }});
    return out;
  }

  json eval(const std::string& body) { return test::eval_in_main(*host_, body); }

  // Scripts are only sent once the navigation has finished: one sent while the page's
  // process is being replaced may never answer.
  void wait_loaded(const std::string& href) {
    // Both conditions are needed: just after navigate() the old page may still count as loaded,
    // and the new address may show before loading has ended.
    bool loaded = spin_until([&] { return !host_->is_loading("main") && host_->current_url("main") == href; });
    // A fatal assertion returns from this helper alone. The calling test carries on, but the
    // script below is not sent to a page that never loaded.
    ASSERT_TRUE(loaded) << "page did not load: " << href << " (now " << host_->current_url("main").value_or("none")
                        << (host_->is_loading("main") ? ", loading)" : ")");
    EXPECT_EQ(eval("return [location.href, document.readyState];"), json::array({href, "complete"}));
  }

  // Runs invoke() in the page and reports how its promise settled.
  json invoke(const std::string& call) {
    // The text is pasted in as JavaScript arguments, so callers write the quotes themselves, as in
    // "'echo', {n: 2}". The type is reported along with the rejection to tell a plain string from
    // an Error object.
    return eval("try { return {ok: await window.__HOLLOWMERE_IPC__.invoke(" + call +
                ")}; } catch (e) { return {rejected: e, type: typeof e}; }");
  }

  static void set_gateway_answer(std::function<test::CannedAnswer(const test::SeenRequest&)> answer) {
    std::lock_guard lock(gateway_lock_);
    gateway_answer_ = std::move(answer);
  }
  // Affects openings that start afterwards; one already under way keeps the copy it took.
  static void set_opener(UrlOpener opener) {
    std::lock_guard lock(opened_lock_);
    opener_ = std::move(opener);
  }
  static std::vector<std::string> opened() {
    std::lock_guard lock(opened_lock_);
    return opened_;
  }

  // The windows the host opened for links (every visible toplevel but the main window).
  static std::vector<GtkWindow*> link_windows() {
    // The caller owns the list but not the windows in it, so the list alone is freed. The returned
    // pointers are borrowed and dangle once a window is destroyed.
    std::vector<GtkWindow*> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      // The role is null for a window that was given none, and a string_view must not be built
      // from null, hence the check before the comparison below.
      const char* role = gtk_window_get_role(w);
      if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w)) &&
          !(role && std::string_view(role) == "main"))
        out.push_back(w);
    }
    g_list_free(toplevels);
    return out;
  }
  static void close_link_windows() {
    // Works on the vector link_windows() returned, so destroying a window does not disturb the
    // list being walked. This destroys at once, without the close request a user's click would
    // send.
    for (GtkWindow* w : link_windows()) gtk_widget_destroy(GTK_WIDGET(w));
  }

  // Plain pointers rather than owning ones, so that teardown happens at a chosen point and in a
  // chosen order, not during static destruction.
  static inline AsyncRuntime* host_runtime_ = nullptr;
  static inline IpcDispatcher* dispatcher_ = nullptr;
  static inline WebviewHost* host_ = nullptr;
  static inline test::LoopbackServer* gateway_ = nullptr;
  static inline std::mutex gateway_lock_;
  static inline std::function<test::CannedAnswer(const test::SeenRequest&)> gateway_answer_;
  static inline std::atomic<int> calls_{0};
  static inline std::mutex opened_lock_;
  static inline std::vector<std::string> opened_;
  static inline UrlOpener opener_;
};

TEST_F(WebviewHostTest, ServesTheEmbeddedPageUnderItsOwnOriginWithThePolicy) {
  json page = eval(R"(
    const own = await fetch('/index.html');
    const missing = await fetch('/missing.txt');
    let evalBlocked = false;
    try { eval('1'); } catch (e) { evalBlocked = true; }
    localStorage.setItem('hlm_shell_lang', 'en');
    return {
      title: document.title, width: innerWidth, height: innerHeight,
      images: [...document.images].map((i) => [i.naturalWidth, i.naturalHeight]),
      policy: own.headers.get('content-security-policy'), missing: missing.status,
      evalBlocked, stored: localStorage.getItem('hlm_shell_lang'), secure: isSecureContext,
    };)");
  EXPECT_EQ(page["title"], "Hollowmere");
  EXPECT_EQ(page["width"], 1360);
  EXPECT_EQ(page["height"], 880);
  // One image, decoded at its real size. An image that failed to load would report 0 by 0, so this
  // also shows that the policy lets the page's own image through.
  EXPECT_EQ(page["images"], json::parse("[[226, 60]]"));
  EXPECT_EQ(page["policy"], content_security_policy());
  EXPECT_EQ(page["missing"], 404);
  EXPECT_EQ(page["evalBlocked"], true) << "the policy (no 'unsafe-eval') is not in force";
  EXPECT_EQ(page["stored"], "en");
  EXPECT_EQ(page["secure"], true);
}

TEST_F(WebviewHostTest, InvokeSettlesWithTheCommandsResultOrItsPlainMessage) {
  struct Case {
    const char* call;
    json expected;
  };
  // Missing and null arguments both reach the command as an empty object. Failures arrive as bare
  // strings, whether they come from the command, an unknown name or a name that is not a string.
  const std::vector<Case> cases = {
      {"'echo', {filePath: '/tmp/a b', dryRun: true}", {{"ok", {{"filePath", "/tmp/a b"}, {"dryRun", true}}}}},
      {"'echo'", {{"ok", json::object()}}},
      {"'echo', null", {{"ok", json::object()}}},
      {"'later', {n: 1}", {{"ok", {{"from", "worker"}, {"args", {{"n", 1}}}}}}},
      {"'fail', {}", {{"rejected", "it failed"}, {"type", "string"}}},
      {"'get_desktop_info_typo', {}", {{"rejected", "unknown command `get_desktop_info_typo`"}, {"type", "string"}}},
      {"5, {}", {{"rejected", "the command name must be a string"}, {"type", "string"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.call), c.expected) << c.call;
  // The global cannot be replaced by the page.
  EXPECT_EQ(
      eval("try { window.__HOLLOWMERE_IPC__ = {}; } catch (e) {} return typeof window.__HOLLOWMERE_IPC__.invoke;"),
      "function");
}

TEST_F(WebviewHostTest, ThePageReachesTheProgramsCommands) {
  // The key list is taken in the page because nlohmann::json sorts object keys when parsing; as an
  // array the order survives and can be compared.
  json info = eval(
      "const v = await window.__HOLLOWMERE_IPC__.invoke('get_desktop_info');"
      "return {keys: Object.keys(v), v};");
  EXPECT_EQ(info["keys"], json::parse(R"(["version","engine","gateway_url","runtime_execute_url","supports_desktop",)"
                                      R"("supports_browser","supports_websocket_proxy","supports_unified_runtime"])"));
  EXPECT_EQ(info["v"]["version"], "0.3.17");
  EXPECT_EQ(info["v"]["runtime_execute_url"], gateway_->url() + "/v1/runtime/execute");
  // The local address is answered with the gateway's own URL, which is also what the opener
  // receives, while an outside address passes through unchanged.
  EXPECT_EQ(invoke("'open_in_browser', {url: 'http://localhost:3100/'}"), json({{"ok", gateway_->url()}}));
  EXPECT_EQ(invoke("'open_in_browser', {url: 'https://a.example/x'}"), json({{"ok", "https://a.example/x"}}));
  // The column counts in the compact text {"url":5}, where the 5 is the eighth character.
  EXPECT_EQ(invoke("'open_in_browser', {url: 5}"),
            json({{"rejected",
                   "invalid args for command `open_in_browser`: url: invalid type: integer `5`, expected a string at "
                   "line 1 column 8"},
                  {"type", "string"}}));
  EXPECT_EQ(invoke("'get_update_status'")["ok"]["status"], "idle");
  // The call with the bad argument is absent: it was rejected before the opener was reached.
  EXPECT_EQ(opened(), (std::vector<std::string>{gateway_->url(), "https://a.example/x"}));
}

TEST_F(WebviewHostTest, OtherOriginsGetNoBridgeAndCannotUseTheChannel) {
  test::LoopbackServer server([](const test::SeenRequest&) {
    return test::CannedAnswer{200, "text/html; charset=utf-8", {}, "<!doctype html><title>other</title><p>other"};
  });
  // A forged token from the program's own page is refused as well.
  const std::string forge =
      "try { await window.webkit.messageHandlers.hollowmereIpc.postMessage("
      "JSON.stringify({token: 'guess', command: 'echo', args: '{}'})); return 'answered'; }"
      " catch (e) { return e instanceof Error ? e.message : String(e); }";
  // The page's origin is right here, so it is the wrong token that gets the message refused.
  EXPECT_EQ(eval(forge), "IPC is only available to the program's own pages");

  ASSERT_TRUE(host_->navigate("main", server.url() + "/"));
  wait_loaded(server.url() + "/");
  EXPECT_EQ(eval("return typeof window.__HOLLOWMERE_IPC__;"), "undefined");
  // The refusal still comes from the host, so the channel does exist on this page; what is missing
  // is the bridge object and a valid token.
  EXPECT_EQ(eval(forge), "IPC is only available to the program's own pages");
  // Counted since SetUp(), so it covers both forged messages: they were turned away before the IPC
  // handler, not by the dispatcher.
  EXPECT_EQ(calls_, 0);
}

TEST_F(WebviewHostTest, OwnPageReachesTheLoopbackGatewayCrossOrigin) {
  test::LoopbackServer server([](const test::SeenRequest& r) {
    auto origin = r.headers.contains("origin") ? r.headers.at("origin") : "";
    return test::CannedAnswer{200, "application/json", {{"Access-Control-Allow-Origin", origin}}, R"({"ok":true})"};
  });
  json got = eval("const r = await fetch('" + server.url() + "/_core/health'); return await r.json();");
  EXPECT_EQ(got, json::parse(R"({"ok":true})"));
  auto seen = server.requests();
  // Exactly one request also means that the plain GET needed no preflight. Fatal, because the
  // lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/_core/health");
  EXPECT_EQ(seen[0].headers["origin"], "hollowmere://localhost");
}

TEST_F(WebviewHostTest, EveryCallSettlesEvenWhenItsResponderIsDroppedUnanswered) {
  // The same message is expected on both paths, so the page cannot tell on which thread the
  // responder was dropped.
  const json dropped = {{"rejected", "the command ended without an answer"}, {"type", "string"}};
  EXPECT_EQ(invoke("'drop_here', {}"), dropped);
  EXPECT_EQ(invoke("'drop_elsewhere', {}"), dropped);
  // The bridge still answers the next call.
  EXPECT_EQ(invoke("'echo', {n: 2}"), json({{"ok", {{"n", 2}}}}));
}

// A stub `xdg-open` on the program's search path that logs its argument and runs, as one
// that starts a browser in the foreground does, until the test releases it.
class HeldOpener {
 public:
  HeldOpener() {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("hm-held-opener-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream script(dir_ / "xdg-open");
    // The argument is logged before the wait begins, so the log's existence proves that the stub
    // is running. It then polls every 0.05 s for the release file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log().string() << "'\n"
           << "while [ ! -e '" << (dir_ / "release").string() << "' ]; do sleep 0.05; done\n";
    // Closed before it can be run: Linux refuses to execute a file that is still open for writing,
    // and buffered text might be missing.
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    // The search path consists of the stub's directory alone, so no real xdg-open can be found.
    // Other variables read as unset while this source is in place.
    env::set_source([dir = dir_.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return dir;
      return std::nullopt;
    });
  }
  ~HeldOpener() {
    release();
    env::set_source({});
    fs::remove_all(dir_);
  }
  fs::path log() const { return dir_ / "calls.log"; }
  bool started() const { return fs::exists(log()); }
  // The file merely has to exist, so calling this again from the destructor after the test has
  // already done so changes nothing.
  void release() { std::ofstream(dir_ / "release") << "go"; }

 private:
  fs::path dir_;
};

TEST_F(WebviewHostTest, WhileTheOpenerRunsTheWindowKeepsDrawingAndAnswering) {
  // Must come before the command is invoked, since it puts the stub on the search path.
  HeldOpener opener;
  set_opener(open_with_system_handler);
  // The promise is deliberately not awaited: the script would otherwise not return until the
  // opener ends, and the opener ends when this test releases it. The outcome is parked in a global
  // that stays null until then.
  EXPECT_EQ(eval("window.__opened = null;"
                 "window.__HOLLOWMERE_IPC__.invoke('open_in_browser', {url: 'https://a.example/held'})"
                 "  .then((v) => { window.__opened = {ok: v}; }, (e) => { window.__opened = {rejected: e}; });"
                 "return true;"),
            true);
  ASSERT_TRUE(spin_until([&] { return opener.started(); })) << "the opener never ran";

  // The opener has not ended, yet scripts run, frames are drawn and commands answer.
  EXPECT_EQ(eval("return window.__opened;"), nullptr);
  // The callback asks for another frame at counts 1 and 2 and finishes at 3. A window that had
  // stopped drawing would never run it, and the script would time out.
  EXPECT_EQ(eval("let frames = 0;"
                 "await new Promise((done) => {"
                 "  const next = () => (++frames < 3 ? requestAnimationFrame(next) : done());"
                 "  requestAnimationFrame(next); });"
                 "return frames;"),
            3);
  EXPECT_EQ(invoke("'echo', {still: 'answering'}"), json({{"ok", {{"still", "answering"}}}}));
  // Asked again after the checks above, to show that the opener was still held while they ran.
  EXPECT_EQ(eval("return window.__opened;"), nullptr);

  // The command answers once the opener has ended.
  opener.release();
  json settled;
  EXPECT_TRUE(spin_until([&] {
    // This turns the loop inside the outer spin_until(), which also evaluates the condition once
    // more at the end, so the value kept is from the last evaluation.
    settled = eval("return window.__opened;");
    return !settled.is_null();
  }));
  EXPECT_EQ(settled, json({{"ok", "https://a.example/held"}}));
}

TEST_F(WebviewHostTest, NewWindowRequestsOpenWebLinksInAPlainWindowAndIgnoreEverythingElse) {
  // The linked page reports what it can reach of the program.
  test::LoopbackServer links([](const test::SeenRequest& r) {
    if (r.target.starts_with("/report")) return test::CannedAnswer{204, "text/plain", {}, ""};
    if (r.target == "/popup")  // opens a window as it loads, without any click
      return test::CannedAnswer{
          200, "text/html; charset=utf-8", {}, "<!doctype html><script>window.open('/page?popup', '_blank');</script>"};
    // Served for any other path. The part after the question mark comes back in the report, so
    // "/page?link" is reported as "from=link" and the two windows can be told apart.
    return test::CannedAnswer{200,
                              "text/html; charset=utf-8",
                              {},
                              "<!doctype html><title>linked</title><script>"
                              "const channel = window.webkit && window.webkit.messageHandlers &&"
                              "  window.webkit.messageHandlers.hollowmereIpc;"
                              "fetch('/report?from=' + encodeURIComponent(location.search.slice(1)) +"
                              "  '&ipc=' + typeof window.__HOLLOWMERE_IPC__ + '&channel=' + typeof channel +"
                              "  '&opener=' + (window.opener === null ? 'none' : 'some'));"
                              "</script>"};
  });
  auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& r : links.requests())
      if (r.target.starts_with("/report")) out.push_back(r.target);
    return out;
  };

  // Not http or https: no window, nothing loaded.
  const std::vector<std::string> ignored = {"hollowmere://localhost/index.html",
                                            "about:blank",
                                            "data:text/html,<p>x",
                                            "file:///etc/hostname",
                                            "javascript:void(0)",
                                            "blob:hollowmere://localhost/00000000-0000-0000-0000-000000000000"};
  for (const auto& url : ignored) {
    // dump() turns the address into a quoted script literal. With noopener, window.open returns
    // null even when a window does open, so the window count below is the check that decides.
    EXPECT_EQ(eval("return window.open(" + json(url).dump() + ", '_blank', 'noopener,noreferrer');"), nullptr) << url;
    EXPECT_EQ(link_windows().size(), 0u) << url;
  }

  // window.open, as the launcher page's fallback does, and a link with a target.
  const std::string page = links.url() + "/page";
  eval("window.open(" + json(page + "?window-open").dump() + ", '_blank', 'noopener,noreferrer'); return true;");
  // The link has no rel attribute, yet the report is expected to show no opener, since a _blank
  // target implies noopener.
  eval("const a = document.createElement('a'); a.href = " + json(page + "?link").dump() +
       "; a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); return true;");
  EXPECT_TRUE(spin_until([&] { return reports().size() == 2; })) << links.requests().size();
  auto seen = reports();
  // The two windows load independently, so their reports may arrive in either order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/report?from=link&ipc=undefined&channel=undefined&opener=none",
                                            "/report?from=window-open&ipc=undefined&channel=undefined&opener=none"}));
  EXPECT_EQ(link_windows().size(), 2u);
  // The launcher stays where it was.
  EXPECT_EQ(host_->current_url("main"), "hollowmere://localhost/index.html");
  close_link_windows();
  EXPECT_TRUE(host_->has_window("main"));

  // Another site's page in the window gets no window without a click.
  ASSERT_TRUE(host_->navigate("main", links.url() + "/popup"));
  // The page calls window.open while it is being parsed, so once it has loaded the attempt has
  // already been made.
  wait_loaded(links.url() + "/popup");
  EXPECT_EQ(link_windows().size(), 0u);
  for (const auto& r : links.requests()) EXPECT_NE(r.target, "/page?popup");
  close_link_windows();
}

TEST_F(WebviewHostTest, WhenTheOpenerFailsTheLauncherPageOpensTheLinkInANewWindow) {
  test::LoopbackServer links([](const test::SeenRequest&) {
    return test::CannedAnswer{200, "text/html; charset=utf-8", {}, "<!doctype html><title>installer</title>"};
  });
  const std::string installer = links.url() + "/installer.dmg";
  // An update whose download failed: the page offers its manual download button.
  set_gateway_answer([installer](const test::SeenRequest& r) {
    if (r.target != "/_core/update-check") return test::CannedAnswer{404, "application/json", {}, "{}"};
    json check = {{"ok", true},
                  {"current_version", "0.3.17"},
                  {"latest_version", "0.4.0"},
                  {"update_available", true},
                  {"download_url", installer},
                  {"download_state", {{"status", "error"}, {"error", "interrupted"}}}};
    return test::CannedAnswer{200, "application/json", {}, check.dump()};
  });
  // Makes open_in_browser reject, which is what sends the page to its window.open fallback.
  set_opener([](std::string) -> boost::asio::awaitable<OpenResult> {
    co_return std::unexpected(std::string("no browser here"));
  });
  // Loaded anew, so its first update check gets that answer.
  ASSERT_TRUE(host_->navigate("main", "hollowmere://localhost/index.html?launcher=1"));
  wait_loaded("hollowmere://localhost/index.html?launcher=1");
  // The button is revealed after the update check has answered, which can be later than the load
  // itself. An evaluation that failed yields an object or null, which does not equal true.
  ASSERT_TRUE(
      spin_until([&] { return eval("return !document.getElementById('update-fallback-btn').hidden;") == true; }));

  eval("document.getElementById('update-fallback-btn').click(); return true;");
  EXPECT_TRUE(spin_until([&] {
    for (const auto& r : links.requests())
      if (r.target == "/installer.dmg") return true;
    return false;
  })) << "the link was not opened in a new window";
  // The opener was tried once, with the same address, before the page fell back to a new window.
  EXPECT_EQ(opened(), std::vector<std::string>{installer});
  EXPECT_EQ(link_windows().size(), 1u);
  close_link_windows();
}

// The loop: the setup hook once after the window exists, then closing the last window
// gives the exit-requested event and, when the loop has ended, the exit event. Last in
// the suite: it closes the window.
TEST_F(WebviewHostTest, ClosingTheLastWindowEndsTheLoopWithBothRunEvents) {
  std::vector<std::string> events;
  // The hook captures locals by reference, which holds because run() below does not return until
  // the loop has ended.
  host_->set_setup_hook([&](WebviewHost& h) {
    events.push_back(h.has_window("main") ? "setup with main" : "setup without main");
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
    g_list_free(toplevels);
    return true;
  });
  host_->run([&](RunEvent e) { events.push_back(e == RunEvent::exit_requested ? "exit requested" : "exit"); });
  // Comparing the whole list fixes the number of events as well as their order, so a second exit
  // request would fail the test.
  EXPECT_EQ(events, (std::vector<std::string>{"setup with main", "exit requested", "exit"}));
  EXPECT_FALSE(host_->has_window("main"));
}

}  // namespace
}  // namespace hm::desktop
