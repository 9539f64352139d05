// The WebSocket bridge through a real gateway on 127.0.0.1, with fake upstreams.
#include "core/gateway/ws_bridge.hpp"
#include "support/closed_port.hpp"
#include "support/fake_ws_server.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <thread>

namespace {

using hm::test::FakeWsServer;
using hm::test::TestGateway;
using hm::test::WsEvent;
using hm::test::WsTestClient;
using Kind = WsEvent::Kind;

// Starts from the shared test configuration and replaces just the two upstreams. With no `web` the
// gateway is left with the API upstream alone, the case in which even "/" goes there. The result
// can be null, so callers assert on it before using the port.
std::unique_ptr<TestGateway> gateway_to(const std::string& api, std::optional<std::string> web = std::nullopt) {
  auto config = hm::test::test_config();
  config.api_upstream = api;
  config.web_upstream = std::move(web);
  return TestGateway::start(config);
}

// The third field is the close code. It means nothing for a message and stays 0 here; the tests
// set it in close events.
WsEvent text(std::string s) { return {Kind::text, std::move(s), 0}; }
WsEvent binary(std::string s) { return {Kind::binary, std::move(s), 0}; }

// All 256 byte values, NUL included. The bytes from 128 on do not form valid UTF-8 in this order,
// so the string may travel only as a binary message, never as text. The counter is an int because
// an unsigned char could never reach 256 and the loop would not end.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Null means the header is absent, which the tests keep apart from a header that is present with
// an empty value.
const std::string* find(const hm::http::Headers& headers, std::string_view name) {
  return hm::http::find_header(headers, name);
}

// Events of an upstream connection with the pongs its own stack sent left out.
std::vector<WsEvent> without_pongs(std::vector<WsEvent> events) {
  // The list is taken by value, so the erasing works on a copy. Without the pongs, the counts and
  // indexes in the tests no longer depend on when an automatic pong happened to arrive.
  std::erase_if(events, [](const WsEvent& e) { return e.kind == Kind::pong; });
  return events;
}

// A masked client frame header: `first` holds FIN and the opcode; its zero key leaves
// the payload that follows as it is.
std::string masked_header(unsigned char first, std::uint64_t length) {
  // The values used below: 0x82 is a whole binary frame, 0x02 a binary frame with more to follow,
  // 0x80 the final continuation, 0x88 a close and 0x89 a ping.
  std::string h(1, static_cast<char>(first));
  // The length takes one of three forms, and the bit 0x80 beside it marks the frame as masked,
  // which a client's frames must be. A length of 2 gives the single byte 0x82; from 126 to 65535
  // the marker 126 and two bytes follow; above that, the marker 127 and eight bytes.
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(0x80 | 126));
    // The high byte goes first: 4096 is 0x1000, so i = 1 writes 0x10 and i = 0 writes 0x00.
    for (int i = 1; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  return h + std::string(4, '\0');
}

// The fake upstream echoes by default, so one message sent by the client tests both directions in
// a single trip.
TEST(WsBridge, RelaysMessagesPingsAndPongsBothWays) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  WsTestClient client;
  ASSERT_TRUE(client.connect(gw->port(), "/ws/chat?room=1&x=%2F")) << client.status;
  EXPECT_EQ(client.status, 101u);

  client.send(text("hello"));
  client.send(binary(all_bytes()));
  auto e1 = client.next_non_pong();
  EXPECT_EQ(e1.kind, Kind::text);
  EXPECT_EQ(e1.payload, "hello");
  auto e2 = client.next_non_pong();
  EXPECT_EQ(e2.kind, Kind::binary);
  EXPECT_EQ(e2.payload, all_bytes());

