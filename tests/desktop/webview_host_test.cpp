// The GTK + WebKitGTK host in a real window (run under Xvfb): the embedded page under
// the program's own origin with its policy, the IPC bridge, and who may use it.
#include "core/updater.hpp"
#include "desktop/src/app_config.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "desktop/src/webview_host.hpp"
#include "loopback_server.hpp"
#include "window_script.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <thread>

namespace hm::desktop {
namespace {

using nlohmann::json;
using test::spin_until;

// One host for the whole suite, as in the program: one web context, one window.
class WebviewHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_runtime_ = AsyncRuntime::create(1).value().release();
    auto context = std::make_shared<CommandContext>();
    context->gateway_url = "http://127.0.0.1:43210";
    context->update_manager = std::make_shared<UpdateManager>(std::filesystem::temp_directory_path(),
                                                              std::filesystem::temp_directory_path());
    // The program's commands (with an opener that only records), and three of the test's own.
    auto commands = desktop_commands(context, [](const std::string& target) -> std::expected<void, std::string> {
      std::lock_guard lock(opened_lock_);
      opened_.push_back(target);
      return {};
    });
    for (auto& c : test_commands()) commands.push_back(std::move(c));
    dispatcher_ = new IpcDispatcher(std::move(commands), host_runtime_->executor());
    host_ = make_gtk_webview_host().release();
    host_->set_ipc_handler([](IpcCall call, IpcResponder respond) {
      ++calls_;
      return dispatcher_->dispatch(std::move(call), respond);
    });
    auto built = host_->build(app_host_config(""));
    ASSERT_TRUE(built) << built.error();
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dispatcher_;
    delete host_runtime_;
  }

  void SetUp() override {
    calls_ = 0;
    const std::string page = "hollowmere://localhost/index.html";
    if (host_->current_url("main") != page) ASSERT_TRUE(host_->navigate("main", page));
    wait_loaded(page);
  }

  static std::vector<Command> test_commands() {
    std::vector<Command> out;
    out.push_back({"echo", [](std::string_view args) -> CommandStart { return IpcResult(std::string(args)); }});
    out.push_back({"fail", [](std::string_view) -> CommandStart { return std::unexpected(std::string("it failed")); }});
    out.push_back({"later", [](std::string_view args) -> CommandStart {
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
    bool loaded = spin_until([&] { return !host_->is_loading("main") && host_->current_url("main") == href; });
    ASSERT_TRUE(loaded) << "page did not load: " << href << " (now " << host_->current_url("main").value_or("none")
                        << (host_->is_loading("main") ? ", loading)" : ")");
    EXPECT_EQ(eval("return [location.href, document.readyState];"), json::array({href, "complete"}));
  }

  // Runs invoke() in the page and reports how its promise settled.
  json invoke(const std::string& call) {
    return eval("try { return {ok: await window.__HOLLOWMERE_IPC__.invoke(" + call +
                ")}; } catch (e) { return {rejected: e, type: typeof e}; }");
  }

  static inline AsyncRuntime* host_runtime_ = nullptr;
  static inline IpcDispatcher* dispatcher_ = nullptr;
  static inline WebviewHost* host_ = nullptr;
  static inline std::atomic<int> calls_{0};
  static inline std::mutex opened_lock_;
  static inline std::vector<std::string> opened_;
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
  EXPECT_EQ(eval("try { window.__HOLLOWMERE_IPC__ = {}; } catch (e) {} return typeof window.__HOLLOWMERE_IPC__.invoke;"),
            "function");
}

TEST_F(WebviewHostTest, ThePageReachesTheProgramsCommands) {
  json info = eval(
      "const v = await window.__HOLLOWMERE_IPC__.invoke('get_desktop_info');"
      "return {keys: Object.keys(v), v};");
  EXPECT_EQ(info["keys"], json::parse(R"(["version","engine","gateway_url","runtime_execute_url","supports_desktop",)"
                                      R"("supports_browser","supports_websocket_proxy","supports_unified_runtime"])"));
  EXPECT_EQ(info["v"]["version"], "0.3.17");
  EXPECT_EQ(info["v"]["runtime_execute_url"], "http://127.0.0.1:43210/v1/runtime/execute");
  EXPECT_EQ(invoke("'open_in_browser', {url: 'http://localhost:3100/'}"), json({{"ok", "http://127.0.0.1:43210"}}));
  EXPECT_EQ(invoke("'open_in_browser', {url: 'https://a.example/x'}"), json({{"ok", "https://a.example/x"}}));
  EXPECT_EQ(invoke("'open_in_browser', {url: 5}"),
            json({{"rejected",
                   "invalid args for command `open_in_browser`: url: invalid type: integer `5`, expected a string at "
                   "line 1 column 8"},
                  {"type", "string"}}));
  EXPECT_EQ(invoke("'get_update_status'")["ok"]["status"], "idle");
  std::lock_guard lock(opened_lock_);
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.1:43210", "https://a.example/x"}));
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
  EXPECT_EQ(eval(forge), "IPC is only available to the program's own pages");

  ASSERT_TRUE(host_->navigate("main", server.url() + "/"));
  wait_loaded(server.url() + "/");
  EXPECT_EQ(eval("return typeof window.__HOLLOWMERE_IPC__;"), "undefined");
  EXPECT_EQ(eval(forge), "IPC is only available to the program's own pages");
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
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/_core/health");
  EXPECT_EQ(seen[0].headers["origin"], "hollowmere://localhost");
}

// The loop: the setup hook once after the window exists, then closing the last window
// gives the exit-requested event and, when the loop has ended, the exit event. Last in
// the suite: it closes the window.
TEST_F(WebviewHostTest, ClosingTheLastWindowEndsTheLoopWithBothRunEvents) {
  std::vector<std::string> events;
  host_->set_setup_hook([&](WebviewHost& h) {
    events.push_back(h.has_window("main") ? "setup with main" : "setup without main");
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
    g_list_free(toplevels);
    return true;
  });
  host_->run([&](RunEvent e) { events.push_back(e == RunEvent::exit_requested ? "exit requested" : "exit"); });
  EXPECT_EQ(events, (std::vector<std::string>{"setup with main", "exit requested", "exit"}));
  EXPECT_FALSE(host_->has_window("main"));
}

}  // namespace
}  // namespace hm::desktop
