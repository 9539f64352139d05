// The read that tells Asio's reactor when it drained the socket, on real sockets on
// 127.0.0.1. What it must never do is call a socket drained that still has something to
// give: an end or a reset that came with the bytes it read would then never be seen by
// the read after it.
#include "core/sys/receive_when_ready.hpp"
#include "support/loopback_pair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// The peer's side of a connection, plain blocking calls.
class Peer {
 public:
  explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {}
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  void end() { ::shutdown(fd(), SHUT_WR); }
  void close() { socket_.close(); }
  void reset() {
    linger now{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    socket_.close();
  }
  // Lets what was sent reach the other side before its context runs.
  static void settle() { std::this_thread::sleep_for(20ms); }

 private:
  int fd() { return socket_.native_handle(); }
  tcp::socket socket_;
};

// When our side asks for the peer's end among the socket's events: at once (as the
// server and the client do when they get a socket), only once the peer has already sent
// and ended (a connection accepted after its client did both), or never (its reads then
// never call it drained).
enum class Report { at_once, after_the_peer, never };

const char* name_of(Report r) {
  switch (r) {
    case Report::at_once: return "reported at once";
    case Report::after_the_peer: return "reported after the peer";
    case Report::never: return "never reported";
  }
  return "?";
}

struct Connected {
  asio::io_context context{1};
  tcp::socket socket{context};
  std::optional<Peer> peer;

  explicit Connected(Report report = Report::at_once) {
    auto [ours, theirs] = hm::test::loopback_pair(context, context);
    socket = std::move(ours);
    if (report == Report::at_once) hm::net::report_peer_end(socket);
    peer.emplace(std::move(theirs));
  }
};

struct Outcome {
  bool ended = false;
  error_code ec;
  std::string bytes;
};

// Starts one read into `room` and runs the context until it has ended (or a bound that
// only a read that never ends reaches).
void read_into(Connected& c, char (&room)[64], Outcome& out, bool start_only = false) {
  hm::net::receive_when_ready(c.socket, asio::buffer(room), [&out, &room](const error_code& ec, std::size_t n) {
    out.ended = true;
    out.ec = ec;
    out.bytes.assign(room, n);
  });
  if (start_only) return;
  c.context.restart();
  c.context.run_for(5s);
}

Outcome read_once(Connected& c) {
  static char room[64];
  Outcome out;
  read_into(c, room, out);
  return out;
}

enum class Then { nothing_more, end, close, reset };

const char* name_of(Then then) {
  switch (then) {
    case Then::nothing_more: return "nothing more";
    case Then::end: return "end";
    case Then::close: return "close";
    case Then::reset: return "reset";
  }
  return "?";
}

void peer_does(Peer& peer, Then then) {
  switch (then) {
    case Then::nothing_more: break;
    case Then::end: peer.end(); break;
    case Then::close: peer.close(); break;
    case Then::reset: peer.reset(); break;
  }
}

// The bytes, then what the peer did right behind them, all there before the reader's
// context runs: the first read brings the bytes, the second what followed. With the read
// started before the bytes came, they reach it from the reactor's round, with the
// socket's events; started after, from its first try.
TEST(ReceiveWhenReady, WhatCameRightBehindTheBytesIsSeenByTheNextRead) {
  for (const Report report : {Report::at_once, Report::after_the_peer, Report::never})
    for (const bool waiting_first : {true, false}) {
      if (report == Report::after_the_peer && waiting_first) continue;  // a read comes after the report
      for (const Then then : {Then::end, Then::close, Then::reset}) {
        SCOPED_TRACE(std::string(name_of(then)) + (waiting_first ? ", read waiting first" : ", read started after") +
                     ", " + name_of(report));
        Connected c(report);
        char room[64];
        Outcome first;
        if (waiting_first) read_into(c, room, first, true);
        c.peer->send("hello");
        peer_does(*c.peer, then);
        Peer::settle();
        if (report == Report::after_the_peer) hm::net::report_peer_end(c.socket);
        if (waiting_first) {
          c.context.run_for(5s);
        } else {
          read_into(c, room, first);
        }
        ASSERT_TRUE(first.ended);
        EXPECT_FALSE(first.ec) << first.ec.message();
        EXPECT_EQ(first.bytes, "hello");

        const Outcome second = read_once(c);
        ASSERT_TRUE(second.ended) << "the read after the bytes never ended";
        if (then == Then::reset)
          EXPECT_EQ(second.ec, asio::error::connection_reset) << second.ec.message();
        else
          EXPECT_EQ(second.ec, asio::error::eof) << second.ec.message();
      }
    }
}

// What lets a read that emptied the socket call it drained, so the next one waits
// without a try: the socket was reported, and the events the reactor last took for it
// hold no end.
TEST(ReceiveWhenReady, OnlyAReportedSocketWithNoEndInItsLastEventsMayBeCalledDrained) {
  namespace rd = hm::net::receive_detail;
  const auto drained_allowed = [](Connected& c) {
    return rd::may_drain(rd::SocketAccess::implementation(c.socket).reactor_data_);
  };
  Connected never(Report::never);
  EXPECT_FALSE(drained_allowed(never));
  Connected reported;
  EXPECT_TRUE(drained_allowed(reported));
  reported.peer->send("hello");
  Peer::settle();
  EXPECT_EQ(read_once(reported).bytes, "hello");
  EXPECT_TRUE(drained_allowed(reported));
  // Reported twice: the same.
  hm::net::report_peer_end(reported.socket);
  EXPECT_TRUE(drained_allowed(reported));

  // The end taken with the bytes, by a read waiting for them.
  Connected ended;
  char room[64];
  Outcome first;
  read_into(ended, room, first, true);
  ended.peer->send("bye");
  ended.peer->end();
  Peer::settle();
  ended.context.run_for(5s);
  EXPECT_EQ(first.bytes, "bye");
  EXPECT_FALSE(drained_allowed(ended));
  EXPECT_EQ(read_once(ended).ec, asio::error::eof);
}

// A drained socket's next read, this kind or Asio's own, waits for what comes later and
// gets it, and a read of a full buffer leaves the rest for the next one.
TEST(ReceiveWhenReady, LaterBytesAndTheRestOfAFullReadReachTheNextRead) {
  Connected c;
  c.peer->send("first");
  Peer::settle();
  EXPECT_EQ(read_once(c).bytes, "first");

  // Asio's own read after a drained one.
  char asio_room[64];
  std::optional<std::string> got;
  c.socket.async_read_some(asio::buffer(asio_room), [&](const error_code& ec, std::size_t n) {
    got = ec ? "error" : std::string(asio_room, n);
  });
  c.context.restart();
  c.context.poll();
  EXPECT_FALSE(got) << "nothing was there yet";
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    c.peer->send("second");
  });
  c.context.run_for(5s);
  later.join();
  EXPECT_EQ(got, "second");

  const std::string big(100, 'x');
  c.peer->send(big);
  Peer::settle();
  std::string all;
  for (int i = 0; i < 2; ++i) {
    const Outcome part = read_once(c);
    ASSERT_TRUE(part.ended);
    all += part.bytes;
  }
  EXPECT_EQ(all, big);
}