  // A ping from the client reaches the upstream; its pong comes back to the client.
  client.send({Kind::ping, "p-1", 0});
  // The text, the binary message and the ping make three events. Once they are in, the ping is
  // known to have crossed the bridge.
  ASSERT_TRUE(upstream.wait_for_events(3));
  bool pong_seen = false;
  // Pongs must be looked at here, so this uses next() and not next_non_pong(). Another event may
  // come before the wanted pong, hence up to three reads, ending at the first match.
  for (int i = 0; i < 3 && !pong_seen; ++i) {
    auto e = client.next();
    pong_seen = e.kind == Kind::pong && e.payload == "p-1";
  }
  EXPECT_TRUE(pong_seen);

  // A ping and a pong from the upstream reach the client as they are.
  upstream.send(0, {Kind::ping, "u-1", 0});
  auto p = client.next_non_pong();
  EXPECT_EQ(p.kind, Kind::ping);
  EXPECT_EQ(p.payload, "u-1");
  upstream.send(0, {Kind::pong, "u-2", 0});
  bool upstream_pong = false;
  // The payload alone identifies this pong: "u-2" is used nowhere else, so a late pong for "p-1"
  // cannot pass for it.
  for (int i = 0; i < 3 && !upstream_pong; ++i) upstream_pong = client.next().payload == "u-2";
  EXPECT_TRUE(upstream_pong);

  // The client's stack may have answered the ping "u-1" by now. With pongs left out, exactly the
  // three events the client sent on purpose remain, in their order.
  auto events = without_pongs(upstream.events(0));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::text);
  EXPECT_EQ(events[0].payload, "hello");
  EXPECT_EQ(events[1].kind, Kind::binary);
  EXPECT_EQ(events[1].payload, all_bytes());
  EXPECT_EQ(events[2].kind, Kind::ping);
  EXPECT_EQ(events[2].payload, "p-1");
  ASSERT_EQ(upstream.handshakes().size(), 1u);
  // The query and the escape %2F arrive as they were sent; decoding and encoding again on the way
  // would show here.
  EXPECT_EQ(upstream.handshakes()[0].target, "/ws/chat?room=1&x=%2F");
}

// A 123-byte reason, the most a close frame carries, ending in a two-byte character.
std::string longest_reason() {
  // A control frame carries at most 125 bytes and the close code takes two, which leaves 123: 121
  // letters and the two bytes of the last character. Cutting even one byte off would split that
  // character and leave invalid UTF-8.
  std::string reason(121, 'r');
  return reason.append("\xC3\xA9");
}

// Echo is off so that "last words" travels one way and does not come back among the events. One
// gateway and one upstream serve all cases, and each case opens one connection, so case i is
// connection i of the upstream.
TEST(WsBridge, ClosesCrossWithTheirCodesAndReasons) {
  FakeWsServer upstream({.echo = false});
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  struct Case {
    std::string name;
    bool client_closes;
    std::uint16_t code;  // 0: a bare close
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"client, normal", true, 1000, "bye"},
      {"client, own code, longest reason", true, 4001, longest_reason()},
      {"client, bare", true, 0, ""},
      {"upstream, refused login", false, 4500, "token expired"},
      {"upstream, code alone", false, 1001, ""},
      {"upstream, longest reason", false, 3000, longest_reason()},
      {"upstream, bare", false, 0, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/close"));
    // The client has its 101 before the bridge reaches the upstream. Without this wait,
    // upstream.send(i, ...) could name a connection that does not exist yet.
    ASSERT_TRUE(upstream.wait_for_connections(i + 1));
    // What the closing side sent before its close arrives before it.
    if (c.client_closes) {
      client.send(text("last words"));
      client.send({Kind::close, c.reason, c.code});
      // Two events are due, the text and then the close. Their order is checked too, since a close
      // overtaking the text would lose the last message.
      ASSERT_TRUE(upstream.wait_for_events(2, i));
      const auto events = without_pongs(upstream.events(i));
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].payload, "last words");
      EXPECT_EQ(events[1].kind, Kind::close);
      // A bare close is reported as code 0 with an empty payload, the same form in which the cases
      // describe it.
      EXPECT_EQ(events[1].close_code, c.code);
      EXPECT_EQ(events[1].payload, c.reason);
      // The client's own closing handshake completes and the connection ends.
      while (client.next().kind != Kind::ended) {
      }
      // An ended event does not say by itself why the reading stopped. The flag rules out that the
      // client merely ran out of time while the connection stayed open.
      EXPECT_FALSE(client.timed_out);
    } else {
      upstream.send(i, text("last words"));
      upstream.send(i, {Kind::close, c.reason, c.code});
      auto m = client.next_non_pong();
      EXPECT_EQ(m.payload, "last words");
      auto e = client.next_non_pong();
      EXPECT_EQ(e.kind, Kind::close) << to_string(e.kind);
      EXPECT_EQ(e.close_code, c.code);
      EXPECT_EQ(e.payload, c.reason);
      // After the close frame the connection has to end at once, with no further event in between.
      EXPECT_EQ(client.next().kind, Kind::ended);
      EXPECT_FALSE(client.timed_out);
    }
  }
}

