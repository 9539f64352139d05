// The program's own pages in a real window (run under Xvfb) against a real gateway: the
// launcher page, from the program's own scheme, and a page served from the static
// directory reach every route they use past the gateway's cross-site and Host checks.
#include "core/gateway/gateway.hpp"
#include "core/updater/updater.hpp"
#include "desktop/src/app_config.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "desktop/src/webview_host.hpp"
#include "loopback_server.hpp"
#include "window_script.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace hm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::spin_until;

class OwnPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("hm-own-pages-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>static</title><p>static page";
    api_ = new test::LoopbackServer([](const test::SeenRequest&) {
      return test::CannedAnswer{200, "application/json", {}, R"({"api":true})"};
    });

    core_runtime_ = AsyncRuntime::create(2).value().release();
    CoreConfig config;
    config.static_web_dir = (dir_ / "web").string();
    config.api_upstream = api_->url();
    config.knowledge_db_path = (dir_ / "knowledge.sqlite").string();
    config.update_manifest_url = "http://127.0.0.1:1/latest.json";
    auto started = start_gateway_blocking(core_runtime_->executor(), config);
    ASSERT_TRUE(started) << started.error().message;
    gateway_ = new GatewayHandle(std::move(*started));

    host_runtime_ = AsyncRuntime::create(1).value().release();
    auto context = std::make_shared<CommandContext>();
    context->gateway_url = gateway_->gateway_url();
    context->update_manager = gateway_->update_manager();
    dispatcher_ =
        new IpcDispatcher(desktop_commands(context,
                                           [](std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
                                             co_return std::expected<void, std::string>{};
                                           }),
                          host_runtime_->executor());
    host_ = make_gtk_webview_host().release();
    host_->set_ipc_handler(
        [](IpcCall call, IpcResponder respond) { return dispatcher_->dispatch(std::move(call), respond); });
    auto built = host_->build(app_host_config(""));
    ASSERT_TRUE(built) << built.error();
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dispatcher_;
    delete host_runtime_;
    if (gateway_) shutdown_gateway_blocking(core_runtime_->executor(), std::move(*gateway_), std::chrono::seconds(3));
    delete gateway_;
    delete core_runtime_;
    delete api_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  json eval(const std::string& body) { return test::eval_in_main(*host_, body); }

  void open(const std::string& href) {
    ASSERT_TRUE(host_->navigate("main", href));
    bool loaded = spin_until([&] { return !host_->is_loading("main") && host_->current_url("main") == href; });
    ASSERT_TRUE(loaded) << "page did not load: " << href;
  }

  // Calls each route from the page and gives back the statuses (a text when the call
  // failed). A POST carries a JSON body its route refuses before doing anything, except
  // the mode, which is set to its start value.
  json call_routes(const std::vector<std::pair<std::string, std::string>>& routes) {
    json list = json::array();
    for (const auto& [method, path] : routes) list.push_back({method, path});
    return eval("const base = " + json(gateway_->gateway_url()).dump() +
                "; const out = {};"
                "for (const [method, path] of " +
                list.dump() +
                ") {"
                "  const init = {method, cache: 'no-store'};"
                "  if (method === 'POST') {"
                "    init.headers = {'Content-Type': 'application/json'};"
                "    init.body = path === '/_core/mode' ? '{\"mode\":\"cloud-online\"}' : '{';"
                "  }"
                "  try { out[method + ' ' + path] = (await fetch(base + path, init)).status; }"
                "  catch (e) { out[method + ' ' + path] = 'failed: ' + e; }"
                "}"
                "return out;");
  }

  static inline fs::path dir_;
  static inline test::LoopbackServer* api_ = nullptr;
  static inline AsyncRuntime* core_runtime_ = nullptr;
  static inline GatewayHandle* gateway_ = nullptr;
  static inline AsyncRuntime* host_runtime_ = nullptr;
  static inline IpcDispatcher* dispatcher_ = nullptr;
  static inline WebviewHost* host_ = nullptr;
};

// The launcher page's calls: status, models, updates, and the mode the web application sets.
const std::vector<std::pair<std::string, std::string>> launcher_routes = {
    {"GET", "/_core/status"},          {"GET", "/_core/models/status"}, {"GET", "/_core/update-check"},
    {"GET", "/_core/update-status"},   {"POST", "/_core/models/pull"},  {"POST", "/_core/update-download"},
    {"POST", "/_core/update-install"}, {"POST", "/_core/mode"},
};

// Every call was answered, and none refused by the gateway's checks.
void expect_all_answered(const json& statuses, std::size_t calls) {
  ASSERT_EQ(statuses.size(), calls) << statuses.dump();
  for (const auto& [call, status] : statuses.items()) {
    EXPECT_TRUE(status.is_number()) << call << ": " << status;
    EXPECT_NE(status, 403) << call;
  }
  EXPECT_EQ(statuses["POST /_core/mode"], 200);
}

TEST_F(OwnPagesTest, TheLauncherPageReachesEveryRouteItUses) {
  open(std::string(own_origin) + "/index.html");
  expect_all_answered(call_routes(launcher_routes), launcher_routes.size());
}

TEST_F(OwnPagesTest, APageFromTheStaticDirectoryReachesTheRoutesAndTheApi) {
  open(gateway_->gateway_url() + "/");
  EXPECT_EQ(eval("return document.title;"), "static");
  auto routes = launcher_routes;
  routes.emplace_back("POST", "/api/items");
  json statuses = call_routes(routes);
  expect_all_answered(statuses, routes.size());
  EXPECT_EQ(statuses["POST /api/items"], 200);
  // The page's own origin came along to the API upstream.
  bool seen = false;
  for (const auto& r : api_->requests()) {
    if (r.method != "POST" || r.target != "/api/items") continue;
    seen = true;
    const auto origin = r.headers.find("origin");
    ASSERT_NE(origin, r.headers.end());
    EXPECT_EQ(origin->second, gateway_->gateway_url());
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace hm::desktop
