// The gateway's connection time limits, shortened for the tests, through a real gateway
// on 127.0.0.1. Times are only compared in order: a connection is never closed before
// its limit has run from a moment the test took before the server could start it.
#include "core/gateway/gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/raw_connection.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hm::test::raw_request;
using hm::test::RawConnection;
using hm::test::TestGateway;

// A descriptor for each client connection and one for each of the gateway's.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
  limit.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// A plain client socket connected to 127.0.0.1:port, non-blocking once connected.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the gateway has closed the connection (end of stream or reset).
bool closed_by_gateway(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char scratch[4096];
  const auto n = ::recv(fd, scratch, sizeof scratch, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(GatewayLimits, DribblingHeadsAreClosedAfterTheirLimitWhileHealthAnswers) {
  constexpr int count = 2000;
  // Long enough that opening every connection and asking for health fit well inside it.
  const hm::http::ServerLimits limits{.request_head = 15s, .body_idle = 15s};
  allow_descriptors(2 * count + 512);
  if (HasFatalFailure() || IsSkipped()) return;
  auto gw = TestGateway::start(hm::test::test_config(), nullptr, limits);
  ASSERT_TRUE(gw);

  struct Dribbler {
    int fd = -1;
    Clock::time_point before_connect;
    std::optional<Clock::time_point> closed_at;
  };
  std::vector<Dribbler> dribblers(count);
  const std::string start = "GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (auto& d : dribblers) {
    d.before_connect = Clock::now();
    d.fd = connect_to(gw->port());
    ASSERT_GE(d.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::send(d.fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  auto close_all = [&] {
    for (auto& d : dribblers)
      if (d.fd >= 0) ::close(d.fd);
  };

  // The gateway still answers while every one of them holds a connection.
  EXPECT_EQ(gw->get("/_core/health").status, 200u);
  const auto health_done = Clock::now();
  if (health_done < dribblers.front().before_connect + limits.request_head) {
    int closed = 0;
    for (auto& d : dribblers) closed += closed_by_gateway(d.fd) ? 1 : 0;
    EXPECT_EQ(closed, 0) << "connections closed before their limit";
  }

  // A byte now and then, until the gateway has closed them all.
  const auto give_up = Clock::now() + limits.request_head + 180s;
  int open = count;
  while (open > 0 && Clock::now() < give_up) {
    for (auto& d : dribblers) {
      if (d.closed_at) continue;
      if (closed_by_gateway(d.fd)) {
        d.closed_at = Clock::now();
        --open;
        continue;
      }
      ::send(d.fd, "a", 1, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(500ms);
  }
  close_all();
  EXPECT_EQ(open, 0) << "connections still open long after their limit";
  int early = 0;
  for (const auto& d : dribblers)
    if (d.closed_at && *d.closed_at < d.before_connect + limits.request_head) ++early;
  EXPECT_EQ(early, 0) << "connections closed before their limit";
  // The gateway is unharmed.
  EXPECT_EQ(gw->get("/_core/health").status, 200u);
}

TEST(GatewayLimits, ABodyThatStopsArrivingIsClosedAfterItsLimit) {
  const hm::http::ServerLimits limits{.request_head = 60s, .body_idle = 2s};
  hm::test::FakeHttpServer upstream;
  auto config = hm::test::test_config();
  config.api_upstream = upstream.url();
  auto gw = TestGateway::start(config, nullptr, limits);
  ASSERT_TRUE(gw);
  const std::string body = R"({"mode":"cloud-offline"})";
  for (const std::string target : {"/_core/mode", "/api/upload"}) {
    SCOPED_TRACE(target);
    // A body that keeps coming, a piece at a time well inside the limit, is read to its
    // end however long it takes as a whole (here longer than the limit).
    {
      RawConnection conn(gw->port());
      conn.send(raw_request("POST", target,
                            {{"Host", "127.0.0.1"},
                             {"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(body.size())}}));
      constexpr std::size_t pieces = 6;  // 3 s in all
      const std::size_t piece = (body.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(conn.send(body.substr(at, piece)));
      }
      const auto answer = conn.read_answer();
      EXPECT_EQ(answer.status, target == "/_core/mode" ? 200u : 404u) << answer.body;
    }
    // A body that stops is given up, not before the limit ran from its last byte.
    RawConnection conn(gw->port());
    const auto before_last_byte = Clock::now();
    conn.send(raw_request(
        "POST", target,
        {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
        body.substr(0, 5)));
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_GE(Clock::now(), before_last_byte + limits.body_idle);
  }
  // Nothing of the stopped bodies reached the upstream.
  EXPECT_EQ(upstream.request_count(), 1u);
}

// A route's answer and a proxied one alike: after a proxied answer the next head is
// awaited on the read the proxy's watch left, which the limit ends too.
TEST(GatewayLimits, AnIdleKeptAliveConnectionIsClosedAfterItsLimit) {
  const hm::http::ServerLimits limits{.request_head = 3s, .body_idle = 60s};
  hm::test::FakeHttpServer upstream;
  upstream.on("/api/x", {.body = "x"});
  auto config = hm::test::test_config();
  config.api_upstream = upstream.url();
  for (const std::string target : {"/_core/health", "/api/x"}) {
    SCOPED_TRACE(target);
    auto gw = TestGateway::start(config, nullptr, limits);
    ASSERT_TRUE(gw);
    RawConnection conn(gw->port());
    // The limit runs again from each answer: four requests, each sent after a pause
    // shorter than the limit, all answered on the one connection, which by then is older
    // than it.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(conn.send(raw_request("GET", target, {{"Host", "127.0.0.1"}})));
      ASSERT_EQ(conn.read_answer().status, 200u) << i;
    }
    const auto sent = Clock::now();
    ASSERT_TRUE(conn.send(raw_request("GET", target, {{"Host", "127.0.0.1"}})));
    ASSERT_EQ(conn.read_answer().status, 200u);
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_GE(Clock::now(), sent + limits.request_head);
  }
}

TEST(GatewayLimits, UpgradedConnectionsAndStreamedAnswersAreNotCut) {
  const hm::http::ServerLimits limits{.request_head = 1s, .body_idle = 1s};
  hm::test::FakeHttpServer api;
  hm::test::FakeWsServer web;
  api.on("/api/slow", {.generated_length = 8 * 1024, .piece_size = 1024, .piece_delay = 400ms});
  auto config = hm::test::test_config();
  config.api_upstream = api.url();
  config.web_upstream = web.http_url();
  auto gw = TestGateway::start(config, nullptr, limits);
  ASSERT_TRUE(gw);

  hm::test::WsTestClient client;
  ASSERT_TRUE(client.connect(gw->port(), "/live"));
  std::this_thread::sleep_for(3s);
  client.send({hm::test::WsEvent::Kind::text, "still here", 0});
  EXPECT_EQ(client.next_non_pong().payload, "still here");

  // About three seconds of body, over a connection whose limits are one second.
  RawConnection conn(gw->port());
  conn.send(raw_request("GET", "/api/slow", {{"Host", "127.0.0.1"}}));
  const auto answer = conn.read_answer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, hm::test::generated_body(8 * 1024));
}

}  // namespace