// The WebSocket standard reserves these three codes for local reporting and forbids them in a
// close frame. The bridge must therefore neither accept one from the client nor repeat it to the
// upstream.
TEST(WsBridge, CloseCodesThatAreNeverSentBecomeBareCloses) {
  FakeWsServer upstream({.echo = false});
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  const std::vector<std::uint16_t> codes = {1005, 1006, 1015};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/close"));
    ASSERT_TRUE(upstream.wait_for_connections(i + 1));
    // A close code is sent high byte first: 1005 is 0x03ED, so the two bytes are 0x03 and 0xED.
    const char code[] = {static_cast<char>(codes[i] >> 8), static_cast<char>(codes[i] & 0xFF)};
    // The frame is built by hand and sent raw, so that the forbidden code really goes out on the
    // wire. Its payload is the two code bytes without a reason.
    client.send_raw(masked_header(0x88, 2) + std::string(code, 2));
    // The client is told its close frame broke the protocol; the upstream gets a bare close.
    auto e = client.next_non_pong();
    EXPECT_EQ(e.kind, Kind::close) << to_string(e.kind);
    EXPECT_EQ(e.close_code, 1002);
    ASSERT_TRUE(upstream.wait_for_events(1, i));
    const auto events = without_pongs(upstream.events(i));
    // The bare close is all the upstream hears: neither the client's code nor the 1002 given to
    // the client crosses over.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::close);
    EXPECT_EQ(events[0].close_code, 0);
    EXPECT_EQ(events[0].payload, "");
  }
}

// The four values are the offered protocols, the cookie, the authorization and the origin. The
// client's other headers stay behind, while Host and the WebSocket version belong to the bridge's
// own connection to the upstream.
TEST(WsBridge, HandshakePassesOnOnlyTheFourValues) {
  // The upstream picks "chat", which is also the client's first offer. Any other choice would end
  // the bridge with 1011.
  FakeWsServer upstream({.subprotocol = "chat"});
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  WsTestClient client;
  ASSERT_TRUE(client.connect(gw->port(), "/ws/x",
                             {{"Sec-WebSocket-Protocol", " chat , superchat"},
                              {"Cookie", "session=abc"},
                              {"Authorization", "Bearer t0k"},
                              {"Origin", "http://localhost:3000"},
                              {"X-Extra", "not forwarded"},
                              {"User-Agent", "test-browser"}}));
  ASSERT_TRUE(upstream.wait_for_connections(1));  // the 101 comes before the upstream is contacted
  ASSERT_NE(find(client.response_headers, "sec-websocket-protocol"), nullptr);
  // The client is given the first protocol of its list with the white space around it removed: "
  // chat , superchat" gives "chat".
  EXPECT_EQ(*find(client.response_headers, "sec-websocket-protocol"), "chat");

  const auto handshakes = upstream.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& h = handshakes[0].headers;
  // A value here must match exactly; nullopt requires that the header be absent. The inner " , "
  // of the protocol list has to arrive unchanged, and Host must name the upstream's address
  // instead of the gateway's.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"sec-websocket-protocol", "chat , superchat"},  // HTTP drops the leading space
      {"cookie", "session=abc"},
      {"authorization", "Bearer t0k"},
      {"origin", "http://localhost:3000"},
      {"x-extra", std::nullopt},
      {"user-agent", std::nullopt},
      {"host", "127.0.0.1:" + std::to_string(upstream.port())},
      {"sec-websocket-version", "13"},
  };
  for (const auto& [name, value] : expected) {
    const std::string* got = find(h, name);
    if (value) {
      ASSERT_NE(got, nullptr) << name;
      EXPECT_EQ(*got, *value) << name;
    } else {
      EXPECT_EQ(got, nullptr) << name;
    }
  }
}

