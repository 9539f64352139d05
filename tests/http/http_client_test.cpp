#include "core/http/http_client.hpp"
#include "core/sys/io_threads.hpp"
#include "support/closed_port.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace hm::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A multi-threaded runtime, like the core's, and helpers that block on one coroutine.
class HttpClientTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};
  // Where the requests run (see `wait`).
  boost::asio::any_io_executor runner = pool.get_executor();

  ~HttpClientTest() override { pool.join(); }

  std::shared_ptr<HttpClient> client(ClientConfig config = local_client_config()) {
    return std::make_shared<HttpClient>(pool.get_executor(), std::move(config));
  }

  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runner, std::move(task), boost::asio::use_future).get();
  }

  std::expected<ClientResponse, ClientError> send(HttpClient& c, ClientRequest request) {
    return wait(c.send(std::move(request)));
  }
  std::expected<ClientResponse, ClientError> get(HttpClient& c, std::string url) {
    return send(c, ClientRequest{.url = std::move(url)});
  }

  // Reads a streamed answer to its end; the error, if the body broke off.
  struct Drained {
    std::string body;
    std::optional<ClientError> error;
    std::size_t pieces = 0;
  };
  Drained drain(StreamedResponse& answer) {
    return wait([&]() -> boost::asio::awaitable<Drained> {
      Drained out;
      for (;;) {
        auto piece = co_await answer.next_chunk();
        if (!piece) {
          out.error = piece.error();
          co_return out;
        }
        if (piece->empty()) co_return out;
        ++out.pieces;
        out.body += *piece;
      }
    }());
  }
  std::unique_ptr<StreamedResponse> streamed(HttpClient& c, ClientRequest request) {
    auto answer = wait(c.send_streamed(std::move(request)));
    if (!answer) {
      ADD_FAILURE() << answer.error().message << ": " << answer.error().detail;
      return nullptr;
    }
    return std::move(*answer);
  }
};

// Kept connections behave alike whether their requests run on a network thread (that
// thread's own pool, where an idle connection's pending read watches it) or elsewhere (a
// shared pool, where a connection is looked at when taken). Requests run on one network
// thread: each has a pool of its own.
enum class Runner { elsewhere, network_thread };

const char* name_of(Runner r) { return r == Runner::elsewhere ? "Elsewhere" : "OnANetworkThread"; }
void PrintTo(Runner r, std::ostream* os) { *os << name_of(r); }

class KeptConnectionTest : public HttpClientTest, public ::testing::WithParamInterface<Runner> {
 protected:
  KeptConnectionTest() {
    if (GetParam() == Runner::network_thread) runner = io_threads().next().get_executor();
  }

