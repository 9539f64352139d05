// What the gateway refuses before any route or the fallback sees a request (Host names
// that are not its own, state-changing requests from other sites, body framings that
// leave the end of a body in doubt) and how it asks for a body ("100 Continue"), through
// a real gateway on 127.0.0.1 with a fake upstream.
#include "core/gateway/fallback.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/proxy.hpp"
#include "support/proxied_gateway.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using hm::http::Headers;
using hm::test::raw_request;
using hm::test::RawConnection;

// Compared as a whole string with the answer's header, so the order and spacing of the three names
// count too.
const std::string vary = "origin, access-control-request-method, access-control-request-headers";

// Empty suffixes leave both upstream base URLs without a trailing slash. Both point at one fake
// server, so its request count covers API and page traffic together.
struct Gateway : hm::test::ProxiedGateway {
  Gateway() : ProxiedGateway("", "") {}
  std::string own_host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Asks the running gateway rather than any local copy, so a test sees whether a request really
  // changed the state. A reply without "mode" throws and fails the test.
  std::string mode() const { return nlohmann::json::parse(gateway->get("/_core/mode").body).at("mode"); }
};

TEST(RequestFilter, HostsThatAreNotTheGatewaysOwnAreRefused) {
  Gateway g;
  ASSERT_TRUE(g.gateway);
  const std::string port = std::to_string(g.port());
  struct Case {
    std::string host;
    bool allowed;
  };
  // Names must match whole: "localhost.evil.example" and "127.0.0.1.nip.io" begin with an admitted
  // name and "xlocalhost" ends with one, yet all are refused. The port does not have to be the
  // gateway's (3000 and 8080 pass), but it must be a number, and an IPv6 address needs both
  // brackets.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"app.localhost:3000", true},
      {"[::1]:" + port, true},
      {"192.168.1.20:8080", true},
      {"evil.example:" + port, false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"xlocalhost", false},
      {"[::1", false},
      {"::1", false},
      {"localhost:80x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    // Cleared for each host, so the count after the inner loop belongs to this host's three
    // requests alone.
    g.upstream.clear_requests();
    // A route, the fallback's proxy and a preflight alike.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/_core/health"}, {"GET", "/api/x"}, {"OPTIONS", "/_core/mode"}}) {
      // A fresh connection for each request, so an answer that ends its connection cannot disturb
      // the next one.
      RawConnection conn(g.port());
      ASSERT_TRUE(conn.connected());
      // The request is written as raw text so that empty and malformed Host values go out as they
      // stand. The origin is an admitted one, which leaves the Host as the only ground for a 403.
      conn.send(raw_request(method, target, {{"Host", c.host}, {"Origin", "http://127.0.0.1:5173"}}));
      auto r = conn.read_answer();
      SCOPED_TRACE(method + " " + target);
      if (c.allowed) {
        // Only the refusal is ruled out here, because the accepted statuses differ: the proxied
        // request gets the fake's 404, while the gateway answers the others itself.
        EXPECT_NE(r.status, 403u);
        continue;
      }
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, R"({"error":"HOST_NOT_ALLOWED"})");
      // Answered inside the CORS filter: Vary, and the admitted origin echoed.
      ASSERT_NE(r.header("vary"), nullptr);
      EXPECT_EQ(*r.header("vary"), vary);
      ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
      EXPECT_EQ(*r.header("access-control-allow-origin"), "http://127.0.0.1:5173");
    }
    // Of the three requests only GET /api/x is proxied, so an allowed host gives exactly one
    // upstream request and a refused host none.
    EXPECT_EQ(g.upstream.request_count(), c.allowed ? 1u : 0u);
  }
  // Two Host lines, one of them foreign: refused.
  RawConnection conn(g.port());
  // The gateway's own name comes first, so looking at the first Host line alone would let this
  // request through.
  conn.send(raw_request("GET", "/_core/health", {{"Host", g.own_host()}, {"Host", "evil.example"}}));
  EXPECT_EQ(conn.read_answer().status, 403u);
  // No Host at all (an HTTP/1.0 client): nothing to check.
  RawConnection old(g.port());
  // A missing Host differs from the empty one in the table above, which is refused.
  old.send(raw_request("GET", "/_core/health", {}, {}, "HTTP/1.0"));
  EXPECT_EQ(old.read_answer().status, 200u);
}