// The target has to pass from the request line to the upstream handshake as a plain string. A step
// that parses, normalizes or escapes it would refuse or change one of these.
TEST(WsBridge, TargetsReachTheUpstreamByteForByte) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  // Bytes a strict URI parser refuses, as browsers send them every day.
  const std::vector<std::string> targets = {
      "/ws/feed?ids[]=1&ids[]=2", "/ws/feed?filter={\"a\":1}",          "/ws/feed?a=b|c&d=^e`",
      "/ws/100%?p=%zz&q=%4",      "/ws/\xE4\xB8\xAD?name=\xE4\xB8\xAD", "/ws/a\\b/<c>?x=y",
  };
  // Each target gets a connection of its own, in order, so handshake i belongs to targets[i].
  for (std::size_t i = 0; i < targets.size(); ++i) {
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), targets[i])) << targets[i];
    client.send(text("ping"));
    // The echo shows that the bridge works to its far end. The 101 alone would not, as it is sent
    // before the upstream is contacted.
    EXPECT_EQ(client.next_non_pong().payload, "ping") << targets[i];
    ASSERT_TRUE(upstream.wait_for_connections(i + 1));
    EXPECT_EQ(upstream.handshakes().at(i).target, targets[i]);
  }
}

// The upgrade answer is built by the gateway itself, so it must carry the same CORS headers as
// other answers. Vary is expected in all three cases, the allowing header for the local origin
// alone.
TEST(WsBridge, The101PassesTheCorsFilterAndNamesNoLibrary) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  struct Case {
    std::string origin;
    bool echoed;
  };
  // The bridge leaves the origin to the upstream: a foreign one is upgraded too.
  for (const Case& c : {Case{"http://localhost:3000", true}, Case{"https://evil.example", false}, Case{"", false}}) {
    SCOPED_TRACE(c.origin);
    WsTestClient client;
    hm::http::Headers headers;
    // An empty origin in the table means that no Origin header is sent at all, as opposed to an
    // empty one.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x", headers));
    EXPECT_EQ(client.status, 101u);
    // Vary is due even when no origin came or the origin was not allowed: a cache must learn that
    // the answer depends on these request headers in either case.
    ASSERT_NE(find(client.response_headers, "vary"), nullptr);
    EXPECT_EQ(*find(client.response_headers, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
    const std::string* allowed = find(client.response_headers, "access-control-allow-origin");
    if (c.echoed) {
      ASSERT_NE(allowed, nullptr);
      EXPECT_EQ(*allowed, c.origin);
    } else {
      EXPECT_EQ(allowed, nullptr);
    }
    // Nothing in the answer may name the software that wrote it, so the header has to be missing
    // and not just empty.
    EXPECT_EQ(find(client.response_headers, "server"), nullptr);
    client.send(text("x"));
    EXPECT_EQ(client.next_non_pong().payload, "x");
  }
}

// Unlike a foreign origin, a foreign Host gets no 101. The client receives a plain HTTP answer
// with a JSON body.
TEST(WsBridge, AForeignHostIsRefusedBeforeTheUpgrade) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  WsTestClient client;
  // The port is the gateway's real one, so the host name alone is what causes the refusal.
  EXPECT_FALSE(client.connect(gw->port(), "/ws/x", {{"Host", "rebound.example:" + std::to_string(gw->port())}}));
  EXPECT_EQ(client.status, 403u);
  EXPECT_EQ(client.body, R"({"error":"HOST_NOT_ALLOWED"})");
  // The refusal comes before the bridge is started, so the upstream must not have seen even a
  // connection.
  EXPECT_EQ(upstream.connections(), 0u);
}

