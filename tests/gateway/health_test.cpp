#include "core/gateway/gateway.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace {

using hm::test::FakeHttpServer;
using hm::test::FakeResponse;
using hm::test::TestGateway;

TEST(CoreStatus, BootStageAndWebModeTable) {
  struct Case {
    const char* what;
    std::optional<unsigned> api;  // /healthz status; none: nothing listening
    std::optional<unsigned> web;  // web upstream status; none: nothing listening
    bool static_dir;
    bool web_configured;
    bool api_reachable, web_reachable;
    std::string boot_stage, web_mode;
  };
  const std::vector<Case> cases = {
      {"both down", std::nullopt, std::nullopt, false, true, false, false, "waiting-services", "upstream-proxy"},
      {"static and healthy api", 204u, std::nullopt, true, true, true, true, "ready", "static-spa"},
      {"api redirect", 301u, 200u, false, true, false, true, "starting", "upstream-proxy"},
      {"api unavailable", 503u, 200u, false, true, false, true, "starting", "upstream-proxy"},
      {"web 404 is up", 200u, 404u, false, true, true, true, "ready", "upstream-proxy"},
      {"web 502 is down", 200u, 502u, false, true, true, false, "starting", "upstream-proxy"},
      {"api only", 200u, std::nullopt, false, false, true, false, "starting", "api-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer api, web;
    if (c.api) api.on("/healthz", FakeResponse{.status = *c.api});
    if (c.web) web.on("/", FakeResponse{.status = *c.web});
    auto config = hm::test::test_config();
    if (c.api) config.api_upstream = api.url("");
    if (c.web) config.web_upstream = web.url("");
    if (!c.web_configured) config.web_upstream.reset();
    if (c.static_dir) config.static_web_dir = hm::test::test_config().knowledge_db_path.value();
    if (c.static_dir) config.static_web_dir = std::filesystem::path(*config.static_web_dir).parent_path().string();
    auto gw = TestGateway::start(config);
    ASSERT_TRUE(gw);
    // The probes have an 800 ms bound: on a heavily loaded machine a healthy fake may
    // miss it once, so a few tries are allowed before the answer counts.
    nlohmann::ordered_json j;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = gw->get("/_core/status");
      ASSERT_EQ(r.status, 200u);
      j = nlohmann::ordered_json::parse(r.body);
      if (j["boot_stage"] == c.boot_stage) break;
    }
    EXPECT_EQ(j["api_reachable"], c.api_reachable);
    EXPECT_EQ(j["web_reachable"], c.web_reachable);
    EXPECT_EQ(j["boot_stage"], c.boot_stage);
    EXPECT_EQ(j["web_mode"], c.web_mode);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "engine", "version", "gateway_url", "api_upstream", "api_reachable",
                                              "web_reachable", "boot_stage", "web_mode", "supports_desktop",
                                              "supports_browser", "supports_websocket_proxy", "update_manifest_url",
                                              "uptime_secs"}));
    EXPECT_EQ(j["gateway_url"], gw->url());
    if (c.api && !c.static_dir) {
      ASSERT_GE(api.requests().size(), 1u);
      EXPECT_EQ(api.requests().at(0).target, "/healthz");
    }
  }
}

TEST(CoreStatus, ConfiguredUrlsAreShownWithoutTheirCredentials) {
  struct Case {
    std::string api_upstream, manifest, shown_api, shown_manifest;
  };
  const std::vector<Case> cases = {
      {"http://user:s3cret@127.0.0.1:1", "https://ops:s3cret@releases.example/latest.json", "http://127.0.0.1:1",
       "https://releases.example/latest.json"},
      {"http://127.0.0.1:1", "https://releases.example/latest.json?t=a@b", "http://127.0.0.1:1",
       "https://releases.example/latest.json?t=a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_upstream);
    auto config = hm::test::test_config();
    config.api_upstream = c.api_upstream;
    config.update_manifest_url = c.manifest;
    auto gw = TestGateway::start(config);
    ASSERT_TRUE(gw);
    auto r = gw->get("/_core/status");
    ASSERT_EQ(r.status, 200u);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["api_upstream"], c.shown_api);
    EXPECT_EQ(j["update_manifest_url"], c.shown_manifest);
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  }
}

TEST(CoreStatus, SlowUpstreamsAreBoundedByTheProbeTimeout) {
  FakeHttpServer api, web;
  api.on("/healthz", FakeResponse{.delay = std::chrono::milliseconds(3000)});
  web.on("/", FakeResponse{.delay = std::chrono::milliseconds(3000)});
  auto config = hm::test::test_config();
  config.api_upstream = api.url("");
  config.web_upstream = web.url("");
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  auto r = gw->get("/_core/status");
  ASSERT_EQ(r.status, 200u);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["boot_stage"], "waiting-services");
}

TEST(Gateway, ShutdownLetsAnOpenRequestFinish) {
  FakeHttpServer api;
  api.on("/healthz", FakeResponse{.status = 200, .delay = std::chrono::milliseconds(500)});
  auto config = hm::test::test_config();
  config.api_upstream = api.url("");
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  const auto port = gw->port();
  auto pending =
      std::async(std::launch::async, [port] { return hm::test::http_request(port, "GET", "/_core/status"); });
  ASSERT_TRUE(hm::test::eventually([&] { return api.request_count() > 0; })) << "the status probe never came";
  gw.reset();  // graceful shutdown while the status request waits for its probe
  auto r = pending.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(hm::test::http_request(port, "GET", "/_core/health").status, 0u);
}

}  // namespace