  // Lets the requests' thread take in what has reached its sockets: a timer ends in a
  // round of its event loop no earlier than the one that saw those sockets ready, and
  // after their reads.
  void settle() {
    wait([]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
  }
};

TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithItsHeadersAndBody) {
  FakeHttpServer server;
  struct Case {
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {{200, "ok"},          {204, ""},   {301, "moved"}, {404, "missing"}, {500, "broken"},
                                   {502, "bad gateway"}, {599, "odd"}};
  for (const auto& c : cases) server.on("/s" + std::to_string(c.status), {.status = c.status, .body = c.body});
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto answer = get(*http, server.url("/s" + std::to_string(c.status)));
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST_F(HttpClientTest, AnswerHeadersKeepOrderAndDuplicates) {
  FakeHttpServer server;
  server.on("/h", {.headers = {{"Set-Cookie", "a=1"}, {"X-One", "1"}, {"Set-Cookie", "b=2"}}, .body = "x"});
  auto http = client();
  auto answer = get(*http, server.url("/h"));
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->headers, ElementsAre(Pair("Set-Cookie", "a=1"), Pair("X-One", "1"), Pair("Set-Cookie", "b=2"),
                                           Pair("Content-Length", "1")));
}

TEST_F(HttpClientTest, RequestGoesOutAsGiven) {
  FakeHttpServer server;
  server.on("/echo", {.status = 201});
  auto http = client();
  auto answer = send(*http, {.method = "POST",
                             .url = server.url("/echo?a=1&b=%20x"),
                             .headers = {{"X-Dup", "1"},
                                         {"Authorization", "Bearer t"},
                                         {"X-Dup", "2"},
                                         {"X-Tab", "a\tb"},
                                         {"X-High", "caf\xc3\xa9"}},
                             .body = "{\"k\":1}"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo?a=1&b=%20x");
  EXPECT_EQ(r.body, "{\"k\":1}");
  EXPECT_THAT(r.headers, ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(server.port())), Pair("X-Dup", "1"),
                                     Pair("Authorization", "Bearer t"), Pair("X-Dup", "2"), Pair("X-Tab", "a\tb"),
                                     Pair("X-High", "caf\xc3\xa9"), Pair("Content-Length", "7")));
}

TEST_F(HttpClientTest, ATargetGivenApartFollowsTheBaseUnparsed) {
  FakeHttpServer server;
  auto http = client();
  struct Case {
    std::string base, target, expected;
  };
  const std::vector<Case> cases = {
      {server.url(), "/api/x?ids[]=1&f={\"a\":1}|^`", "/api/x?ids[]=1&f={\"a\":1}|^`"},
      {server.url(), "/100%?q=%zz", "/100%?q=%zz"},
      {server.url(), "/\xE4\xB8\xAD", "/\xE4\xB8\xAD"},
      {server.url("/prefix"), "/a[1]", "/prefix/a[1]"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto answer = send(*http, {.url = c.base, .target = c.target});
    ASSERT_TRUE(answer) << c.target << ": " << answer.error().detail;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.expected);
  }
  // Bytes no request line can carry are refused before anything is sent.
  server.clear_requests();
  const std::vector<std::string> refused = {"/a b", "/a\r\nX-Injected: 1", std::string("/a\0b", 4), "/a\x7f"};
  for (const auto& bad : refused) {
    auto answer = send(*http, {.url = server.url(), .target = bad});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientError::Kind::invalid_url);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, BodylessGetCarriesNoLengthAndAnExtensionMethodGoesByName) {
  FakeHttpServer server;
  auto http = client();
  ASSERT_TRUE(get(*http, server.url()));
  ASSERT_TRUE(send(*http, {.method = "PROPFIND", .url = server.url("/dav")}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("content-length"), nullptr);
  EXPECT_EQ(requests[1].method, "PROPFIND");
}

TEST_F(HttpClientTest, UserAgentOnlyWhenConfigured) {
  FakeHttpServer server;
  struct Case {
    ClientConfig config;
    Headers headers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {local_client_config(), {}, std::nullopt},
      {update_client_config("0.3.17"), {}, "Hollowmere/0.3.17"},
      {update_client_config("0.3.17"), {{"user-agent", "caller/1"}}, "caller/1"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto http = client(c.config);
    ASSERT_TRUE(send(*http, {.url = server.url("/ua"), .headers = c.headers}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string* ua = requests[0].header("user-agent");
    EXPECT_EQ(ua ? std::optional<std::string>(*ua) : std::nullopt, c.expected);
    // Bodies pass through undecoded, so the client never asks for an encoding itself.
    EXPECT_EQ(requests[0].header("accept-encoding"), nullptr);
  }
}

TEST_F(HttpClientTest, EncodedBodiesPassThroughUntouched) {
  FakeHttpServer server;
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  server.on("/gz", {.headers = {{"Content-Encoding", "gzip"}}, .body = gz});
  auto http = client();
  auto answer = get(*http, server.url("/gz"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, gz);
  EXPECT_THAT(answer->headers, ::testing::Contains(Pair("Content-Encoding", "gzip")));
}

TEST_F(HttpClientTest, RedirectsReturnedOrFollowed) {
  FakeHttpServer server;
  server.on("/final", {.body = "landed"});
  server.on("/r302", {.status = 302, .headers = {{"Location", "/final?from=302"}}});
  server.on("/r303", {.status = 303, .headers = {{"Location", "final"}}});
  server.on("/r307", {.status = 307, .headers = {{"Location", server.url("/final")}}});
  server.on("/r308", {.status = 308, .headers = {{"Location", "/final"}}});
  server.on("/nolocation", {.status = 302, .body = "stay"});
  struct Case {
    std::string path;
    int max_redirects;
    unsigned status;
    std::string final_method;
    std::string final_target;
    std::string final_body;
  };
  const std::vector<Case> cases = {
      {"/r302", 0, 302, "POST", "/r302", "payload"},  {"/r302", 10, 200, "GET", "/final?from=302", ""},
      {"/r303", 10, 200, "GET", "/final", ""},        {"/r307", 10, 200, "POST", "/final", "payload"},
      {"/r308", 1, 200, "POST", "/final", "payload"}, {"/nolocation", 10, 302, "POST", "/nolocation", "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max_redirects));
    server.clear_requests();
    ClientConfig config = local_client_config();
    config.max_redirects = c.max_redirects;
    auto http = client(config);
    auto answer = send(
        *http,
        {.method = "POST", .url = server.url(c.path), .headers = {{"Content-Type", "text/plain"}}, .body = "payload"});
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(answer->url, server.url(c.path));
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, c.final_method);
    EXPECT_EQ(requests.back().target, c.final_target);
    EXPECT_EQ(requests.back().body, c.final_body);
    if (c.final_method == "GET" && c.status == 200) {
      EXPECT_EQ(requests.back().header("content-type"), nullptr);
    }
  }
}

TEST_F(HttpClientTest, RedirectLimit) {
  FakeHttpServer server;
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.handle([](const test::FakeRequest& r) {
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return FakeResponse{.body = "end"};
    return FakeResponse{.status = 301, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  struct Case {
    int hops;
    int max_redirects;
    bool answered;
  };
  for (const auto& c : std::vector<Case>{{10, 10, true}, {11, 10, false}, {2, 1, false}, {1, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, max " + std::to_string(c.max_redirects));
    ClientConfig config = update_client_config("1");
    config.max_redirects = c.max_redirects;
    auto http = client(config);
    auto answer = get(*http, server.url("/hop/" + std::to_string(c.hops)));
    if (c.answered) {
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->body, "end");
      EXPECT_EQ(answer->url, server.url("/hop/0"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ClientError::Kind::redirect);
      EXPECT_THAT(answer.error().message, HasSubstr("error following redirect"));
    }
  }
}

TEST_F(HttpClientTest, CredentialsDroppedOnRedirectToAnotherHost) {
  FakeHttpServer a, b;
  b.on("/in", {.body = "b"});
  a.on("/out", {.status = 302, .headers = {{"Location", b.url("/in")}}});
  auto http = client(update_client_config("1"));
  auto answer = send(
      *http, {.url = a.url("/out"), .headers = {{"Authorization", "Bearer s"}, {"Cookie", "c=1"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "b");
  auto requests = b.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), nullptr);
  EXPECT_EQ(requests[0].header("cookie"), nullptr);
  EXPECT_NE(requests[0].header("x-keep"), nullptr);
}

TEST_F(HttpClientTest, NoAnswerCases) {
  FakeHttpServer server;
  server.on("/close", {.close_before_answer = true});
  const hm::test::ClosedPort closed;
  const std::string refused = closed.url() + "/x";
  struct Case {
    std::string url;
    ClientError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {refused, ClientError::Kind::connect, "error sending request for url (" + refused + ")"},
      {server.url("/close"), ClientError::Kind::io, "error sending request for url (" + server.url("/close") + ")"},
      {"ftp://127.0.0.1/x", ClientError::Kind::invalid_url, "builder error for url (ftp://127.0.0.1/x)"},
      {"not a url", ClientError::Kind::invalid_url, "builder error for url (not a url)"},
      {"http:///nohost", ClientError::Kind::invalid_url, "builder error for url (http:///nohost)"},
      {"http://u:p@127.0.0.1/", ClientError::Kind::invalid_url, "builder error for url (http://127.0.0.1/)"},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = get(*http, c.url);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().detail;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

TEST_F(HttpClientTest, OnSentRunsOnceTheRequestIsOutAndNotWhenNothingWent) {
  FakeHttpServer server;
  const auto gate = std::make_shared<test::FakeGate>();
  server.on("/held", {.body = "later", .holds = {{0, gate}}});
  auto http = client();
  std::atomic<int> calls{0};
  auto count = [&] { ++calls; };

  // Out whole, while the answer is still held by the server.
  auto answer = boost::asio::co_spawn(runner, http->send({.url = server.url("/held"), .on_sent = count}),
                                      boost::asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  gate->open();
  auto done = answer.get();
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->body, "later");
  EXPECT_EQ(calls.load(), 1);

  // Nothing went out: no call.
  const hm::test::ClosedPort closed;
  const std::vector<ClientRequest> unsent = {
      {.url = closed.url() + "/x", .on_sent = count},
      {.url = server.url("/held"), .headers = {{"Bad Name", "v"}}, .on_sent = count},
  };
  for (const auto& request : unsent) {
    SCOPED_TRACE(request.url);
    EXPECT_FALSE(send(*http, request));
  }
  EXPECT_EQ(calls.load(), 1);
}

// What an answer's head carries is what HTTP allows: a name that is not a token, or a
// value with a control byte but tab, is no answer at all. (The proxy writes the lines it
// passes on as they came, on the strength of this.)
TEST_F(HttpClientTest, AnAnswerHeadWithALineHttpRefusesIsNoAnswer) {
  FakeHttpServer server;
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"X-A", std::string("a\0b", 3)},
      {"X-A", "a\x01b"},
      {"X-A", "a\x7f"},
      {"X-A", "a\rb"},
      {"X A", "b"},
      {"X\x01A", "b"},
      {"X(A)", "b"},
      {"", "b"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i)
    server.on("/" + std::to_string(i), {.raw = "HTTP/1.1 200 OK\r\n" + lines[i].first + ": " + lines[i].second +
                                               "\r\nContent-Length: 2\r\n\r\nok"});
  server.on("/fine", {.raw = "HTTP/1.1 200 OK\r\nX-A: a\tb \x80\xff\r\nContent-Length: 2\r\n\r\nok"});
  auto http = client();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(lines[i]));
    auto answer = get(*http, server.url("/" + std::to_string(i)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientError::Kind::io);
  }
  auto fine = get(*http, server.url("/fine"));
  ASSERT_TRUE(fine) << fine.error().detail;
  EXPECT_THAT(fine->headers, ::testing::Contains(Pair("X-A", "a\tb \x80\xff")));
}

TEST_F(HttpClientTest, UrlsInMessagesNeverCarryUserinfo) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"http://user:s3cret@127.0.0.1:1/latest.json", "http://127.0.0.1:1/latest.json"},
      {"https://user:s3cret@updates.example/a/b?c=1#d", "https://updates.example/a/b?c=1#d"},
      {"http://user@127.0.0.1/x", "http://127.0.0.1/x"},
      // Text the URL parser refuses (a bad escape, a broken host) loses its user-info too.
      {"http://user:s3cr%zzet@127.0.0.1/x", "http://127.0.0.1/x"},
      {"http://us@er:s3@cret@[::1/x?q=a@b", "http://[::1/x?q=a@b"},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_without_userinfo(c.url), c.shown);
    auto answer = get(*http, c.url);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "builder error for url (" + c.shown + ")");
    EXPECT_THAT(answer.error().message + answer.error().detail, ::testing::Not(HasSubstr("s3")));
  }
  for (const std::string plain : {"http://127.0.0.1:1/x?y=a@b", "not a url", "mailto:someone@example"})
    EXPECT_EQ(url_without_userinfo(plain), plain);
}

TEST_F(HttpClientTest, ChunkedFramingPastItsBoundsFailsTheRead) {
  FakeHttpServer server;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string long_trailers;
  while (long_trailers.size() < 300 * 1024) long_trailers += "X-T" + std::to_string(long_trailers.size()) + ": v\r\n";
  // The never-ending ones go on far longer than any bound, held back only by the reader.
  server.on("/endless-line", {.generated_length = 64 * 1024 * 1024, .raw = head + "5\r\nhello\r\n1;"});
  server.on("/long-line", {.raw = head + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n"});
  server.on("/endless-trailer", {.generated_length = 64 * 1024 * 1024, .raw = head + "5\r\nhello\r\n0\r\nX-T: "});
  server.on("/long-trailers", {.raw = head + "5\r\nhello\r\n0\r\n" + long_trailers + "\r\n"});
  struct Case {
    std::string path, reason;
  };
  const std::vector<Case> cases = {
      {"/endless-line", "chunk size line too long"},
      {"/long-line", "chunk size line too long"},
      {"/endless-trailer", "trailer section too large"},
      {"/long-trailers", "trailer section too large"},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = get(*http, server.url(c.path));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientError::Kind::io);
    EXPECT_EQ(answer.error().detail, c.reason);
  }
  // Within the bounds: extensions and trailers are read past, the trailers kept apart.
  server.on("/summed", {.raw = "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5;note=" +
                               std::string(3000, 'e') + "\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"});
  auto summed = get(*http, server.url("/summed"));
  ASSERT_TRUE(summed) << summed.error().detail;
  EXPECT_EQ(summed->body, "hello");
  EXPECT_THAT(summed->headers, ElementsAre(Pair("Trailer", "X-Checksum"), Pair("Transfer-Encoding", "chunked")));
}

TEST_F(HttpClientTest, AnAbortEndsTheRequestWhereverItIs) {
  FakeHttpServer server;
  auto gate = std::make_shared<test::FakeGate>();
  server.on("/slow", {.body = "late", .delay = 1h});
  server.on("/held", {.body = "0123456789", .piece_size = 5, .holds = {{5, gate}}});
  server.on("/ok", {.body = "ok"});
  auto http = client();

  // Aborted before it goes out: nothing is sent.
  auto early = std::make_shared<RequestAbort>();
  early->abort();
  auto refused = send(*http, {.url = server.url("/ok"), .abort = early});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::aborted);
  EXPECT_EQ(server.connection_count(), 0u);

  // Aborted from another thread while the answer's head is awaited.
  auto waiting = std::make_shared<RequestAbort>();
  auto pending = boost::asio::co_spawn(pool, http->send_streamed({.url = server.url("/slow"), .abort = waiting}),
                                       boost::asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return server.request_count() == 1; }));
  waiting->abort();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto slow = pending.get();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ClientError::Kind::aborted);
  EXPECT_EQ(slow.error().message, "error sending request for url (" + server.url("/slow") + ")");
  EXPECT_TRUE(test::eventually([&] { return server.open_connections() == 0; }));

  // Aborted while the body is read: the rest fails, and the connection is not kept.
  auto reading = std::make_shared<RequestAbort>();
  auto held = streamed(*http, {.url = server.url("/held"), .abort = reading});
  ASSERT_TRUE(held);
  auto first = wait(held->next_chunk());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "01234");
  reading->abort();
  auto rest = wait(held->next_chunk());
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, ClientError::Kind::aborted);
  held.reset();
  EXPECT_TRUE(test::eventually([&] { return server.open_connections() == 0; }));

  // An abort once the answer was read whole changes nothing: its connection serves the next.
  const auto connections = server.connection_count();
  auto done = std::make_shared<RequestAbort>();
  ASSERT_TRUE(send(*http, {.url = server.url("/ok"), .abort = done}));
  done->abort();
  ASSERT_TRUE(get(*http, server.url("/ok")));
  EXPECT_EQ(server.connection_count(), connections + 1);
}

TEST_F(HttpClientTest, RequestTimeoutCoversTheWait) {
  FakeHttpServer server;
  server.on("/late", {.body = "late", .delay = 5s});
  auto http = client();
  auto answer = send(*http, {.url = server.url("/late"), .timeout = 200ms});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientError::Kind::timeout);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, RequestTimeoutKeepsRunningWhileTheBodyIsRead) {
  FakeHttpServer server;
  server.on("/trickle", {.body = std::string(100, 'x'), .piece_size = 10, .piece_delay = 1s});
  auto http = client();
  auto answer = streamed(*http, {.url = server.url("/trickle"), .timeout = 300ms});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200u);
  auto drained = drain(*answer);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind, ClientError::Kind::timeout);
  EXPECT_LT(drained.body.size(), 100u);
}