TEST(RequestFilter, StateChangingRequestsFromOtherSitesAreRefused) {
  Gateway g;
  ASSERT_TRUE(g.gateway);
  const std::string own = "http://" + g.own_host();
  struct Case {
    std::string name, method, target, host, origin;
    bool allowed;
  };
  const std::string lan = "192.168.1.20:8080";
  const std::vector<Case> cases = {
      {"no origin (a native client)", "POST", "/_core/mode", g.own_host(), "", true},
      {"a loopback page", "POST", "/_core/mode", g.own_host(), "http://127.0.0.1:5173", true},
      {"the launcher page", "POST", "/_core/mode", g.own_host(), "hollowmere://localhost", true},
      {"the webview's alias", "POST", "/_core/mode", g.own_host(), "http://hollowmere.localhost", true},
      {"a page of the gateway itself", "POST", "/_core/mode", g.own_host(), own, true},
      {"the gateway opened by its LAN address", "POST", "/_core/mode", lan, "http://" + lan, true},
      {"another site", "POST", "/_core/mode", g.own_host(), "https://evil.example", false},
      {"a sandboxed page", "POST", "/_core/mode", g.own_host(), "null", false},
      {"https on the loopback", "POST", "/_core/mode", g.own_host(), "https://" + g.own_host(), false},
      {"another LAN host", "POST", "/_core/mode", lan, "http://192.168.1.21:8080", false},
      {"a form post to the API", "POST", "/api/items", g.own_host(), "https://evil.example", false},
      {"PUT to the API", "PUT", "/api/items/1", g.own_host(), "https://evil.example", false},
      {"DELETE to a page", "DELETE", "/page", g.own_host(), "https://evil.example", false},
      {"an extension method", "PURGE", "/api/cache", g.own_host(), "https://evil.example", false},
      // Reading is left to the CORS filter: the answer comes, without the allow header.
      {"GET from another site", "GET", "/api/items", g.own_host(), "https://evil.example", true},
      {"HEAD from another site", "HEAD", "/api/items", g.own_host(), "https://evil.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.upstream.clear_requests();
    Headers headers = {{"Host", c.host}, {"Content-Type", "application/json"}};
    // An empty origin in the table means no Origin line at all, not a line with an empty value.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // A valid mode change goes with every writing method, so on /_core/mode a request that slipped
    // past the filter would show as "guest-offline".
    const std::string body = c.method == "GET" || c.method == "HEAD" ? "" : R"({"mode":"guest-offline"})";
    if (!body.empty()) headers.emplace_back("Content-Length", std::to_string(body.size()));
    RawConnection conn(g.port());
    conn.send(raw_request(c.method, c.target, headers, body));
    // A HEAD answer may announce a length but carries no body, so the reader has to be told not to
    // wait for one.
    auto r = conn.read_answer(c.method == "HEAD");
    // Checked first because a status of 0 would also satisfy the "not 403" check below.
    ASSERT_NE(r.status, 0u);
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), vary);
    if (c.allowed) {
      EXPECT_NE(r.status, 403u);
      if (c.target == "/_core/mode") {
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(g.mode(), "guest-offline");
        // Puts the mode back, since the refused cases later in the table expect to find
        // "cloud-online" untouched.
        ASSERT_EQ(g.gateway->post("/_core/mode", R"({"mode":"cloud-online"})").status, 200u);
      } else {
        EXPECT_EQ(g.upstream.request_count(), 1u);
      }
      continue;
    }
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"error":"ORIGIN_NOT_ALLOWED"})");
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(g.mode(), "cloud-online");
    EXPECT_EQ(g.upstream.request_count(), 0u);
    // The body was never read, so the connection ends with the answer.
    EXPECT_TRUE(conn.closed_by_peer());
  }
  // A preflight is answered as before, whatever the origin.
  RawConnection conn(g.port());
  conn.send(raw_request("OPTIONS", "/_core/mode", {{"Host", g.own_host()}, {"Origin", "https://evil.example"}}));
  EXPECT_EQ(conn.read_answer().status, 200u);
}

