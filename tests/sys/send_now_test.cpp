// The send that never waits, on real sockets on 127.0.0.1: small pieces go out joined,
// large ones gathered, and either way the peer gets every byte in order, a full send
// buffer takes nothing without an error, and a send to a closed peer fails without a
// signal.
#include "core/sys/net.hpp"
#include "support/loopback_pair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Pair {
  asio::io_context context;
  tcp::socket ours{context};
  tcp::socket theirs{context};

  Pair() { std::tie(ours, theirs) = hm::test::loopback_pair(context, context); }

  // Reads exactly `n` bytes on the peer's side.
  std::string receive(std::size_t n) {
    std::string got(n, '\0');
    asio::read(theirs, asio::buffer(got));
    return got;
  }
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST(SendNow, EveryLayoutOfPiecesArrivesWholeAndInOrder) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one piece", {177}},
      {"a head and a small body, joined", {150, 27}},
      {"an empty piece among them", {40, 0, 12, 3}},
      {"together exactly the joining bound", {2000, 48}},
      {"one byte past the bound, gathered", {2000, 49}},
      {"a large body", {300, 200 * 1024}},
      {"many small pieces", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    std::vector<std::string> pieces;
    std::string expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(pattern(c.sizes[i], static_cast<char>('a' + i)));
      expected += pieces.back();
    }
    std::vector<iovec> buffers;
    for (auto& p : pieces) buffers.push_back({p.data(), p.size()});
    std::string got;
    std::thread reader([&] { got = pair.receive(expected.size()); });
    std::size_t sent = 0;
    error_code ec;
    // The socket may take a large send in parts: what is left goes again from where it
    // stopped, as the asynchronous write does.
    while (sent < expected.size() && !ec) {
      std::vector<iovec> rest;
      std::size_t skip = sent;
      for (const auto& b : buffers) {
        if (skip >= b.iov_len) {
          skip -= b.iov_len;
          continue;
        }
        rest.push_back({static_cast<char*>(b.iov_base) + skip, b.iov_len - skip});
        skip = 0;
      }
      sent += hm::net::send_now(pair.ours.native_handle(), rest.data(), rest.size(), ec);
      if (sent < expected.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, expected.size());
    EXPECT_TRUE(got == expected);
  }
}

TEST(SendNow, AFullSendBufferTakesNothingAndIsNoError) {
  Pair pair;
  const int small = 4096;
  ::setsockopt(pair.ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.theirs.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(1024, 'x');
  std::string head(100, 'h');
  error_code ec;
  std::size_t total = 0;
  // Small joined sends until the buffers are full: then one takes nothing.
  for (int i = 0; i < 100'000; ++i) {
    iovec pieces[2] = {{head.data(), head.size()}, {chunk.data(), chunk.size()}};
    const auto n = hm::net::send_now(pair.ours.native_handle(), pieces, 2, ec);
    ASSERT_FALSE(ec) << ec.message();
    total += n;
    if (n == 0) break;
  }
  iovec again[2] = {{head.data(), head.size()}, {chunk.data(), chunk.size()}};
  EXPECT_EQ(hm::net::send_now(pair.ours.native_handle(), again, 2, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_GT(total, 0u);
}

TEST(SendNow, ASendToAClosedPeerFailsWithoutASignal) {
  Pair pair;
  linger now{1, 0};
  ::setsockopt(pair.theirs.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  pair.theirs.close();  // a reset
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string bytes(64, 'z');
  for (const std::size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    iovec pieces[2] = {{bytes.data(), 32}, {bytes.data() + 32, 32}};
    error_code ec;
    EXPECT_EQ(hm::net::send_now(pair.ours.native_handle(), pieces, count, ec), 0u);
    EXPECT_TRUE(ec);  // reset, then broken pipe: never a SIGPIPE ending the test
  }
}

}  // namespace
