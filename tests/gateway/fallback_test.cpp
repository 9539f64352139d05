/*
 * Checks what the gateway does with requests that end in static files, in an upstream it cannot
 * use or in a WebSocket upgrade. Path mapping, range parsing and the WebSocket helpers are first
 * called directly with tables of inputs. The same rules are then exercised over HTTP against a
 * gateway started in the test, so a mistake in how they are wired together shows up too. The file
 * cases share one small site on disk, with a secret placed just outside its root to reveal any
 * path that escapes.
 */
#include "core/gateway/gateway.hpp"
#include "core/gateway/ws_bridge.hpp"
#include "core/http/static_files.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using hm::test::http_request;
using hm::test::TestGateway;

// Missing parent directories are created first, because ofstream does not make them. The stream is
// a temporary, so the content is flushed and closed before the function returns and a gateway
// started later reads whole files.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The constructor builds the whole tree, so an instance must exist before a gateway is pointed at
// its site directory. The "empty" directory holds a file but no index.html, which gives the case
// of a directory that cannot be served as a page.
struct StaticSite {
  fs::path base;  // holds "site/" and a "secret.txt" beside it
  fs::path site;
  StaticSite() {
    base = hm::test::test_config().knowledge_db_path.value();
    base = base.parent_path();
    site = base / "site";
    write_file(site / "index.html", "<html>index</html>");
    write_file(site / "app.js", "console.log(1)");
    write_file(site / "docs" / "index.html", "docs index");
    write_file(site / "empty" / "keep.txt", "k");
    write_file(base / "secret.txt", "SECRET");
  }
};

TEST(StaticFiles, PathsInsideTheDirectoryOnly) {
  const fs::path root = "/srv/site";
  // Escapes are decoded before the path is judged, so "%2e%2e" and "..%2f" are refused just like a
  // plain "..". A NUL byte and a byte that is not valid UTF-8 are refused as well. A backslash is
  // an ordinary file name character here, so the last path stays a single name inside the root.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "/srv/site"},
      {"/app.js", "/srv/site/app.js"},
      {"/a/./b", "/srv/site/a/b"},
      {"/a%20b", "/srv/site/a b"},
      {"/../secret.txt", std::nullopt},
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/a/..%2f..%2fsecret.txt", std::nullopt},
      {"/%2fetc/passwd", std::nullopt},
      {"/x%00y", std::nullopt},
      {"/%ff", std::nullopt},
      {"/..\\secret.txt", "/srv/site/..\\secret.txt"},
  };
  for (const auto& [path, expected] : cases) {
    auto got = hm::static_file_path(root, path);
    if (expected) {
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(got->string(), *expected) << path;
    } else {
      EXPECT_FALSE(got) << path;
    }
  }
}

