#include "core/gateway/gateway.hpp"
#include "core/gateway/request_classification.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/raw_connection.hpp"
#include "support/test_gateway.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using hm::test::http_request;
using hm::test::TestGateway;

TEST(RequestClassification, ApiPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api", true},
      {"/api/", true},
      {"/apix", false},
      {"/API/x", false},
      {"/v1", true},
      {"/v1x", false},
      {"/healthz", true},
      {"/healthz/", false},
      {"/notifications", true},
      {"/notificationsx", false},
      {"/ws/", true},
      {"/ws", false},
      {"/yjs", false},
      {"/yjs/doc", true},
      {"/socket.io/", true},
      {"/socket.io", false},
      {"/messaging/x", true},
      {"/recording/1", true},
      {"/recording", false},
      {"/api/copilotkit", false},
      {"/api/copilotkitx", false},
      {"/api/vantre", false},
      {"/api/vantrefoo", false},
      {"/", false},
      {"", false},
      {"/v1/capabilities", true},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(hm::is_api_path(path), expected) << path;
}

TEST(RequestClassification, ApiWebSocketPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/agent-runs/abc/events", true},
      {"/agent-runs//events", false},
      {"/agent-runs/a/b/events", false},
      {"/whiteboards/w1/sync", true},
      {"/whiteboards/sync", false},
      {"/chat/asr-draft", true},
      {"/chat/asr-draft/", false},
      {"/chat/realtime-digital-human", true},
      {"/yjs/room", true},
      {"/agent-runs/events", false},
      {"/", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(hm::is_api_ws_path(path), expected) << path;
}

TEST(RequestClassification, HopByHop) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Connection", true},
      {"HOST", true},
      {"keep-alive", true},
      {"Proxy-Authenticate", true},
      {"proxy-authorization", true},
      {"TE", true},
      {"Trailers", true},
      {"Transfer-Encoding", true},
      {"upgrade", true},
      {"content-length", false},
      {"cookie", false},
      {"", false},
      {"authorization", false},
      {"user-agent", false},  // as long as "connection"
      {"tx", false},
      {"upgrades", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(hm::is_hop_by_hop(name), expected) << name;
}

TEST(RequestClassification, WebSocketUpgrade) {
  using H = hm::http::Headers;
  const std::vector<std::pair<H, bool>> cases = {
      {{{"Upgrade", "WebSocket"}}, true},
      {{{"upgrade", "websocket"}}, true},
      {{{"Upgrade", "websocket "}}, false},
      {{{"Upgrade", "websocket, h2c"}}, false},
      {{}, false},
      {{{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "web\x01socket"}}, false},
  };
  for (const auto& [headers, expected] : cases) EXPECT_EQ(hm::is_websocket_upgrade(headers), expected);
}

TEST(RequestClassification, AllowedLocalOrigins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1:5173", false},
      {"http://127.0.0.10", false},
      {"http://localhost:3000", true},
      {"http://localhost.example", false},
      {"http://localhost", true},
      {"hollowmere://localhost", true},
      {"http://hollowmere.localhost", true},
      {"https://hollowmere.localhost", true},
      {"https://hollowmere.localhost:1", false},
      {"null", false},
      {"http://[::1]:3000", false},
      {"", false},
      {"http://localhost:\x7f", false},
  };
  for (const auto& [origin, expected] : cases) EXPECT_EQ(hm::is_allowed_local_origin(origin), expected) << origin;
}

