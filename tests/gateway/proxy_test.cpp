// The HTTP proxy through a real gateway to a fake upstream on loopback.
#include "core/gateway/proxy.hpp"
#include "core/base/text.hpp"
#include "core/http/http_parser.hpp"
#include "support/proxied_gateway.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using hm::test::FakeHttpServer;
using hm::test::FakeResponse;
using hm::test::http_request;
using hm::test::RawConnection;
using hm::test::TestGateway;

// Both upstreams point at one fake server, their base URLs with slashes the proxy strips;
// tests that need them apart use two.
struct Proxied : hm::test::ProxiedGateway {
  Proxied() : ProxiedGateway("/", "//") {}
};

// What a streaming reader saw of an answer: the body is checked as it comes, never kept.
struct StreamedAnswer {
  unsigned status = 0;
  std::uint64_t size = 0;
  bool matches_generated = true;  // every byte equals generated_byte(i)
  bool complete = false;          // the message ended as its framing says
};

// A client that keeps its receive buffer small and starts reading late.
struct SlowReader {
  int receive_buffer = 0;  // 0: the system's
  std::chrono::milliseconds first_read_after{0};
};

// Sends `raw` as the whole request and reads the answer piece by piece.
StreamedAnswer send_raw_streamed(std::uint16_t port, const std::string& raw, SlowReader slow = {}) {
  StreamedAnswer out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  beast::error_code ec;
  if (slow.receive_buffer > 0) {
    stream.socket().open(tcp::v4(), ec);
    stream.socket().set_option(asio::socket_base::receive_buffer_size(slow.receive_buffer), ec);
  }
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  asio::write(stream, asio::buffer(raw), ec);
  if (ec) return out;
  std::this_thread::sleep_for(slow.first_read_after);
  beast::flat_buffer buffer;
  buffer.reserve(256 * 1024);  // Beast reads at most the spare capacity
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  bhttp::read_header(stream, buffer, parser, ec);
  if (ec) return out;
  out.status = parser.get().result_int();
  std::vector<char> piece(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return out;
    const std::size_t got = piece.size() - parser.get().body().size;
    if (!hm::test::is_generated(out.size, std::string_view(piece.data(), got))) out.matches_generated = false;
    out.size += got;
  }
  out.complete = true;
  return out;
}

// An answer read with its header lines in order, duplicates in place.
struct RawAnswer {
  unsigned status = 0;  // 0: no complete answer
  hm::http::Headers headers;
  std::string body;
};

RawAnswer read_answer(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  RawAnswer out;
  hm::http::OrderedParser<false> parser;
  parser.body_limit(boost::none);
  beast::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return out;
  out.status = parser.status;
  out.headers = std::move(parser.headers);
  out.body = parser.take_body();
  return out;
}