TEST_F(HttpClientTest, BodyFramings) {
  FakeHttpServer server;
  const std::string text = test::generated_body(300'000);
  server.on("/length", {.body = text});
  server.on("/chunked", {.body = text, .chunked = true, .piece_size = 1000});
  server.on("/close", {.body = text, .until_close = true});
  server.on("/empty-chunked", {.chunked = true});
  // A sized body read straight into place, a few bytes a read.
  const std::string trickle = text.substr(0, 1000);
  server.on("/length-trickle", {.body = trickle, .piece_size = 7, .piece_delay = std::chrono::milliseconds(1)});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  const std::vector<Case> cases = {{"/length", text.size(), text},
                                   {"/chunked", std::nullopt, text},
                                   {"/close", std::nullopt, text},
                                   {"/empty-chunked", std::nullopt, ""},
                                   {"/length-trickle", trickle.size(), trickle}};
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = streamed(*http, {.url = server.url(c.path)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content_length(), c.length);
    auto drained = drain(*answer);
    EXPECT_FALSE(drained.error) << drained.error->detail;
    EXPECT_TRUE(drained.body == c.body) << drained.body.size();
    auto whole = get(*http, server.url(c.path));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == c.body);
  }
}

TEST_F(HttpClientTest, TruncatedBodiesAreErrorsNotShortAnswers) {
  FakeHttpServer server;
  server.on("/short", {.body = "abc", .declared_length = 10});
  server.on("/cut-chunked", {.body = std::string(5000, 'c'), .chunked = true, .piece_size = 1000, .cut_after = 3000});
  server.on("/cut-length", {.generated_length = 1'000'000, .cut_after = 400'000});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> length;
    std::size_t arrived;  // what was sent before the close is still handed out
  };
  const std::vector<Case> cases = {
      {"/short", 10, 3}, {"/cut-chunked", std::nullopt, 3000}, {"/cut-length", 1'000'000, 400'000}};
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = streamed(*http, {.url = server.url(c.path)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content_length(), c.length);
    auto drained = drain(*answer);
    ASSERT_TRUE(drained.error);
    // The server closed cleanly: told apart from a reset or a timeout.
    EXPECT_EQ(drained.error->kind, ClientError::Kind::truncated);
    EXPECT_EQ(drained.body.size(), c.arrived);
    // Asking again never turns the break into a clean end.
    auto again = wait(answer->next_chunk());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ClientError::Kind::truncated);
    auto whole = get(*http, server.url(c.path));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, ClientError::Kind::truncated);
  }
}

TEST_F(HttpClientTest, BoundedReadsStopAtTheirBound) {
  FakeHttpServer server;
  server.on("/length", {.body = std::string(1000, 'a')});
  server.on("/chunked", {.body = std::string(1000, 'b'), .chunked = true, .piece_size = 100});
  server.on("/close", {.body = std::string(1000, 'c'), .until_close = true});
  server.on("/short", {.body = "abc", .declared_length = 10});
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<ClientError::Kind> failure;  // none: the whole body
  };
  const std::vector<Case> cases = {
      {"/length", 1000, std::nullopt},
      {"/length", 999, ClientError::Kind::too_large},  // refused from the announced length
      {"/chunked", 1000, std::nullopt},
      {"/chunked", 999, ClientError::Kind::too_large},
      {"/close", 1000, std::nullopt},
      {"/close", 0, ClientError::Kind::too_large},
      {"/short", 100, ClientError::Kind::truncated},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto answer = streamed(*http, {.url = server.url(c.path)});
    ASSERT_TRUE(answer);
    auto body = wait(read_rest(*answer, c.limit));
    if (!c.failure) {
      ASSERT_TRUE(body) << body.error().detail;
      EXPECT_EQ(body->size(), 1000u);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, *c.failure);
      EXPECT_EQ(body.error().message, "error decoding response body");
    }
  }
}

