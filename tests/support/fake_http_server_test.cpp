// The fake server's wire behaviour, checked byte by byte with plain sockets, so tests
// that rely on it (truncation, chunking, closing) test what they think they test.
#include "support/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace hm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Writes `bytes` on a fresh connection and reads until the server closes it.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The whole request is written before any reading starts, so this suits short inputs that need
  // no answer halfway through.
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  // The server's close shows up here as an end-of-file error, which is the expected way out.
  // Passing ec keeps read from throwing, and the bytes received before the close stay in out.
  boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
  return out;
}

// The Connection: close header is what lets raw_exchange return, since it reads until the server
// closes the socket.
std::string get_and_close(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(FakeHttpServerTest, WireFramings) {
  FakeHttpServer server;
  server.on("/len", {.body = "hello"});
  server.on("/short", {.body = "abc", .declared_length = 10});
  server.on("/chunked", {.body = "hello world", .chunked = true, .piece_size = 5});
  server.on("/cut", {.body = "hello world", .chunked = true, .piece_size = 5, .cut_after = 5});
  server.on("/close", {.body = "until the end", .until_close = true});
  server.on("/gen", {.chunked = false, .generated_length = 30});
  // The scripted headers carry their own length in lower case and a repeated name. The expected
  // head below holds them as one unbroken run, so an added length between them or a merged X-A
  // would fail the case.
  server.on("/own", {.headers = {{"content-length", "2"}, {"X-A", "1"}, {"X-A", "2"}}, .body = "ok"});
  server.on("/gone", {.close_before_answer = true});
  struct Case {
    std::string target;
    std::string head_part;
    std::string tail;
  };
  // Most tails begin with the blank line that ends the head, which pins the body from its first
  // byte to its last. For /chunked, 11 bytes in pieces of 5 give chunks of 5, 5 and 1 and then the
  // zero chunk. For /cut, the stream stops after the first 5 bytes, so neither a second chunk nor
  // the zero chunk may appear.
  const std::vector<Case> cases = {
      {"/len", "\r\nContent-Length: 5\r\n\r\n", "\r\n\r\nhello"},
      {"/short", "\r\nContent-Length: 10\r\n\r\n", "\r\n\r\nabc"},
      {"/chunked", "\r\nTransfer-Encoding: chunked\r\n\r\n", "\r\n\r\n5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n"},
      {"/cut", "\r\nTransfer-Encoding: chunked\r\n\r\n", "\r\n\r\n5\r\nhello\r\n"},
      {"/close", "\r\nConnection: close\r\n\r\n", "\r\n\r\nuntil the end"},
      {"/gen", "\r\nContent-Length: 30\r\n\r\n", "\r\n\r\n" + generated_body(30)},
      {"/own", "\r\ncontent-length: 2\r\nX-A: 1\r\nX-A: 2\r\n\r\n", "\r\n\r\nok"},
      {"/missing", "HTTP/1.1 404 Not Found\r\n", "no scripted answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string raw = get_and_close(server.port(), c.target);
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 "));
    EXPECT_THAT(raw, HasSubstr(c.head_part));
    EXPECT_THAT(raw, EndsWith(c.tail));
  }
  // Not even a status line may arrive, so the whole exchange is empty.
  EXPECT_EQ(get_and_close(server.port(), "/gone"), "");
  // A HEAD answer announces the 5 bytes a GET would carry but must end at the blank line.
  EXPECT_THAT(get_and_close(server.port(), "/len", "HEAD"), EndsWith("Content-Length: 5\r\n\r\n"));
}

TEST(FakeHttpServerTest, RecordsRequestsInOrderOnAKeptConnection) {
  FakeHttpServer server;
  server.handle([](const FakeRequest& r) { return FakeResponse{.status = 202, .body = r.method + " " + r.body}; });
  // Both requests go out in one write. The first lacks Connection: close, so the server has to
  // keep the connection and find where the chunked body ends (3 + 2 bytes, "abcde") before it can
  // read the second.
  const std::string raw = raw_exchange(server.port(),
                                       "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nX-D: 1\r\nAccept: */*\r\nX-D: 2\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                       "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_THAT(raw, HasSubstr("POST abcde"));
  // The GET has no body, so its answer is the method and a space. Finding that at the very end
  // shows that the answers came in request order.
  EXPECT_THAT(raw, EndsWith("GET "));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?q=1");
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].body, "abcde");
  // The two X-D headers stand apart with Accept between them, so this fails if headers are sorted,
  // merged or grouped by name.
  EXPECT_THAT(requests[0].headers, ElementsAre(Pair("Host", "x"), Pair("X-D", "1"), Pair("Accept", "*/*"),
                                               Pair("X-D", "2"), Pair("Transfer-Encoding", "chunked")));
  EXPECT_EQ(requests[1].target, "/b");
  EXPECT_EQ(server.connection_count(), 1u);
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace hm::test
