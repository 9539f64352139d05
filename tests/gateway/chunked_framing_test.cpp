// Chunked framing through a real gateway: a size line or trailer section that never ends
// (or ends past its bound) is refused before it can fill memory, on a JSON route and on
// a proxied one; trailers never become headers and are never passed on.
#include "support/eventually.hpp"
#include "support/proxied_gateway.hpp"
#include "support/raw_connection.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using hm::test::FakeResponse;
using hm::test::raw_request;
using hm::test::RawConnection;
using Proxied = hm::test::ProxiedGateway;

std::string chunked_head(const std::string& target, const hm::http::Headers& more = {}) {
  hm::http::Headers headers = {
      {"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  headers.insert(headers.end(), more.begin(), more.end());
  return raw_request("POST", target, headers);
}

// Trailer lines of `n` bytes in all, each well under a line's bound.
std::string trailer_lines(std::size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  return out;
}

TEST(ChunkedFraming, SizeLinesAndTrailersPastTheirBoundsAreRefused) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  struct Case {
    std::string what;
    std::string framing;  // sent after the head, in one go
    std::string reason;   // the bound that was passed
  };
  const std::vector<Case> cases = {
      {"a size line that never ends", "1;" + std::string(256 * 1024, 'e'), "chunk size line too long"},
      {"a whole size line past the bound", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       "chunk size line too long"},
      {"a trailer section that never ends", "1\r\nx\r\n0\r\nX-T: " + std::string(256 * 1024, 't'),
       "trailer section too large"},
      {"a whole trailer section past the head limit", "1\r\nx\r\n0\r\n" + trailer_lines(100 * 1024) + "\r\n",
       "trailer section too large"},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/_core/mode", "/api/upload"}) {
      SCOPED_TRACE(c.what + " to " + target);
      RawConnection conn(p.port());
      ASSERT_TRUE(conn.send(chunked_head(target)));
      conn.send(c.framing);  // the gateway may have answered and stopped reading already
      const auto answer = conn.read_answer();
      EXPECT_EQ(answer.status, 400u);
      const std::string expected = target == "/_core/mode" ? "Failed to buffer the request body: " + c.reason
                                                           : R"({"error":"REQUEST_BODY_UNREADABLE"})";
      EXPECT_EQ(answer.body, expected);
      EXPECT_TRUE(conn.closed_by_peer());
    }
  }
  EXPECT_EQ(p.upstream.request_count(), 0u);
  // Framing within its bounds still goes through, the extensions and trailers dropped.
  RawConnection conn(p.port());
  ASSERT_TRUE(conn.send(chunked_head("/api/upload") + "5;name=" + std::string(3000, 'e') + "\r\nhello\r\n0\r\n" +
                        trailer_lines(30 * 1024) + "\r\n"));
  EXPECT_EQ(conn.read_answer().status, 404u);  // the fake's own answer
  ASSERT_EQ(p.upstream.request_count(), 1u);
  EXPECT_EQ(p.upstream.requests()[0].body, "hello");
}

TEST(ChunkedFraming, TrailersNeverBecomeHeadersAndAreNotPassedOn) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  // A request's trailers: neither they nor their announcement reach the upstream.
  RawConnection conn(p.port());
  ASSERT_TRUE(conn.send(chunked_head("/api/upload", {{"Trailer", "Authorization, X-Sum"}, {"X-Kept", "1"}}) +
                        "5\r\nhello\r\n0\r\nAuthorization: Bearer x\r\nX-Sum: 42\r\n\r\n"));
  EXPECT_EQ(conn.read_answer().status, 404u);
  ASSERT_EQ(p.upstream.request_count(), 1u);
  const auto seen = p.upstream.requests()[0];
  EXPECT_EQ(seen.body, "hello");
  EXPECT_NE(seen.header("x-kept"), nullptr);
  for (const char* name : {"authorization", "x-sum", "trailer"}) EXPECT_EQ(seen.header(name), nullptr) << name;

  // A JSON route reads the body and leaves the trailers aside.
  ASSERT_TRUE(conn.send(chunked_head("/_core/mode") + "2\r\n{}\r\n0\r\nX-Mode: guest-offline\r\n\r\n"));
  const auto mode = conn.read_answer();
  EXPECT_EQ(mode.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(mode.body)["mode"], "cloud-online");

  // An answer's trailers are not relayed, so neither is its Trailer header.
  p.upstream.on("/api/summed", FakeResponse{.raw = "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nX-Other: 1\r\n"
                                                   "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                                   "X-Checksum: abc\r\n\r\n"});
  const auto summed = hm::test::http_request(p.port(), "GET", "/api/summed");
  EXPECT_EQ(summed.status, 200u);
  EXPECT_EQ(summed.body, "hello");
  EXPECT_NE(summed.header("x-other"), nullptr);
  for (const char* name : {"trailer", "x-checksum"}) EXPECT_EQ(summed.header(name), nullptr) << name;
}

TEST(ChunkedFraming, AnUpstreamAnswerPastTheBoundsIsCutOff) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  // A megabyte of a line or trailer that has not ended, and then nothing: only the
  // gateway giving up on it ends the exchange.
  auto never = std::make_shared<hm::test::FakeGate>();
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::uint64_t mib = 1024 * 1024;
  p.upstream.on("/api/endless-line",
                {.generated_length = 2 * mib, .holds = {{mib, never}}, .raw = head + "5\r\nhello\r\n1;"});
  p.upstream.on("/api/endless-trailer",
                {.generated_length = 2 * mib, .holds = {{mib, never}}, .raw = head + "5\r\nhello\r\n0\r\nX-T: "});
  for (const char* target : {"/api/endless-line", "/api/endless-trailer"}) {
    SCOPED_TRACE(target);
    RawConnection conn(p.port());
    ASSERT_TRUE(conn.send(raw_request("GET", target, {{"Host", "127.0.0.1"}})));
    // Refused before the head went out, or cut after it: never a complete answer.
    const auto answer = conn.read_answer();
    EXPECT_TRUE(answer.status == 0u || answer.status == 502u) << answer.status;
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_TRUE(hm::test::eventually([&] { return p.upstream.open_connections() == 0; }));
  }
  EXPECT_EQ(hm::test::http_request(p.port(), "GET", "/_core/health").status, 200u);
}

}  // namespace