TEST(WsBridge, ValuesOutsideVisibleAsciiStayBehind) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  WsTestClient client;
  ASSERT_TRUE(
      client.connect(gw->port(), "/ws/x", {{"Cookie", "name=caf\xc3\xa9"}, {"Origin", "http://localhost:3000"}}));
  ASSERT_TRUE(upstream.wait_for_connections(1));
  const auto handshakes = upstream.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& h = handshakes[0].headers;
  // The cookie ends in the bytes C3 A9, outside visible ASCII. It is left out as a whole, neither
  // cut nor escaped, and the handshake goes on: the origin beside it still arrives.
  EXPECT_EQ(find(h, "cookie"), nullptr);
  ASSERT_NE(find(h, "origin"), nullptr);
  // No protocol offered: the 101 confirms none.
  EXPECT_EQ(find(client.response_headers, "sec-websocket-protocol"), nullptr);
}

// The client already has its 101 when the upstream is tried, so an HTTP status can no longer
// report a failure. It reaches the client as close code 1011, with the cause in the reason.
TEST(WsBridge, UpstreamFailuresCloseTheClientWith1011) {
  FakeWsServer refusing({.refuse_status = 403});
  FakeWsServer other_protocol({.subprotocol = "other"});
  FakeWsServer any_protocol({.subprotocol = "chat"});
  FakeWsServer second_choice({.subprotocol = "chat.v1"});
  FakeWsServer no_protocol;
  const hm::test::ClosedPort closed_port;
  const std::string closed = closed_port.url();
  struct Case {
    std::string upstream;
    hm::http::Headers headers;
    // Only the beginning is compared, which leaves the details after it free to vary. Where the
    // whole wording matters, the case gives it in full.
    std::string reason_prefix;
  };
  // A protocol the client was not given counts as a failure in three forms: the upstream picks one
  // that was never offered, picks one though the client offered none, or picks none though the
  // client was given one.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + std::to_string(refusing.port()), {}, "upstream ws unavailable: "},
      {closed, {}, "upstream ws unavailable: "},
      {refusing.http_url(), {}, "upstream ws unavailable: "},
      {other_protocol.http_url(), {{"Sec-WebSocket-Protocol", "chat"}}, "upstream ws unavailable: subprotocol"},
      {any_protocol.http_url(), {}, "upstream ws unavailable: subprotocol"},
      // The client was given the first protocol it offered: the upstream must pick that one.
      {second_choice.http_url(),
       {{"Sec-WebSocket-Protocol", "chat.v2, chat.v1"}},
       "upstream ws unavailable: subprotocol not agreed: the client was given chat.v2, the upstream chose chat.v1"},
      {no_protocol.http_url(),
       {{"Sec-WebSocket-Protocol", "chat.v2, chat.v1"}},
       "upstream ws unavailable: subprotocol not agreed: the client was given chat.v2, the upstream chose none"},
      {"not a url", {}, "invalid upstream ws url: "},
      {"http://", {}, "invalid upstream ws url: "},
  };
  for (const auto& c : cases) {
    // The upstream is fixed when a gateway starts, so each case needs its own. Starting must
    // succeed even for "not a url": a bad address shows when a client connects, not at startup.
    auto gw = gateway_to(c.upstream);
    ASSERT_TRUE(gw);
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x", c.headers)) << c.upstream;
    EXPECT_EQ(client.status, 101u) << c.upstream;
    // next() is used on purpose: the close has to be the very first event, with not even a pong
    // before it.
    auto e = client.next();
    EXPECT_EQ(e.kind, Kind::close) << c.upstream << " got " << to_string(e.kind);
    EXPECT_EQ(e.close_code, 1011) << c.upstream;
    EXPECT_TRUE(e.payload.starts_with(c.reason_prefix)) << c.upstream << ": " << e.payload;
    // A longer reason would not fit into a close frame, whatever error text ends up in it.
    EXPECT_LE(e.payload.size(), 123u);
  }
}