TEST_F(HttpClientTest, LargeBodyArrivesInPiecesInOrder) {
  constexpr std::uint64_t size = 32ull * 1024 * 1024;
  FakeHttpServer server;
  server.on("/big", {.generated_length = size});
  auto http = client();
  auto answer = streamed(*http, {.url = server.url("/big")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_length(), size);
  auto result = wait([&]() -> boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    std::uint64_t offset = 0, mismatches = 0;
    for (;;) {
      auto piece = co_await answer->next_chunk();
      if (!piece || piece->empty()) break;
      for (char ch : *piece) mismatches += ch != test::generated_byte(offset++);
    }
    co_return std::pair{offset, mismatches};
  }());
  EXPECT_EQ(result.first, size);
  EXPECT_EQ(result.second, 0u);
}

// Far more than a socket takes at once: the request goes out in a first send and then
// through the asynchronous write, whole and in order.
TEST_F(HttpClientTest, ALargeRequestBodyGoesOutWhole) {
  const std::string body = test::generated_body(16 * 1024 * 1024);
  FakeHttpServer server;
  server.on("/upload", {.status = 201});
  auto http = client();
  auto answer = send(*http, {.method = "POST", .url = server.url("/upload"), .body = body});
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 201u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), body.size());
  EXPECT_TRUE(requests[0].body == body);
}