TEST(RequestFilter, AmbiguousBodyFramingIsRefusedAndItsBodyNeverReadAsARequest) {
  Gateway g;
  ASSERT_TRUE(g.gateway);
  // Each body holds a whole second request: if any of it were parsed as one, the upstream
  // would see GET /api/smuggled or the gateway would send a second answer.
  const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A complete empty chunked body, then the second request. With Content-Length 47 beside it the
  // two framings disagree: read as chunked, the body ends after 5 bytes and the 47 left form a
  // request; read by length, it takes 47 of the 52 bytes and leaves 5 stray ones.
  const std::string chunked_body = "0\r\n\r\n" + smuggled;
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    std::string name;
    Headers framing;
    std::string body;
    std::string version = "HTTP/1.1";
  };
  const std::vector<Case> cases = {
      {"a compression coding", {{"Transfer-Encoding", "gzip"}}, smuggled},
      {"an unknown coding", {{"Transfer-Encoding", "bogus"}}, smuggled},
      {"chunked not last", {{"Transfer-Encoding", "chunked, gzip"}}, chunked_body},
      {"a coding before chunked", {{"Transfer-Encoding", "gzip, chunked"}}, chunked_body},
      {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, chunked_body},
      {"chunked with a parameter", {{"Transfer-Encoding", "chunked;x=1"}}, chunked_body},
      {"repeated lines ending in gzip",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       chunked_body},
      {"repeated lines ending in chunked",
       {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       chunked_body},
      {"an empty coding list", {{"Transfer-Encoding", ""}}, smuggled},
      {"a length after chunked", {{"Transfer-Encoding", "chunked"}, {"Content-Length", length}}, chunked_body},
      {"a length before chunked", {{"Content-Length", length}, {"Transfer-Encoding", "chunked"}}, chunked_body},
      {"a length beside gzip", {{"Content-Length", length}, {"Transfer-Encoding", "gzip"}}, smuggled},
      {"two different lengths", {{"Content-Length", "0"}, {"Content-Length", length}}, smuggled},
      {"chunked from an HTTP/1.0 client", {{"Transfer-Encoding", "chunked"}}, chunked_body, "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A proxied API path, a route of the gateway and a proxied page: the refusal must not depend
    // on where the request would have gone.
    for (const std::string target : {"/api/upload", "/_core/mode", "/page"}) {
      SCOPED_TRACE(target);
      g.upstream.clear_requests();
      Headers headers = {{"Host", g.own_host()}, {"Content-Type", "application/json"}};
      // Headers is a list of pairs, so repeated framing lines stay separate and keep the order the
      // case gives them.
      headers.insert(headers.end(), c.framing.begin(), c.framing.end());
      RawConnection conn(g.port());
      conn.send(raw_request("POST", target, headers, c.body, c.version));
      auto r = conn.read_answer();
      EXPECT_EQ(r.status, 400u) << r.body;
      // Closing keeps the bytes behind the head from being taken for the next request on this
      // connection.
      EXPECT_TRUE(conn.closed_by_peer());
      EXPECT_EQ(g.upstream.request_count(), 0u);
    }
  }
  // The one accepted framing besides a length: a single chunked coding.
  RawConnection conn(g.port());
  // The capital letter is deliberate: coding names match in any letter case.
  conn.send(raw_request("POST", "/api/upload", {{"Host", g.own_host()}, {"Transfer-Encoding", "Chunked"}},
                        "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.read_answer().status, 404u);  // the fake's own answer
  ASSERT_EQ(g.upstream.request_count(), 1u);
  EXPECT_EQ(g.upstream.requests()[0].body, "hello");
}

TEST(RequestFilter, ABodyIsAskedForWithContinueOnlyWhenItWillBeRead) {
  Gateway g;
  ASSERT_TRUE(g.gateway);
  // Differs from the starting "cloud-online", so the check after the loop shows that the body sent
  // after the 100 was applied.
  const std::string json_body = R"({"mode":"cloud-offline"})";
  struct Case {
    std::string name, target, content_type;
    std::uint64_t declared;  // Content-Length
    unsigned final_status;
    bool asked;  // "100 Continue" before the final answer
  };
  // Both limits are passed by a single byte, and no body is sent in those cases, so 413 can only
  // come from the declared length. The content type matters to the JSON route alone: text/plain
  // gets 415 there but goes through the proxy.
  const std::vector<Case> cases = {
      {"a JSON route", "/_core/mode", "application/json", json_body.size(), 200, true},
      {"the proxy", "/api/upload", "text/plain", json_body.size(), 404, true},
      {"a JSON body over the limit", "/_core/mode", "application/json", hm::http::json_body_limit + 1, 413, false},
      {"a body that is not JSON", "/_core/mode", "text/plain", json_body.size(), 415, false},
      {"a proxied body over the limit", "/api/upload", "text/plain", hm::proxy_body_limit + 1, 413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(g.port());
    // Only the head goes out here; the declared body is held back until the gateway asks for it.
    conn.send(raw_request("POST", c.target,
                          {{"Host", g.own_host()},
                           {"Content-Type", c.content_type},
                           {"Content-Length", std::to_string(c.declared)},
                           {"Expect", "100-continue"}}));
    // For a refused request this is already the final answer, given although the body never came.
    auto first = conn.read_answer();
    if (c.asked) {
      // The 100 is an interim answer, so the final one is read from the same connection once the
      // body is sent.
      ASSERT_EQ(first.status, 100u);
      conn.send(json_body);
      first = conn.read_answer();
    }
    EXPECT_EQ(first.status, c.final_status) << first.body;
  }
  EXPECT_EQ(g.mode(), "cloud-offline");
  // Requests are not cleared in this test, so the last one recorded is the accepted upload; the
  // oversized one never got there. The check for empty guards back(), which is undefined on an
  // empty vector.
  ASSERT_FALSE(g.upstream.requests().empty());
  EXPECT_EQ(g.upstream.requests().back().body, json_body);

  // No body, nothing to ask for.
  RawConnection conn(g.port());
  // The first answer read must be the 200 itself, with no 100 before it.
  conn.send(raw_request("GET", "/_core/health", {{"Host", g.own_host()}, {"Expect", "100-continue"}}));
  EXPECT_EQ(conn.read_answer().status, 200u);
}

}  // namespace