TEST(RequestClassification, AllowedHosts) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"10.1.2.3:", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[fe80::1]:1", true},
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"app.localhost", true},
      {"a.b.Localhost:9", true},
      {"mybox.lan", true},
      {"MyBox.LAN:8080", true},
      {".localhost", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"1.2.3", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[mybox.lan]", false},
      {"localhost:http", false},
      {"127.0.0.1:80:80", false},
      {"", false},
      {"mybox.lan.evil", false},
      {"user@localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hm::is_allowed_host(c.host, "mybox.lan"), c.allowed) << c.host;
  // The configured host counts only when one is configured.
  EXPECT_FALSE(hm::is_allowed_host("mybox.lan", ""));
  EXPECT_TRUE(hm::is_allowed_host("[::1]:1", "[::1]"));
}

// Address literals are read in place; they must be taken exactly where the C library's
// reading takes them.
TEST(RequestClassification, AddressLiteralHostsAsTheCLibraryReadsThem) {
  const std::vector<std::string> hosts = {
      "0.0.0.0",  "255.255.255.255", "127.0.0.1", "1.2.3.4",    "256.1.1.1", "1.2.3.256", "01.2.3.4",  "1.2.3.04",
      "1.2.3.00", "1.2.3.0",         "1.2.3",     "1.2.3.4.",   ".1.2.3.4",  "1..2.3",    "1.2.3.4.5", "1.2.3.-4",
      "1.2.3.4 ", " 1.2.3.4",        "0x1.2.3.4", "1.2.3.1000", "999.1.1.1", "1.2.3.4a",  "1234",      "..."};
  for (const auto& host : hosts) {
    in_addr address{};
    const bool expected = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    EXPECT_EQ(hm::is_allowed_host(host, ""), expected) << host;
    EXPECT_EQ(hm::is_allowed_host(host + ":80", ""), expected) << host;
  }
  // A byte the C call would stop at is not cut short here.
  EXPECT_FALSE(hm::is_allowed_host(std::string("127.0.0.1\0.evil", 15), ""));
}

TEST(Gateway, UrlNamesTheBoundPortOn127001) {
  for (std::string host : {"127.0.0.1", "0.0.0.0", "localhost"}) {
    auto config = hm::test::test_config();
    config.host = host;
    auto gw = TestGateway::start(config);
    ASSERT_TRUE(gw) << host;
    EXPECT_NE(gw->port(), 0);
    EXPECT_EQ(gw->url(), "http://127.0.0.1:" + std::to_string(gw->port()));
    auto health = gw->get("/_core/health");
    EXPECT_EQ(health.status, 200u) << host;
  }
}

TEST(Gateway, BracketedIpv6HostIsTheListenAddress) {
  {
    // Without an IPv6 loopback on this machine there is nothing to bind.
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  }
  auto config = hm::test::test_config();
  config.host = "[::1]";
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->listen_address(), "::1");
  // The URL keeps naming 127.0.0.1, as the window expects an IPv4 loopback listener.
  EXPECT_EQ(gw->url(), "http://127.0.0.1:" + std::to_string(gw->port()));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket v6(io);
  v6.connect({boost::asio::ip::make_address("::1"), gw->port()});
  const std::string request =
      "GET /_core/health HTTP/1.1\r\nHost: [::1]:" + std::to_string(gw->port()) + "\r\nConnection: close\r\n\r\n";
  boost::asio::write(v6, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(v6, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// The TCP sockets of this process on 127.0.0.1: the gateway's and the test's own alike.
struct OpenSocket {
  int fd = -1;
  bool listening = false;
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;  // 0 for a listener
};

// Read from /proc, never from the descriptors themselves: other threads (the gateway's,
// the fake servers') open and close them meanwhile, and the scan must not be a use of
// their sockets.
std::vector<OpenSocket> open_loopback_sockets() {
  struct Entry {
    bool listening = false;
    std::uint16_t local_port = 0, peer_port = 0;
  };
  // IPv4 TCP sockets by inode: "sl local rem st ... inode", addresses as hex "ADDR:PORT".
  std::map<std::string, Entry> by_inode;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, skip, inode;
    fields >> sl >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> inode;
    auto port = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
    const bool listening = state == "0A";
    by_inode[inode] = Entry{listening, port(local), listening ? std::uint16_t(0) : port(remote)};
  }
  std::vector<OpenSocket> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    auto found = by_inode.find(target.substr(8, target.size() - 9));
    if (found == by_inode.end()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    out.push_back(OpenSocket{fd, found->second.listening, found->second.local_port, found->second.peer_port});
  }
  return out;
}

// Whether `fd` is close-on-exec, from its flags in /proc (O_CLOEXEC, octal 02000000).
bool cloexec_in_proc(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key, value;
  while (info >> key >> value)
    if (key == "flags:") return (std::stoul(value, nullptr, 8) & 02000000) != 0;
  return false;
}

TEST(Gateway, EverySocketItOpensIsCloseOnExec) {
  hm::test::FakeHttpServer api;
  hm::test::FakeWsServer web;
  auto config = hm::test::test_config();
  config.api_upstream = api.url();
  config.web_upstream = web.http_url();
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  // An accepted connection, a kept connection to the API upstream, a bridged WebSocket.
  hm::test::RawConnection conn(gw->port());
  ASSERT_TRUE(conn.connected());
  conn.send(hm::test::raw_request("GET", "/api/x", {{"Host", "127.0.0.1"}}));
  ASSERT_EQ(conn.read_answer().status, 404u);
  hm::test::WsTestClient client;
  ASSERT_TRUE(client.connect(gw->port(), "/live"));
  ASSERT_TRUE(web.wait_for_connections(1));

  struct Seen {
    const char* what;
    std::function<bool(const OpenSocket&)> is;
    int count = 0;
  };
  std::vector<Seen> kinds = {
      {"the listener", [&](const OpenSocket& s) { return s.listening && s.local_port == gw->port(); }},
      {"the accepted connection",
       [&](const OpenSocket& s) { return s.local_port == gw->port() && s.peer_port == conn.local_port(); }},
      {"the connection to the API upstream", [&](const OpenSocket& s) { return s.peer_port == api.port(); }},
      {"the bridge's upstream connection", [&](const OpenSocket& s) { return s.peer_port == web.port(); }},
  };
  for (const auto& s : open_loopback_sockets()) {
    for (auto& kind : kinds) {
      if (!kind.is(s)) continue;
      ++kind.count;
      EXPECT_TRUE(cloexec_in_proc(s.fd)) << kind.what;
    }
  }
  for (const auto& kind : kinds) EXPECT_GE(kind.count, 1) << kind.what;
}

TEST(Gateway, PortInUseFailsTheStart) {
  auto first = TestGateway::start();
  ASSERT_TRUE(first);
  auto config = hm::test::test_config();
  config.port = first->port();
  boost::asio::thread_pool io(1);
  auto result = hm::start_gateway_blocking(io.get_executor(), config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "address in use");
  EXPECT_NE(result.error().message.find("in use"), std::string::npos) << result.error().message;
}

TEST(Gateway, UnresolvableHostFailsTheStart) {
  auto config = hm::test::test_config();
  config.host = "no-such-host.invalid";
  boost::asio::thread_pool io(1);
  EXPECT_FALSE(hm::start_gateway_blocking(io.get_executor(), config));
}

TEST(Gateway, HealthAnswer) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  auto r = gw->get("/_core/health");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"({"engine":"hollowmere-local-core","gateway_url":")" + gw->url() +
          R"(","ok":true,"supports_browser":true,"supports_desktop":true,"supports_websocket_proxy":true,"version":"0.3.17"})");
  ASSERT_TRUE(r.header("content-type"));
  EXPECT_EQ(*r.header("content-type"), "application/json");
}