// The two upstreams are shared by all cases, while each case starts its own gateway. The paths of
// the first three cases go to the API even with a web upstream set; the others go to the web
// upstream, or to the API if there is none.
TEST(WsBridge, ChoosesTheUpstreamByPath) {
  FakeWsServer api, web;
  // value() throws if the test configuration has no such path, so the test depends on it being
  // set. The site directory is created next to that file.
  const auto site = hm::test::test_config().knowledge_db_path.value();
  const auto static_dir = std::filesystem::path(site).parent_path() / "site";
  std::filesystem::create_directories(static_dir);
  struct Case {
    bool with_web;
    std::string target;
    FakeWsServer* expected;
  };
  const std::vector<Case> cases = {
      {true, "/yjs/doc-1", &api},
      {true, "/socket.io/?EIO=4", &api},
      {true, "/whiteboards/w1/sync", &api},
      {true, "/", &web},
      {true, "/live", &web},
      {false, "/", &api},
  };
  for (const auto& c : cases) {
    auto config = hm::test::test_config();
    config.api_upstream = api.http_url();
    config.web_upstream = c.with_web ? std::optional(web.http_url()) : std::nullopt;
    // A static site is configured in every case, yet an upgrade of "/" must still go to an
    // upstream and not be answered from the files.
    config.static_web_dir = static_dir.string();
    auto gw = TestGateway::start(config);
    ASSERT_TRUE(gw);
    // The counts grow from case to case, so each case compares with the numbers taken just before
    // its own connection.
    const auto api_before = api.handshakes().size(), web_before = web.handshakes().size();
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), c.target)) << c.target;
    client.send(text("ping"));
    // This echo has to come before the counting: it proves that the upstream handshake is over.
    // Counting right after the 101 could still find the old numbers.
    EXPECT_EQ(client.next_non_pong().payload, "ping") << c.target;
    const bool to_api = api.handshakes().size() == api_before + 1;
    const bool to_web = web.handshakes().size() == web_before + 1;
    // Both upstreams are checked, so a connection opened to the wrong one as well as the right one
    // fails too.
    EXPECT_EQ(to_api, c.expected == &api) << c.target;
    EXPECT_EQ(to_web, c.expected == &web) << c.target;
  }
}

// The side that sent too much is told 1009, the other side 1011 naming the sender; then
// both connections end.
void expect_told_too_big(WsTestClient& client) {
  auto e = client.next_non_pong();
  EXPECT_EQ(e.kind, Kind::close) << to_string(e.kind);
  EXPECT_EQ(e.close_code, 1009);
  EXPECT_EQ(client.next().kind, Kind::ended);
  EXPECT_FALSE(client.timed_out);
}
// Expects one single event, so it suits only connections on which nothing else was relayed before.
// A failed ASSERT leaves this helper but not the test that called it.
void expect_told_other_sent_too_much(const FakeWsServer& upstream, std::size_t conn) {
  ASSERT_TRUE(upstream.wait_for_events(1, conn));
  const auto events = without_pongs(upstream.events(conn));
  ASSERT_EQ(events.size(), 1u) << to_string(events.back().kind);  // nothing of the message came through
  EXPECT_EQ(events[0].kind, Kind::close) << to_string(events[0].kind);
  EXPECT_EQ(events[0].close_code, 1011);
  EXPECT_EQ(events[0].payload, "client message too big");
}