// Sends `raw` as the whole request on a fresh connection and reads one answer.
RawAnswer send_raw(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  asio::write(stream, asio::buffer(raw), ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  return read_answer(stream, buffer);
}

std::string get_request(std::uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

std::vector<std::string> values_of(const hm::http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (hm::text::ascii_iequals(n, name)) out.push_back(v);
  return out;
}

TEST(Proxy, TargetAndMethodCarriedUnchanged) {
  Proxied p;
  struct Case {
    std::string method, target, upstream_target;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/items?b=2&a=1", "/api/items?b=2&a=1"},
      {"GET", "/api/a%2Fb/../c?x=%20", "/api/a%2Fb/../c?x=%20"},
      {"DELETE", "/v1/things/7", "/v1/things/7"},
      {"PURGE", "/api/cache", "/api/cache"},
      {"GET", "/page/deep?q", "/page/deep?q"},
      {"PATCH", "/healthz", "/healthz"},
  };
  for (const auto& c : cases) {
    p.upstream.clear_requests();
    auto res = http_request(p.port(), c.method, c.target);
    EXPECT_EQ(res.status, 404u) << c.target;  // the fake's "no scripted answer", passed through
    auto seen = p.upstream.requests();
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.upstream_target);
  }
}

TEST(Proxy, TargetsAStrictParserRefusesArriveByteForByte) {
  Proxied p;
  // What browsers send every day: each must reach the upstream exactly as sent, to either
  // upstream, whatever a URI parser would make of it.
  const std::vector<std::string> targets = {
      "/api/items?ids[]=1&ids[]=2", "/api/search?filter={\"a\":1}", "/api/q?a=b|c",
      "/api/x?caret=^&tick=`",      "/api/100%?p=%zz&q=%4",         "/api/\xE4\xB8\xAD?name=\xE4\xB8\xAD",
      "/v1/a\\b/<c>?x=\"y\"",       "/page?ids[]=1&f={}",           "/page/[id]",
  };
  for (const auto& target : targets) {
    p.upstream.clear_requests();
    auto res = http_request(p.port(), "GET", target);
    EXPECT_EQ(res.status, 404u) << target;  // the fake's own answer, not a 502
    auto seen = p.upstream.requests();
    ASSERT_EQ(seen.size(), 1u) << target;
    EXPECT_EQ(seen[0].target, target);
  }
  // An absolute-form target is reduced to its path and query, bytes kept.
  p.upstream.clear_requests();
  auto a = send_raw(p.port(), "GET http://127.0.0.1/api/abs?ids[]=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(a.status, 404u);
  ASSERT_EQ(p.upstream.request_count(), 1u);
  EXPECT_EQ(p.upstream.requests()[0].target, "/api/abs?ids[]=1");
}

TEST(Proxy, AnHttp10ClientGetsAnAnswerWithoutALengthUntilClose) {
  Proxied p;
  p.upstream.on("/api/open-ended", {.body = "streamed until close", .until_close = true});
  p.upstream.on("/api/chunked", {.body = "sent in chunks", .chunked = true, .piece_size = 3});
  p.upstream.on("/api/sized", {.body = "sized"});
  struct Case {
    std::string target, version, body;
    bool chunked;  // the gateway sends it on chunked
  };
  const std::vector<Case> cases = {
      {"/api/open-ended", "HTTP/1.0", "streamed until close", false},
      {"/api/chunked", "HTTP/1.0", "sent in chunks", false},
      {"/api/chunked", "HTTP/1.1", "sent in chunks", true},
      {"/api/sized", "HTTP/1.0", "sized", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.target);
    auto a =
        send_raw(p.port(), "GET " + c.target + " " + c.version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(values_of(a.headers, "transfer-encoding").size(), c.chunked ? 1u : 0u);
  }
}

// A body ends its answer on a kept-alive connection however it came, so the client can
// read the next answer: a chunked one that came whole with its head (sent on with its
// last chunk in the same write) or empty, a body until close, a sized one.
TEST(Proxy, EmptyAndWholeBodiesEndTheirAnswers) {
  Proxied p;
  // In one write, as servers send them: the body's end is at hand with the head.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  p.upstream.on("/api/empty-chunked", {.raw = chunked_head + "0\r\n\r\n"});
  p.upstream.on("/api/whole-chunked", {.raw = chunked_head + "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"});
  p.upstream.on("/api/empty-chunked-apart", {.chunked = true});
  p.upstream.on("/api/empty-until-close", {.until_close = true});
  p.upstream.on("/api/empty-sized", {});
  p.upstream.on("/api/next", {.body = "next"});
  struct Case {
    std::string target, body;
  };
  const std::vector<Case> cases = {{"/api/empty-chunked", ""},       {"/api/whole-chunked", "hello!"},
                                   {"/api/empty-chunked-apart", ""}, {"/api/empty-until-close", ""},
                                   {"/api/empty-sized", ""},         {"/api/next", "next"}};
  hm::test::RawConnection conn(p.port(), std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(conn.send(hm::test::raw_request("GET", c.target, {{"Host", "127.0.0.1"}})));
    const auto a = conn.read_answer();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Proxy, RequestHeadersInOrderWithoutHopByHop) {
  Proxied p;
  struct Case {
    std::string name;
    std::string request_line;
    hm::http::Headers sent;
    std::string body;
    hm::http::Headers expected;  // after the Host line the outbound client writes first
  };
  const std::vector<Case> cases = {
      {"repeats interleaved with others",
       "GET /api/h HTTP/1.1",
       {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"Cookie", "x=1"}, {"a", "4"}, {"Cookie", "y=2"}, {"Connection", "close"}},
       "",
       {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"Cookie", "x=1"}, {"a", "4"}, {"Cookie", "y=2"}}},
      {"hop-by-hop names in any letter case",
       "GET /api/h HTTP/1.1",
       {{"X-Dup", "one"},
        {"host", "127.0.0.1:9"},
        {"Connection", "keep-alive, X-First"},
        {"KEEP-ALIVE", "timeout=5"},
        {"Authorization", "Bearer t"},
        {"Te", "trailers"},
        {"Trailers", "x"},
        {"X-Dup", "two"},
        {"Upgrade", "h2c"},
        {"Proxy-Authorization", "Basic eA=="},
        {"proxy-authenticate", "Basic"},
        {"Origin", "http://127.0.0.1:9"},
        {"CONNECTION", "close"},
        {"X-Dup", "three"}},
       "",
       {{"X-Dup", "one"},
        {"Authorization", "Bearer t"},
        {"X-Dup", "two"},
        {"Origin", "http://127.0.0.1:9"},
        {"X-Dup", "three"}}},
      {"a chunked body goes with its length, after the forwarded lines",
       "POST /v1/upload?x=1 HTTP/1.1",
       {{"X-B", "1"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Type", "text/plain"},
        {"X-B", "2"},
        {"Connection", "close"}},
       "3\r\nabc\r\n0\r\n\r\n",
       {{"X-B", "1"}, {"Content-Type", "text/plain"}, {"X-B", "2"}, {"Content-Length", "3"}}},
  };
  for (const auto& c : cases) {
    p.upstream.clear_requests();
    std::string raw = c.request_line + "\r\n";
    for (const auto& [name, value] : c.sent) raw += name + ": " + value + "\r\n";
    raw += "\r\n" + c.body;
    auto a = send_raw(p.port(), raw);
    EXPECT_EQ(a.status, 404u) << c.name;
    auto seen = p.upstream.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    hm::http::Headers expected = {{"Host", "127.0.0.1:" + std::to_string(p.upstream.port())}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(seen[0].headers, expected) << c.name;
  }
}

TEST(Proxy, AnswerHeadersInOrderWithDuplicates) {
  Proxied p;
  const hm::http::Headers cookies = {
      {"Set-Cookie", "a=1; Path=/"},
      {"X-A", "1"},
      {"Keep-Alive", "timeout=1"},
      {"Set-Cookie", "b=2"},
      {"Content-Type", "text/plain"},
      {"Upgrade", "nothing"},
      {"x-a", "2"},
      {"Set-Cookie", "c=3"},
  };
  p.upstream.on("/api/cookies", {.headers = cookies, .body = "hello"});
  p.upstream.on("/api/chunked", {.headers = cookies, .body = "streamed body", .chunked = true, .piece_size = 4});
  p.upstream.on("/api/cors", {.headers = {{"Vary", "accept-encoding"},
                                          {"Access-Control-Allow-Origin", "http://elsewhere"},
                                          {"Set-Cookie", "a=1"},
                                          {"Set-Cookie", "b=2"}},
                              .body = "x"});
  using Line = std::pair<std::string, std::string>;
  const Line vary = {"Vary", "origin, access-control-request-method, access-control-request-headers"};
  const hm::http::Headers kept = {
      {"Set-Cookie", "a=1; Path=/"},  {"X-A", "1"}, {"Set-Cookie", "b=2"},
      {"Content-Type", "text/plain"}, {"x-a", "2"}, {"Set-Cookie", "c=3"},
  };
  struct Case {
    std::string target;
    hm::http::Headers request_headers;
    hm::http::Headers expected;
    std::string body;
  };
  auto with = [](hm::http::Headers lines, std::initializer_list<Line> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::vector<Case> cases = {
      // The fake upstream puts its Content-Length after the scripted lines; the CORS
      // filter's Vary comes last.
      {"/api/cookies", {}, with(kept, {{"Content-Length", "5"}, vary}), "hello"},
      // An upstream body without a length is sent on chunked.
      {"/api/chunked", {}, with(kept, {vary, {"Transfer-Encoding", "chunked"}}), "streamed body"},
      // An admitted origin replaces the upstream's own Access-Control-Allow-Origin; the
      // upstream's Vary stays beside the filter's.
      {"/api/cors",
       {{"Origin", "http://127.0.0.1:5173"}},
       {{"Vary", "accept-encoding"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"},
        {"Content-Length", "1"},
        {"Access-Control-Allow-Origin", "http://127.0.0.1:5173"},
        vary},
       "x"},
  };
  // All on one kept-alive connection, so the framing of each answer is checked too.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port()));
  beast::flat_buffer buffer;
  for (const auto& c : cases) {
    std::string raw = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : c.request_headers) raw += name + ": " + value + "\r\n";
    raw += "\r\n";
    asio::write(stream, asio::buffer(raw));
    auto a = read_answer(stream, buffer);
    EXPECT_EQ(a.status, 200u) << c.target;
    EXPECT_EQ(a.headers, c.expected) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST(Proxy, RequestBodies) {
  Proxied p;
  // No body: nothing attached.
  http_request(p.port(), "GET", "/api/nobody");
  // A chunked body goes upstream whole, with its length.
  const std::string chunked =
      "POST /api/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto a = send_raw_streamed(p.port(), chunked);
  EXPECT_EQ(a.status, 404u);
  auto seen = p.upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  auto len0 = values_of(seen[0].headers, "content-length");
  EXPECT_TRUE(len0.empty() || len0 == std::vector<std::string>{"0"});
  EXPECT_TRUE(values_of(seen[0].headers, "transfer-encoding").empty());
  EXPECT_EQ(seen[1].body, "hello world");
  EXPECT_EQ(values_of(seen[1].headers, "content-length"), (std::vector<std::string>{"11"}));
  EXPECT_TRUE(values_of(seen[1].headers, "transfer-encoding").empty());
}

// A body of known length is read straight into place, read by read: each read must keep
// only what came, and never run into the next request sent right behind the body.
TEST(Proxy, ASizedRequestBodyInPiecesKeepsItsBytesAndTheNextRequest) {
  Proxied p;
  struct Case {
    std::size_t size;
    std::size_t piece;
    std::size_t pause_every;  // pieces between pauses, so they come as reads of their own
  };
  const std::vector<Case> cases = {{3000, 7, 40}, {300'000, 65'537, 1}, {200'000, 200'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    p.upstream.clear_requests();
    const std::string body = hm::test::generated_body(c.size);
    const std::string post = hm::test::raw_request("POST", "/api/sized",
                                                   {{"Host", "127.0.0.1"}, {"Content-Length", std::to_string(c.size)}});
    const std::string next = hm::test::raw_request("GET", "/api/next", {{"Host", "127.0.0.1"}});
    RawConnection conn(p.port());
    ASSERT_TRUE(conn.send(post));
    for (std::size_t at = 0, n = 0; at < body.size(); at += c.piece, ++n) {
      if (n > 0 && n % c.pause_every == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string piece = body.substr(at, c.piece);
      if (at + c.piece >= body.size()) piece += next;  // the last piece and the next request in one send
      ASSERT_TRUE(conn.send(piece));
    }
    EXPECT_EQ(conn.read_answer().status, 404u);
    EXPECT_EQ(conn.read_answer().status, 404u);
    const auto seen = p.upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body.size(), c.size);
    EXPECT_TRUE(seen[0].body == body);
    EXPECT_EQ(seen[1].target, "/api/next");
    EXPECT_EQ(seen[1].body, "");
  }
}

// Between requests a kept connection waits on what the proxy's watch left: the next
// request, sent after a pause, is read from it, and the gateway's shutdown ends it.
TEST(Proxy, AKeptConnectionIdleAfterAProxiedAnswerGoesOnAndEndsWithTheGateway) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  p.upstream.on("/api/x", {.body = "x"});
  RawConnection conn(p.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.send(hm::test::raw_request("GET", "/api/x", {{"Host", "127.0.0.1"}})));
    const auto answer = conn.read_answer();
    EXPECT_EQ(answer.status, 200u) << i;
    EXPECT_EQ(answer.body, "x") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(p.gateway->shutdown_gateway(std::chrono::seconds(10)));
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST(Proxy, AnswerPassedThroughUnchanged) {
  Proxied p;
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcbH\xcd\xc9\xc9\x07\x00\x86\xa6\x10"
      "6\x05\x00\x00\x00",
      25);
  p.upstream.on("/api/redirect", {.status = 302, .headers = {{"Location", "/elsewhere?x=1"}}});
  p.upstream.on("/api/gz", {.status = 200,
                            .headers = {{"Content-Encoding", "gzip"},
                                        {"Content-Type", "text/plain"},
                                        {"X-Dup", "1"},
                                        {"X-Dup", "2"},
                                        {"Keep-Alive", "timeout=1"},
                                        {"Upgrade", "nothing"},
                                        {"Proxy-Authenticate", "Basic"}},
                            .body = gz});
  p.upstream.on("/api/teapot", {.status = 418, .body = "short and stout"});

  auto r = http_request(p.port(), "GET", "/api/redirect");
  EXPECT_EQ(r.status, 302u);
  ASSERT_NE(r.header("location"), nullptr);
  EXPECT_EQ(*r.header("location"), "/elsewhere?x=1");
  EXPECT_EQ(p.upstream.request_count(), 1u);  // not followed

  auto g = http_request(p.port(), "GET", "/api/gz", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, gz);
  ASSERT_NE(g.header("content-encoding"), nullptr);
  EXPECT_EQ(*g.header("content-encoding"), "gzip");
  EXPECT_EQ(values_of(g.headers, "x-dup"), (std::vector<std::string>{"1", "2"}));
  for (const char* hop : {"keep-alive", "upgrade", "proxy-authenticate"})
    EXPECT_TRUE(values_of(g.headers, hop).empty()) << hop;

  auto t = http_request(p.port(), "GET", "/api/teapot");
  EXPECT_EQ(t.status, 418u);
  EXPECT_EQ(t.body, "short and stout");
}

TEST(Proxy, LargeAnswerStreamedByteExact) {
  Proxied p;
  constexpr std::uint64_t size = 100'000'000;
  p.upstream.on("/api/big", {.generated_length = size, .piece_size = 1024 * 1024});
  for (const char* target : {"/api/big"}) {
    auto a = send_raw_streamed(p.port(), get_request(p.port(), target));
    EXPECT_EQ(a.status, 200u) << target;
    EXPECT_TRUE(a.complete) << target;
    EXPECT_EQ(a.size, size) << target;
    EXPECT_TRUE(a.matches_generated) << target;
  }
}

// An answer whose first piece came with its head (the upstream sends it in one write) goes
// out whole to a client that starts reading late through a small receive buffer, its
// length given or chunked.
TEST(Proxy, AnAnswerToAClientReadingLateArrivesWhole) {
  Proxied p;
  constexpr std::size_t size = 60'000;
  std::string body(size, '\0');
  hm::test::generated_bytes(0, body);
  p.upstream.on("/api/sized", {.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", size, body)});
  p.upstream.on(
      "/api/chunked",
      {.raw = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", size, body)});
  for (const char* target : {"/api/sized", "/api/chunked"}) {
    auto a = send_raw_streamed(p.port(), get_request(p.port(), target),
                               {.receive_buffer = 4096, .first_read_after = std::chrono::milliseconds(300)});
    EXPECT_EQ(a.status, 200u) << target;
    EXPECT_TRUE(a.complete) << target;
    EXPECT_EQ(a.size, size) << target;
    EXPECT_TRUE(a.matches_generated) << target;
  }
}

TEST(Proxy, UpstreamBreakingOffNeverLooksComplete) {
  Proxied p;
  p.upstream.on("/api/cut-length", {.body = "abc", .declared_length = 1000});
  p.upstream.on("/api/cut-chunked", {.chunked = true, .generated_length = 500'000, .cut_after = 200'000});
  p.upstream.on("/api/cut-big", {.generated_length = 5'000'000, .cut_after = 3'000'000});
  for (const char* target : {"/api/cut-length", "/api/cut-chunked", "/api/cut-big"}) {
    auto a = send_raw_streamed(p.port(), get_request(p.port(), target));
    EXPECT_EQ(a.status, 200u) << target;  // the status was already on its way
    EXPECT_FALSE(a.complete) << target;
    EXPECT_TRUE(a.matches_generated || std::string(target) == "/api/cut-length") << target;
  }
}

TEST(Proxy, ErrorAnswers) {
  Proxied p;
  // Refused at once: port 1 never listens here.
  auto config = hm::test::test_config();
  auto refused = TestGateway::start(config);
  auto r = http_request(refused->port(), "GET", "/api/x");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", "UPSTREAM_UNAVAILABLE"}}));
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");

  // Over the proxied body limit: refused from the declared length, before reading it.
  const std::string too_big =
      "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(hm::proxy_body_limit + 1) +
      "\r\n\r\n";
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port()));
  asio::write(stream, asio::buffer(too_big));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(stream, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(nlohmann::json::parse(res.body()), nlohmann::json({{"error", "REQUEST_BODY_TOO_LARGE"}}));
  EXPECT_EQ(p.upstream.request_count(), 0u);

  // A body that ends before its declared length is unreadable.
  asio::io_context io2;
  beast::tcp_stream s2(io2);
  s2.expires_after(std::chrono::seconds(20));
  s2.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port()));
  asio::write(
      s2, asio::buffer(std::string("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc")));
  s2.socket().shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer b2;
  bhttp::response<bhttp::string_body> r2;
  bhttp::read(s2, b2, r2, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r2.result_int(), 502u);
  EXPECT_EQ(nlohmann::json::parse(r2.body()), nlohmann::json({{"error", "REQUEST_BODY_UNREADABLE"}}));
}

TEST(Proxy, UpstreamChosenByPath) {
  FakeHttpServer api, web;
  auto config = hm::test::test_config();
  config.api_upstream = api.url();
  config.web_upstream = web.url();
  auto gw = TestGateway::start(config);
  struct Case {
    std::string target;
    bool to_api;
  };
  const std::vector<Case> cases = {
      {"/api/x", true},
      {"/v1", true},
      {"/socket.io/?EIO=4", true},
      {"/api/copilotkit", false},
      {"/api/copilotkit/run", false},
      {"/", false},
      {"/settings", false},
  };
  for (const auto& c : cases) {
    api.clear_requests();
    web.clear_requests();
    http_request(gw->port(), "GET", c.target);
    EXPECT_EQ(api.request_count(), c.to_api ? 1u : 0u) << c.target;
    EXPECT_EQ(web.request_count(), c.to_api ? 0u : 1u) << c.target;
  }
}

}  // namespace