TEST(Gateway, MethodsAndPaths) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  struct Case {
    std::string method, target;
    unsigned status;
    std::string allow;  // expected Allow header, "" for none
    bool empty_body;
  };
  const std::vector<Case> cases = {
      {"POST", "/_core/health", 405, "GET,HEAD", true},
      {"DELETE", "/_core/mode", 405, "GET,HEAD,POST", true},
      {"OPTIONS", "/_core/health", 200, "", true},
      {"OPTIONS", "*", 200, "", true},
      {"OPTIONS", "/anything/else", 200, "", true},
      // Another path (trailing slash, other case) goes to the fallback: the web upstream, down here.
      {"GET", "/_core/health/", 502, "", false},
      {"GET", "/_core/HEALTH", 502, "", false},
      {"GET", "http://example.invalid/_core/health?x=1", 200, "", false},  // absolute form: path and query kept
      {"GET", "example.invalid:80", 400, "", false},
  };
  for (const auto& c : cases) {
    auto r = http_request(gw->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.allow.empty()) {
      ASSERT_TRUE(r.header("allow")) << c.target;
      EXPECT_EQ(*r.header("allow"), c.allow);
    }
    if (c.empty_body) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.target;
    }
  }
}

TEST(Gateway, HeadAnswersHeadersOnly) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  auto get = gw->get("/_core/health");
  auto head = http_request(gw->port(), "HEAD", "/_core/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(head.header("content-length"));
  EXPECT_EQ(*head.header("content-length"), std::to_string(get.body.size()));
}

TEST(Gateway, CorsFilter) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  struct Case {
    std::string method, origin;
    bool echoed;
  };
  const std::vector<Case> cases = {
      {"GET", "http://127.0.0.1:5173", true},     {"GET", "hollowmere://localhost", true},
      {"GET", "https://evil.example", false},     {"GET", "", false},
      {"OPTIONS", "http://localhost:3000", true}, {"OPTIONS", "https://evil.example", false},
  };
  for (const auto& c : cases) {
    hm::http::Headers h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    if (c.method == "OPTIONS") h.emplace_back("Access-Control-Request-Method", "POST");
    auto r = http_request(gw->port(), c.method, "/_core/health", h);
    SCOPED_TRACE(c.method + " " + c.origin);
    EXPECT_EQ(r.status, 200u);
    auto* allow_origin = r.header("access-control-allow-origin");
    if (c.echoed) {
      ASSERT_TRUE(allow_origin);
      EXPECT_EQ(*allow_origin, c.origin);
    } else {
      EXPECT_FALSE(allow_origin);
    }
    ASSERT_TRUE(r.header("vary"));
    EXPECT_EQ(*r.header("vary"), vary);
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-max-age"));
    if (c.method == "OPTIONS") {
      ASSERT_TRUE(r.header("access-control-allow-methods"));
      EXPECT_EQ(*r.header("access-control-allow-methods"), "*");
      ASSERT_TRUE(r.header("access-control-allow-headers"));
      EXPECT_EQ(*r.header("access-control-allow-headers"), "*");
    }
  }
}