TEST(WsBridge, FrameAndMessageLimits) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  // Both limits come from the bridge's own header, so the test follows when they change.
  const std::size_t frame_limit = hm::ws_frame_limit, message_limit = hm::ws_message_limit;
  // The index of the next connection at the shared upstream. Blocks that use an upstream of their
  // own leave it alone.
  std::size_t conn = 0;
  {  // a frame of exactly the frame limit passes both ways (the echo comes back as one frame)
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
    client.send(binary(std::string(frame_limit, 'f')));
    auto e = client.next_non_pong();
    EXPECT_EQ(e.kind, Kind::binary);
    EXPECT_EQ(e.payload.size(), frame_limit);
    ++conn;
  }
  {  // a client frame one byte over: refused from its header on
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
    // The header announces one byte more than allowed, but only 4096 bytes follow. A bridge that
    // waited for the rest of the payload before judging would never answer.
    client.send_raw(masked_header(0x82, frame_limit + 1) + std::string(4096, 'x'));
    expect_told_too_big(client);
    expect_told_other_sent_too_much(upstream, conn);
    ++conn;
  }
  {  // an upstream frame one byte over: the upstream is told 1009, the client 1011
    // Without echo, the first event this server records is the close sent by the bridge. It needs
    // a gateway of its own because the upstream is fixed at the start.
    FakeWsServer quiet({.echo = false});
    auto gw2 = gateway_to(quiet.http_url());
    ASSERT_TRUE(gw2);
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw2->port(), "/ws/x"));
    ASSERT_TRUE(quiet.wait_for_connections(1));
    quiet.send(0, binary(std::string(frame_limit + 1, 'u')));
    auto e = client.next_non_pong();
    EXPECT_EQ(e.kind, Kind::close) << to_string(e.kind);
    EXPECT_EQ(e.close_code, 1011);
    EXPECT_EQ(e.payload, "upstream message too big");
    EXPECT_EQ(client.next().kind, Kind::ended);
    EXPECT_FALSE(client.timed_out);
    ASSERT_TRUE(quiet.wait_for_events(1, 0));
    EXPECT_EQ(quiet.events(0).at(0).kind, Kind::close);
    EXPECT_EQ(quiet.events(0).at(0).close_code, 1009);
  }
  {  // a message of exactly the message limit, in 1 MiB frames, is relayed
    FakeWsServer quiet({.echo = false});
    auto gw2 = gateway_to(quiet.http_url());
    ASSERT_TRUE(gw2);
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw2->port(), "/ws/x"));
    // The frames have to be put together again: the upstream reports one binary message of the
    // full size.
    client.send_frames(std::string(message_limit, 'm'), 1024 * 1024);
    ASSERT_TRUE(quiet.wait_for_events(1, 0));
    EXPECT_EQ(quiet.events(0).at(0).kind, Kind::binary);
    EXPECT_EQ(quiet.events(0).at(0).payload.size(), message_limit);
  }
  {  // one byte more: refused at the header of the frame that carries it
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
    // The frames before the excess one are all allowed. The upstream must still see nothing of
    // them, so the bridge may not pass on any part of a message before the message is whole.
    client.send_frames(std::string(message_limit + 1, 'm'), 1024 * 1024);
    expect_told_too_big(client);
    // `conn` is 2 here: the blocks with the exact frame and the oversized frame took connections 0
    // and 1.
    expect_told_other_sent_too_much(upstream, conn);
  }
}