TEST_F(HttpClientTest, RefusedHeadersSendNothing) {
  FakeHttpServer server;
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"X-A", "a\r\nInjected: 1"},
      {"X-A", "a\nb"},
      {"X-A", "a\rb"},
      {"X-A", std::string("a\0b", 3)},
      {"X-A", "a\x01"},
      {"X-A", "a\x7f"},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
      {"X\r\nY", "v"},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto answer = send(*http, {.url = server.url("/x"), .headers = {{"X-Ok", "1"}, {c.name, c.value}}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientError::Kind::invalid_header);
  }
  auto bad_method = send(*http, {.method = "GET /x HTTP/1.1\r\n", .url = server.url("/x")});
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().kind, ClientError::Kind::invalid_header);
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnOneClient) {
  FakeHttpServer server;
  server.handle([](const test::FakeRequest& r) {
    return FakeResponse{.body = r.path + ":" + r.body, .delay = std::chrono::milliseconds(r.path.size() % 3)};
  });
  auto http = client();
  constexpr int count = 64;
  std::vector<std::future<std::expected<ClientResponse, ClientError>>> futures;
  for (int i = 0; i < count; ++i) {
    futures.push_back(boost::asio::co_spawn(
        pool, http->send({.method = "POST", .url = server.url("/n" + std::to_string(i)), .body = std::to_string(i)}),
        boost::asio::use_future));
  }
  for (int i = 0; i < count; ++i) {
    auto answer = futures[i].get();
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "/n" + std::to_string(i) + ":" + std::to_string(i));
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(count));
}