TEST(ReceiveWhenReady, APendingReadEndsWhenCancelledOrClosed) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    Connected c;
    char room[64];
    Outcome out;
    read_into(c, room, out, true);
    c.context.poll();
    EXPECT_FALSE(out.ended);
    if (close)
      c.socket.close();
    else
      c.socket.cancel();
    c.context.restart();
    c.context.run_for(5s);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.ec, asio::error::operation_aborted);
  }
  // A socket that is not open ends the read at once.
  asio::io_context context{1};
  tcp::socket closed(context);
  char room[8];
  std::optional<error_code> ended;
  hm::net::receive_when_ready(closed, asio::buffer(room), [&](const error_code& ec, std::size_t) { ended = ec; });
  context.run_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

// A read still pending when its context goes: its callback is not called, and what the
// callback holds is freed.
TEST(ReceiveWhenReady, AReadPendingAtTheContextsEndIsDroppedUncalled) {
  auto held = std::make_shared<int>(0);
  bool called = false;
  {
    Connected c;
    char room[64];
    hm::net::receive_when_ready(c.socket, asio::buffer(room),
                                [held, &called](const error_code&, std::size_t) { called = true; });
    c.context.poll();
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(held.use_count(), 1);
}

// On an executor other than its context's own (a strand), the read is Asio's plain one.
TEST(ReceiveWhenReady, ASocketOnAStrandGetsAPlainRead) {
  Connected c;
  tcp::socket on_strand(asio::make_strand(c.context), tcp::v4(), c.socket.release());
  c.peer->send("strand");
  char room[64];
  std::optional<std::string> got;
  hm::net::receive_when_ready(on_strand, asio::buffer(room),
                              [&](const error_code& ec, std::size_t n) { got = ec ? "error" : std::string(room, n); });
  c.context.run_for(5s);
  EXPECT_EQ(got, "strand");
}

}  // namespace