// The frame limit applies to each frame of a message, continuations included, and control
// frames between them change nothing.
TEST(WsBridge, TheFrameLimitHoldsForEveryFrameOfAMessage) {
  FakeWsServer upstream({.echo = false});
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  const std::size_t frame_limit = hm::ws_frame_limit;
  const std::string first = masked_header(0x02, 10) + std::string(10, 'a');  // binary, not final
  // A control frame may stand between the fragments of a message, but is never split itself, so it
  // has FIN set.
  const std::string ping = masked_header(0x89, 1) + "p";
  {  // a ping between the fragments, the last fragment exactly at the limit
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
    ASSERT_TRUE(upstream.wait_for_connections(1));
    // The message totals frame_limit + 10 bytes and still passes, which shows that the limit
    // counts single frames and not their sum.
    client.send_raw(first + ping + masked_header(0x80, frame_limit) + std::string(frame_limit, 'b'));
    ASSERT_TRUE(upstream.wait_for_events(2, 0));
    const auto events = without_pongs(upstream.events(0));
    ASSERT_EQ(events.size(), 2u);
    // The ping was sent after the first fragment but arrives first: it is relayed at once, while
    // the message waits for its last fragment.
    EXPECT_EQ(events[0].kind, Kind::ping);
    EXPECT_EQ(events[1].kind, Kind::binary);
    EXPECT_EQ(events[1].payload, std::string(10, 'a') + std::string(frame_limit, 'b'));
  }
  {  // a continuation one byte over the limit, after a ping
    WsTestClient client;
    ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
    ASSERT_TRUE(upstream.wait_for_connections(2));
    // As with a first frame, the announced length decides. The 4096 bytes that follow are far
    // fewer than the header promises.
    client.send_raw(first + ping + masked_header(0x80, frame_limit + 1) + std::string(4096, 'b'));
    expect_told_too_big(client);
    ASSERT_TRUE(upstream.wait_for_events(2, 1));
    const auto events = without_pongs(upstream.events(1));
    // The ping was relayed before the oversized continuation came, so it stays, while the ten
    // bytes of the first fragment must not appear.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::ping);
    EXPECT_EQ(events[1].kind, Kind::close);
    EXPECT_EQ(events[1].close_code, 1011);
    EXPECT_EQ(events[1].payload, "client message too big");
  }
}

TEST(WsBridge, OutlivesTheGatewaysShutdown) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  WsTestClient client;
  // The 101 can be here before the upstream connection is, so the shutdown below may fall while
  // the bridge is still connecting. It has to survive that as well.
  ASSERT_TRUE(client.connect(gw->port(), "/ws/x"));
  gw->shutdown_gateway();  // returns without waiting for the bridge
  client.send(text("still here"));
  EXPECT_EQ(client.next_non_pong().payload, "still here");
  // A status of 0 stands for no answer at all.
  EXPECT_EQ(hm::test::http_request(gw->port(), "GET", "/_core/health").status, 0u);  // no longer listening
}

// Bridges torn down from either side while messages are in flight, many times over:
// under the sanitizers this is where a message outliving its bridge would show.
TEST(WsBridge, TearDownWithMessagesInFlight) {
  FakeWsServer upstream;
  auto gw = gateway_to(upstream.http_url());
  ASSERT_TRUE(gw);
  constexpr int rounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The gateway is
    // captured by reference, which holds because the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      // Thread t takes the rounds t, t + 4, t + 8 and so on, ten of the 40. Since 0, 4 and 8 leave
      // 0, 1 and 2 when divided by 3, each thread goes through all three endings.
      for (int r = t; r < rounds; r += 4) {
        WsTestClient client(std::chrono::seconds(30));
        ASSERT_TRUE(client.connect(gw->port(), "/ws/load"));
        // The client reads none of the echoes, so messages can be under way in both directions
        // when the ending comes.
        for (int i = 0; i < 20; ++i) client.send(binary(std::string(10'000 + i, static_cast<char>('a' + r % 26))));
        client.send({Kind::ping, "p", 0});
        switch (r % 3) {
          case 0: client.send({Kind::close, "done", 1000}); break;
          case 1: client.send(WsEvent{}); break;  // drop the connection without a close
          case 2: break;                          // leave it to the destructor mid-echo
        }
      }
    });
  }
  // The join must come before the locals are destroyed: the threads use them, and destroying a
  // thread that is still joinable terminates the program.
  for (auto& t : threads) t.join();
  // The gateway still bridges afterwards.
  WsTestClient client;
  ASSERT_TRUE(client.connect(gw->port(), "/ws/after"));
  client.send(text("ok"));
  EXPECT_EQ(client.next_non_pong().payload, "ok");
}

}  // namespace