TEST_F(HttpClientTest, HeadAnswersCarryNoBody) {
  FakeHttpServer server;
  server.on("/h", {.body = "twelve bytes"});
  auto http = client();
  auto answer = streamed(*http, {.method = "HEAD", .url = server.url("/h")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_length(), 12u);
  auto drained = drain(*answer);
  EXPECT_FALSE(drained.error);
  EXPECT_EQ(drained.body, "");
}

// The answers the connection-reuse tests read, each on a server of its own so its
// connections are counted alone.
void script_reuse_cases(FakeHttpServer& server) {
  server.on("/ok", {.body = "ok"});
  server.on("/chunked", {.body = std::string(5000, 'c'), .chunked = true, .piece_size = 1000});
  server.on("/empty", {.status = 204});
  server.on("/closing", {.headers = {{"Connection", "close"}}, .body = "bye"});
  server.on("/until-close", {.body = "all of it", .until_close = true});
  server.on("/short", {.body = "abc", .declared_length = 10});
  server.on("/late", {.body = "late", .delay = 2s});
  server.on("/big", {.generated_length = 4'000'000});
}

TEST_P(KeptConnectionTest, OnlyAnAnswerReadToItsEndLeavesItsConnectionForTheNext) {
  struct Case {
    std::string name;
    ClientRequest first;  // url: the path only
    bool reused;          // whether the request after it goes on the same connection
  };
  const std::vector<Case> cases = {
      {"length-framed body", {.url = "/ok"}, true},
      {"chunked body", {.url = "/chunked"}, true},
      {"no body", {.url = "/empty"}, true},
      {"HEAD", {.method = "HEAD", .url = "/ok"}, true},
      {"POST", {.method = "POST", .url = "/ok", .body = "payload"}, true},
      {"answer says close", {.url = "/closing"}, false},
      {"request says close", {.url = "/ok", .headers = {{"Connection", "keep-alive, close"}}}, false},
      {"body read until close", {.url = "/until-close"}, false},
      {"body broken off", {.url = "/short"}, false},
      {"timed out", {.url = "/late", .timeout = 200ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    script_reuse_cases(server);
    auto http = client();
    ClientRequest first = c.first;
    first.url = server.url(first.url);
    (void)send(*http, first);
    auto next = get(*http, server.url("/ok"));
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(server.connection_count(), c.reused ? 1u : 2u);
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_P(KeptConnectionTest, AStreamedBodyLeftBeforeItsEndClosesItsConnection) {
  struct Case {
    std::string name;
    std::size_t pieces_read;  // before the answer is dropped; all of them: to its end
    bool reused;
  };
  for (const auto& c :
       std::vector<Case>{{"not read", 0, false}, {"half read", 1, false}, {"read to its end", 1000, true}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    script_reuse_cases(server);
    auto http = client();
    {
      auto answer = streamed(*http, {.url = server.url("/big")});
      ASSERT_TRUE(answer);
      for (std::size_t i = 0; i < c.pieces_read; ++i) {
        auto piece = wait(answer->next_chunk());
        ASSERT_TRUE(piece);
        if (piece->empty()) break;
      }
    }
    auto next = get(*http, server.url("/ok"));
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(server.connection_count(), c.reused ? 1u : 2u);
  }
}

TEST_P(KeptConnectionTest, KeptConnectionsAreNotSharedBetweenDestinations) {
  FakeHttpServer a, b;
  a.on("/", {.body = "a"});
  b.on("/", {.body = "b"});
  auto http = client();
  for (int round = 0; round < 3; ++round) {
    auto from_a = get(*http, a.url("/"));
    auto from_b = get(*http, b.url("/"));
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(from_a->body, "a");
    EXPECT_EQ(from_b->body, "b");
  }
  EXPECT_EQ(a.connection_count(), 1u);
  EXPECT_EQ(b.connection_count(), 1u);
}

TEST_P(KeptConnectionTest, AKeptConnectionTheServerEndedIsNoFailure) {
  // The server answers in full and then drops the connection, or sends bytes no request
  // asked for: the next request, whatever its method, must not see it.
  struct Case {
    std::string name;
    std::string method;
    FakeResponse first;
  };
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const std::vector<Case> cases = {
      {"closed, then GET", "GET", {.body = "first", .close_after_answer = true}},
      {"closed, then POST", "POST", {.body = "first", .close_after_answer = true}},
      {"stray bytes, then GET", "GET", {.body = "first", .after_answer = stray}},
      {"stray bytes, then POST", "POST", {.body = "first", .after_answer = stray}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    FakeResponse scripted = c.first;
    const auto sent = std::make_shared<test::FakeGate>();
    scripted.after_answer_sent = sent;
    server.on("/first", scripted);
    server.on("/ok", {.body = "ok"});
    auto http = client();
    auto first = get(*http, server.url("/first"));
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_EQ(first->body, "first");
    // What the server did after its answer has reached the client's socket.
    if (c.first.close_after_answer)
      ASSERT_TRUE(test::eventually([&] { return server.open_connections() == 0; }));
    else
      ASSERT_TRUE(test::eventually([&] { return sent->is_open(); }));
    settle();
    auto next = send(*http, {.method = c.method, .url = server.url("/ok"), .body = "b"});
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_P(KeptConnectionTest, AReusedConnectionStillTimesOutAndAborts) {
  FakeHttpServer server;
  server.on("/ok", {.body = "ok"});
  server.on("/late", {.body = "late", .delay = 1h});
  auto http = client();

  ASSERT_TRUE(get(*http, server.url("/ok")));
  auto timed = send(*http, {.url = server.url("/late"), .timeout = 200ms});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ClientError::Kind::timeout);

  ASSERT_TRUE(get(*http, server.url("/ok")));
  auto abort = std::make_shared<RequestAbort>();
  const auto before = server.request_count();
  auto pending = boost::asio::co_spawn(runner, http->send_streamed({.url = server.url("/late"), .abort = abort}),
                                       boost::asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return server.request_count() == before + 1; }));
  abort->abort();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto aborted = pending.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, ClientError::Kind::aborted);

  // Each request went on the connection the one before it left: two were opened, the
  // second after the timeout closed the first.
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_P(KeptConnectionTest, AnIdempotentRequestGoesAgainOnlyWhenItsKeptConnectionEndedBeforeAnyAnswer) {
  // The second request on the first connection meets `second`; a request on any later
  // connection is answered.
  struct Case {
    std::string name;
    std::string method;
    FakeResponse second;
    bool answered;
    std::size_t requests, connections;
    ClientError::Kind failure = ClientError::Kind::io;  // when not answered
  };
  const std::vector<Case> cases = {
      {"closed without an answer", "GET", {.close_before_answer = true}, true, 3, 2},
      {"closed without an answer, POST (not idempotent)", "POST", {.close_before_answer = true}, false, 2, 1},
      {"closed without an answer, PUT", "PUT", {.close_before_answer = true}, true, 3, 2},
      {"broke off after the head",
       "GET",
       {.body = "abc", .declared_length = 10},
       false,
       2,
       1,
       ClientError::Kind::truncated},
      {"broke off mid-body",
       "GET",
       {.generated_length = 100'000, .cut_after = 5000},
       false,
       2,
       1,
       ClientError::Kind::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    std::atomic<int> on_first{0};
    server.handle([&](const test::FakeRequest& r) {
      if (r.connection == 1 && ++on_first == 2) return c.second;
      return FakeResponse{.body = "ok"};
    });
    auto http = client();
    ASSERT_TRUE(send(*http, {.method = c.method, .url = server.url("/x"), .body = "b"}));
    auto next = send(*http, {.method = c.method, .url = server.url("/x"), .body = "b"});
    if (c.answered) {
      ASSERT_TRUE(next) << next.error().detail;
      EXPECT_EQ(next->body, "ok");
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, c.failure);
    }
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(server.connection_count(), c.connections);
  }
}

// A request holds what it needs of its client: one whose client is gone before its answer
// came still gets it, on a network thread and elsewhere (the race-detector and address
// sanitizer runs of this test are what would see a client's parts used after they went).
TEST_P(KeptConnectionTest, ARequestOutlivesItsClient) {
  FakeHttpServer server;
  server.on("/late", {.body = "late", .delay = 100ms});
  for (int round = 0; round < 3; ++round) {
    auto http = client();
    auto pending = boost::asio::co_spawn(runner, http->send({.url = server.url("/late")}), boost::asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return server.request_count() == static_cast<std::size_t>(round + 1); }));
    http.reset();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "late");
  }
}

TEST_F(HttpClientTest, RequestsFromManyThreadsShareKeptConnections) {
  FakeHttpServer server;
  server.handle([](const test::FakeRequest& r) {
    FakeResponse answer{.body = r.path + ":" + r.body};
    answer.chunked = r.path.size() % 2 == 0;
    return answer;
  });
  auto http = client();
  constexpr int threads = 8, per_thread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = send(*http, {.method = "POST", .url = server.url(path), .body = std::to_string(i)});
        if (!answer || answer->body != path + ":" + std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(threads * per_thread));
  // A connection is free again before its request returns, so no more are opened than
  // requests run at once.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(threads));
}

INSTANTIATE_TEST_SUITE_P(Runners, KeptConnectionTest, ::testing::Values(Runner::elsewhere, Runner::network_thread),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace hm::http

namespace hm::http {
namespace {

class HttpClientTlsTest : public HttpClientTest {};

TEST_F(HttpClientTlsTest, CertificatesAndHostNamesAreVerified) {
  const auto for_localhost = test::FakeTlsIdentity::self_signed("localhost");
  const auto for_address = test::FakeTlsIdentity::self_signed("127.0.0.1");
  test::FakeHttpServer named(for_localhost), numbered(for_address);
  named.on("/", {.body = "secure"});
  numbered.on("/", {.body = "secure"});
  struct Case {
    std::string name;
    const test::FakeHttpServer& server;
    std::string url;
    std::vector<std::string> extra_roots;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"untrusted self-signed", named, named.localhost_url("/"), {}, false},
      {"trusted, name matches", named, named.localhost_url("/"), {for_localhost.certificate_pem}, true},
      {"trusted, address not in certificate", named, named.url("/"), {for_localhost.certificate_pem}, false},
      {"trusted, address matches", numbered, numbered.url("/"), {for_address.certificate_pem}, true},
      {"another certificate trusted", numbered, numbered.url("/"), {for_localhost.certificate_pem}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = local_client_config();
    config.extra_root_certificates = c.extra_roots;
    auto http = client(config);
    const std::size_t before = c.server.request_count();
    auto answer = get(*http, c.url);
    if (c.answered) {
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->body, "secure");
      EXPECT_EQ(c.server.request_count(), before + 1);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ClientError::Kind::tls);
      EXPECT_THAT(answer.error().detail, HasSubstr("certificate verify failed"));
      EXPECT_EQ(answer.error().message, "error sending request for url (" + c.url + ")");
      EXPECT_EQ(c.server.request_count(), before);
    }
  }
}

TEST_F(HttpClientTlsTest, BodyFramingsOverTls) {
  const auto identity = test::FakeTlsIdentity::self_signed("localhost");
  test::FakeHttpServer server(identity);
  const std::string text = test::generated_body(200'000);
  server.on("/close", {.body = text, .until_close = true});
  server.on("/chunked", {.body = text, .chunked = true, .piece_size = 5000});
  server.on("/short", {.body = "abc", .declared_length = 10});
  ClientConfig config = local_client_config();
  config.extra_root_certificates = {identity.certificate_pem};
  auto http = client(config);
  for (const char* path : {"/close", "/chunked"}) {
    SCOPED_TRACE(path);
    auto answer = get(*http, server.localhost_url(path));
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_TRUE(answer->body == text);
  }
  auto cut = get(*http, server.localhost_url("/short"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ClientError::Kind::io);
}

TEST_F(HttpClientTlsTest, KeptTlsConnectionsServeTheNextRequest) {
  const auto identity = test::FakeTlsIdentity::self_signed("localhost");
  test::FakeHttpServer server(identity);
  server.on("/", {.body = "secure"});
  server.on("/bye", {.body = "secure", .close_after_answer = true});
  ClientConfig config = local_client_config();
  config.extra_root_certificates = {identity.certificate_pem};
  auto http = client(config);
  for (const char* path : {"/", "/", "/bye", "/"}) {
    SCOPED_TRACE(path);
    auto answer = get(*http, server.localhost_url(path));
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "secure");
  }
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace hm::http