TEST(Gateway, JsonRejections) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  const std::string limit_body = [] {
    std::string s = R"({"pad":")";
    s += std::string(2'097'152 - s.size() - 2, 'x');
    s += "\"}";
    return s;
  }();
  ASSERT_EQ(limit_body.size(), 2'097'152u);
  struct Case {
    std::string content_type, body;
    unsigned status;
    std::string text;  // expected body, or prefix when ending with "*"
  };
  const std::vector<Case> cases = {
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json; charset=utf-8", "{}", 200, "*"},
      {"application/vnd.thing+json", "{}", 200, "*"},
      {"application/json", limit_body, 200, "*"},
      {"application/json", limit_body + " ", 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: *"},
      {"application/json", "{} x", 400, "Failed to parse the request body as JSON: *"},
      {"application/json", R"({"mode":5})", 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`, expected a string "
       "*"},
      {"application/json", R"({"mode":null,"mode":null})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode` *"},
  };
  for (const auto& c : cases) {
    hm::http::Headers h;
    if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
    auto r = http_request(gw->port(), "POST", "/_core/mode", h, c.body);
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 40));
    EXPECT_EQ(r.status, c.status);
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.text.substr(0, c.text.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
  }
}

TEST(Gateway, ModeUpdates) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  const std::string cn = "https://cn.hollowmere.example";
  const std::string us = "https://www.hollowmere.example";
  auto get = gw->get("/_core/mode");
  EXPECT_EQ(get.body, R"({"cloud_origin":")" + cn +
                          R"(","cloud_region":"cn","mode":"cloud-online","ok":true,"regions":{"cn":")" + cn +
                          R"(","us":")" + us + R"("}})");
  struct Case {
    std::string body, mode, region, origin;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"offline"})", "cloud-online", "cn", cn},
      {R"({"cloud_region":"US"})", "cloud-online", "cn", cn},
      {R"({})", "cloud-online", "cn", cn},
      {R"({"cloud_region":"us","mode":"guest-offline"})", "guest-offline", "us", us},
      {R"({"mode":null,"cloud_region":null,"other":[1,{"x":2}]})", "guest-offline", "us", us},
      {R"(["cloud-offline","cn"])", "cloud-offline", "cn", cn},
  };
  for (const auto& c : cases) {
    auto r = gw->post("/_core/mode", c.body);
    ASSERT_EQ(r.status, 200u) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body, R"({"cloud_origin":")" + c.origin + R"(","cloud_region":")" + c.region + R"(","mode":")" +
                          c.mode + R"(","ok":true})")
        << c.body;
  }
}

TEST(Gateway, ShutdownAndDrop) {
  auto config = hm::test::test_config();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto started = hm::start_gateway_blocking(io.get_executor(), config);
  ASSERT_TRUE(started);
  auto port = started->addr().port();
  EXPECT_EQ(http_request(port, "GET", "/_core/health").status, 200u);
  {
    // Dropping the handle stops the gateway in the background.
    auto dropped = std::move(*started);
  }
  for (int i = 0; i < 100 && http_request(port, "GET", "/_core/health").status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(http_request(port, "GET", "/_core/health").status, 0u);

  auto second = hm::start_gateway_blocking(io.get_executor(), hm::test::test_config());
  ASSERT_TRUE(second);
  auto port2 = second->addr().port();
  auto shared = std::make_shared<hm::GatewayHandle>(std::move(*second));
  boost::asio::co_spawn(
      io, [shared]() -> boost::asio::awaitable<void> { co_await shared->shutdown(); }, boost::asio::use_future)
      .get();
  EXPECT_EQ(http_request(port2, "GET", "/_core/health").status, 0u);
  // A second shutdown of the ended gateway returns at once.
  boost::asio::co_spawn(
      io, [shared]() -> boost::asio::awaitable<void> { co_await shared->shutdown(); }, boost::asio::use_future)
      .get();
  work.reset();
  t.join();
}

}  // namespace