TEST(StaticFiles, RangeParsing) {
  struct Case {
    std::string header;
    std::uint64_t size;
    hm::RangeResult result;
    std::uint64_t first, last;
  };
  // Both ends are inclusive and clipped to the size: with 10 bytes, "bytes=-3" gives 7 to 9 and
  // "bytes=8-100" gives 8 to 9. A start at or past the end, or a suffix of zero bytes, is
  // unsatisfiable. Several ranges, another unit or reversed ends make the header ignored, and the
  // whole file is sent.
  const std::vector<Case> cases = {
      {"bytes=0-3", 10, hm::RangeResult::partial, 0, 3},       {"bytes=5-", 10, hm::RangeResult::partial, 5, 9},
      {"bytes=-3", 10, hm::RangeResult::partial, 7, 9},        {"bytes=8-100", 10, hm::RangeResult::partial, 8, 9},
      {"bytes=10-", 10, hm::RangeResult::unsatisfiable, 0, 0}, {"bytes=-0", 10, hm::RangeResult::unsatisfiable, 0, 0},
      {"bytes=0-1,3-4", 10, hm::RangeResult::whole, 0, 0},     {"items=0-1", 10, hm::RangeResult::whole, 0, 0},
      {"bytes=3-1", 10, hm::RangeResult::whole, 0, 0},
  };
  for (const auto& c : cases) {
    hm::ByteRange r;
    EXPECT_EQ(hm::parse_range(c.header, c.size, r), c.result) << c.header;
    // The bounds mean something only for a partial result; the zeros in the other rows are
    // fillers.
    if (c.result == hm::RangeResult::partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(StaticFiles, ServedThroughTheGateway) {
  StaticSite s;
  auto config = hm::test::test_config();
  config.static_web_dir = s.site.string();
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::string location;
  };
  // A path that matches no file gets the index page with status 404, so refused paths look the
  // same as unknown ones. A directory named without its final slash is redirected with its query
  // kept.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "<html>index</html>", ""},
      {"GET", "/app.js", 200, "console.log(1)", ""},
      {"GET", "/docs/", 200, "docs index", ""},
      {"GET", "/docs?x=1", 307, "", "/docs/?x=1"},
      {"GET", "/client/route", 404, "<html>index</html>", ""},
      {"GET", "/empty/", 404, "<html>index</html>", ""},
      {"GET", "/app.js/", 404, "<html>index</html>", ""},
      {"GET", "/../secret.txt", 404, "<html>index</html>", ""},
      {"GET", "/%2e%2e/secret.txt", 404, "<html>index</html>", ""},
      {"GET", "/docs/..%2f..%2fsecret.txt", 404, "<html>index</html>", ""},
      {"GET", "/%2e%2e%2fsecret.txt", 404, "<html>index</html>", ""},
      {"GET", "/..%5csecret.txt", 404, "<html>index</html>", ""},
      {"GET", "/secret.txt%00.html", 404, "<html>index</html>", ""},
      {"POST", "/anything", 405, "", ""},
      {"HEAD", "/app.js", 200, "", ""},
  };
  for (const auto& c : cases) {
    auto r = http_request(gw->port(), c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    if (!c.location.empty()) {
      ASSERT_TRUE(r.header("location"));
      EXPECT_EQ(*r.header("location"), c.location);
    }
  }
  auto post = http_request(gw->port(), "POST", "/anything");
  ASSERT_TRUE(post.header("allow"));
  EXPECT_EQ(*post.header("allow"), "GET,HEAD");

  auto js = gw->get("/app.js");
  ASSERT_TRUE(js.header("content-type"));
  EXPECT_EQ(*js.header("content-type"), "text/javascript");
  // Bytes 0 to 6 inclusive are seven bytes, "console". The file has 14 bytes, so a range starting
  // at 100 cannot be met.
  auto ranged = http_request(gw->port(), "GET", "/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, "console");
  auto unsatisfiable = http_request(gw->port(), "GET", "/app.js", {{"Range", "bytes=100-"}});
  EXPECT_EQ(unsatisfiable.status, 416u);
  ASSERT_TRUE(js.header("last-modified"));
  // Sending back the exact Last-Modified value must count as unchanged, so equal times give 304.
  auto cached = http_request(gw->port(), "GET", "/app.js", {{"If-Modified-Since", *js.header("last-modified")}});
  EXPECT_EQ(cached.status, 304u);
  EXPECT_EQ(cached.body, "");
}

TEST(Fallback, UnconfiguredWebAnd502) {
  auto config = hm::test::test_config();
  config.web_upstream.reset();
  auto gw = TestGateway::start(config);
  ASSERT_TRUE(gw);
  auto page = gw->get("/some/page");
  EXPECT_EQ(page.status, 503u);
  EXPECT_EQ(
      page.body,
      R"({"error":"WEB_UPSTREAM_NOT_CONFIGURED","hint":"Configure HOLLOWMERE_STATIC_WEB_DIR or HOLLOWMERE_WEB_UPSTREAM"})");
  // Paths under /api do not depend on the web setting: they still go to their own upstream, whose
  // failure is reported as 502 rather than 503.
  auto api = gw->get("/api/things?x=1");
  EXPECT_EQ(api.status, 502u);
  EXPECT_EQ(api.body, R"({"error":"UPSTREAM_UNAVAILABLE"})");
}

TEST(WsProxy, SmallHelpers) {
  EXPECT_EQ(hm::http_to_ws_origin("https://a:1"), "wss://a:1");
  EXPECT_EQ(hm::http_to_ws_origin("http://a:1"), "ws://a:1");
  // The scheme is matched by case, so an upper-case one is returned unchanged.
  EXPECT_EQ(hm::http_to_ws_origin("HTTP://a"), "HTTP://a");
  EXPECT_EQ(hm::first_subprotocol(std::string(" chat , superchat")), "chat");
  // Only the first list entry counts; when it is empty the result is nothing, even though "x"
  // follows.
  EXPECT_EQ(hm::first_subprotocol(std::string(" , x")), std::nullopt);
  EXPECT_EQ(hm::first_subprotocol(std::nullopt), std::nullopt);
  // This is 25 + 100 + 6 = 131 bytes. A WebSocket close frame carries at most 125, two of them for
  // the code, which leaves 123 for the reason.
  std::string long_reason = "upstream ws unavailable: " + std::string(100, 'x') + "\xe4\xbd\xa0\xe5\xa5\xbd";
  auto cut = hm::close_reason_text(long_reason);
  EXPECT_LE(cut.size(), 123u);
  // Up to two bytes fewer are accepted, the most that dropping a split three-byte character can
  // cost.
  EXPECT_GE(cut.size(), 121u);
  EXPECT_EQ(cut, long_reason.substr(0, cut.size()));
  EXPECT_NE(static_cast<unsigned char>(cut.back()) & 0xC0, 0x80u);
}

TEST(WsProxy, UpgradeChecks) {
  auto gw = TestGateway::start();
  ASSERT_TRUE(gw);
  // A complete handshake; each case below changes one thing in it, so the answer can be tied to
  // that one check.
  const hm::http::Headers good = {{"Upgrade", "websocket"},
                                  {"Connection", "keep-alive, Upgrade"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                  {"Sec-WebSocket-Version", "13"}};
  auto without = [&](std::string name) {
    hm::http::Headers h;
    for (auto& kv : good)
      if (kv.first != name) h.push_back(kv);
    return h;
  };
  struct Case {
    std::string method;
    hm::http::Headers headers;
    unsigned status;
    std::string body;
  };
  // The headers are a list that can hold a name twice, so the old version is removed before "12"
  // is added.
  auto v12 = without("Sec-WebSocket-Version");
  v12.emplace_back("Sec-WebSocket-Version", "12");
  const std::vector<Case> cases = {
      {"POST", good, 405, "Request method must be `GET`"},
      {"GET", without("Connection"), 400, "Connection header did not include 'upgrade'"},
      {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", v12, 400, "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    auto r = http_request(gw->port(), c.method, "/ws/x", c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
