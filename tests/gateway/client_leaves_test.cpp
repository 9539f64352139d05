// Clients that leave while the gateway proxies their request: the upstream exchange ends
// with them, descriptors come back, and clients that stay (pipelining ones included) get
// every answer. Through a real gateway on 127.0.0.1 to the fake upstream, which like a
// real server notices when the gateway closes its side.
#include "core/base/env.hpp"
#include "core/sys/io_threads.hpp"
#include "support/eventually.hpp"
#include "support/proxied_gateway.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using hm::test::eventually;
using hm::test::FakeGate;
using hm::test::FakeResponse;
using Proxied = hm::test::ProxiedGateway;

// How a client goes: close() (a FIN), a reset (close with a zero linger), or a half-close
// of its sending side with the socket kept open.
enum class Leave { close, reset, half_close };
const char* name_of(Leave how) {
  switch (how) {
    case Leave::close: return "close";
    case Leave::reset: return "reset";
    case Leave::half_close: return "half-close";
  }
  return "?";
}
constexpr Leave all_ways[] = {Leave::close, Leave::reset, Leave::half_close};

// A plain client socket on 127.0.0.1; every read and write is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has arrived (anywhere in what came so far).
  bool read_until(std::string_view text) {
    char chunk[16 * 1024];
    while (received.find(text) == std::string::npos) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the gateway ends the connection, reading what it still sends.
  bool ended_by_gateway() {
    char chunk[4096];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void leave(Leave how) {
    if (how == Leave::half_close) {
      ::shutdown(fd_, SHUT_WR);
      return;
    }
    if (how == Leave::reset) {
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// An event stream that sends one event and then stays silent for good.
const std::string first_event = "data: one\n\n";
FakeResponse silent_event_stream(std::shared_ptr<FakeGate> never) {
  return FakeResponse{.headers = {{"Content-Type", "text/event-stream"}},
                      .body = first_event + "data: two\n\n",
                      .chunked = true,
                      .holds = {{first_event.size(), std::move(never)}}};
}

TEST(ClientLeaves, SilentEventStreamsAbandonedByManyClientsEndAtTheUpstream) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  auto never = std::make_shared<FakeGate>();
  p.upstream.on("/api/events", silent_event_stream(never));
  const auto before = open_descriptors();

  constexpr int count = 30;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(p.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/api/events")));
  }
  for (auto& c : clients) ASSERT_TRUE(c->read_until(first_event)) << c->received;
  // Every stream is open at the upstream at once, and none would ever end by itself.
  EXPECT_EQ(p.upstream.open_connections(), static_cast<std::size_t>(count));

  for (int i = 0; i < count; ++i) clients[i]->leave(all_ways[i % 3]);
  EXPECT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; }))
      << p.upstream.open_connections() << " streams still open at the upstream";
  // A half-closed client is closed by the gateway too.
  for (int i = 0; i < count; ++i) {
    if (all_ways[i % 3] != Leave::half_close) continue;
    EXPECT_TRUE(clients[i]->ended_by_gateway()) << i;
  }
  clients.clear();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before";
  EXPECT_EQ(p.upstream.request_count(), static_cast<std::size_t>(count));
  EXPECT_EQ(hm::test::http_request(p.port(), "GET", "/_core/health").status, 200u);
}

TEST(ClientLeaves, ASlowAnswerAbandonedByItsClientEndsAtTheUpstream) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  // Far longer than any test runs: only the client leaving can end it.
  p.upstream.on("/api/slow", {.body = "late", .delay = 1h});
  for (const Leave how : all_ways) {
    SCOPED_TRACE(name_of(how));
    const auto seen = p.upstream.request_count();
    Client c(p.port());
    ASSERT_TRUE(c.send(get("/api/slow")));
    ASSERT_TRUE(eventually([&] { return p.upstream.request_count() == seen + 1; }));
    ASSERT_EQ(p.upstream.open_connections(), 1u);
    c.leave(how);
    EXPECT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; }));
    // A client that only half-closed gets no answer: the exchange ended with it.
    if (how == Leave::half_close) {
      EXPECT_TRUE(c.ended_by_gateway());
      EXPECT_EQ(c.received, "");
    }
  }
  // A half-close that comes right behind the request is seen as well.
  {
    const auto seen = p.upstream.request_count();
    Client c(p.port());
    ASSERT_TRUE(c.send(get("/api/slow")));
    c.leave(Leave::half_close);
    EXPECT_TRUE(c.ended_by_gateway());
    EXPECT_EQ(c.received, "");
    EXPECT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; }));
    EXPECT_LE(p.upstream.request_count(), seen + 1);
  }
  // Nothing of it stays behind: the next request is answered as usual.
  EXPECT_EQ(hm::test::http_request(p.port(), "GET", "/api/other").status, 404u);
}

// On a kept connection the gateway reads the next request with the read its watch left,
// which tells the reactor when it drained the socket; a client that leaves right behind
// that request, its end in the same read, is still seen.
TEST(ClientLeaves, AClientLeavingRightBehindItsNextRequestEndsItsExchange) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  p.upstream.on("/api/quick", {.body = "quick"});
  p.upstream.on("/api/slow", {.body = "late", .delay = 1h});
  for (const Leave how : all_ways) {
    SCOPED_TRACE(name_of(how));
    for (int round = 0; round < 20; ++round) {
      Client c(p.port());
      ASSERT_TRUE(c.send(get("/api/quick")));
      ASSERT_TRUE(c.read_until("quick"));
      ASSERT_TRUE(c.send(get("/api/slow")));
      c.leave(how);
      ASSERT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; })) << "round " << round;
    }
  }
  EXPECT_EQ(hm::test::http_request(p.port(), "GET", "/api/quick").status, 200u);
}

TEST(ClientLeaves, PipelinedRequestsStillWork) {
  Proxied p;
  ASSERT_TRUE(p.gateway);
  p.upstream.on("/api/a", {.body = "first"});
  p.upstream.on("/api/c", {.body = "third"});
  auto gate = std::make_shared<FakeGate>();
  p.upstream.on("/api/held", {.body = "0123456789", .chunked = true, .piece_size = 5, .holds = {{5, gate}}});
  p.upstream.handle([](const hm::test::FakeRequest& r) { return FakeResponse{.body = "echo:" + r.body}; });

  // Three requests in one write, a body among them: three answers in order.
  {
    Client c(p.port());
    ASSERT_TRUE(c.send(get("/api/a") + "POST /api/b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nxyz" +
                       get("/api/c")));
    ASSERT_TRUE(c.read_until("third")) << c.received;
    const auto first = c.received.find("first"), second = c.received.find("echo:xyz"), third = c.received.find("third");
    EXPECT_NE(first, std::string::npos) << c.received;
    EXPECT_NE(second, std::string::npos) << c.received;
    EXPECT_NE(third, std::string::npos) << c.received;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
  }
  // The next request sent while an answer is still under way waits its turn and is answered
  // after it, whole.
  {
    Client c(p.port());
    ASSERT_TRUE(c.send(get("/api/held")));
    ASSERT_TRUE(c.read_until("01234"));
    ASSERT_TRUE(c.send("POST /api/next HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nafter"));
    // Room for the gateway to take those bytes in while it waits for the upstream.
    std::this_thread::sleep_for(200ms);
    gate->open();
    ASSERT_TRUE(c.read_until("echo:after")) << c.received;
    const auto held_end = c.received.find("56789\r\n0\r\n\r\n");
    EXPECT_NE(held_end, std::string::npos) << c.received;
    EXPECT_LT(held_end, c.received.find("echo:after"));
  }
  const auto seen = p.upstream.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].body, "xyz");
  EXPECT_EQ(seen[4].target, "/api/next");
  EXPECT_EQ(seen[4].body, "after");
}

// A gateway torn down while it still proxies a stream: its own context goes first (the
// stream keeps the graceful shutdown from finishing), and the connection, which lives on
// a network thread, ends after it once its client leaves. Nothing of the server may touch
// what went with the gateway's context (the sanitizers see any such use).
TEST(ClientLeaves, AGatewayDestroyedWithAProxiedStreamOpen) {
  for (const Leave how : all_ways) {
    SCOPED_TRACE(name_of(how));
    Proxied p;
    ASSERT_TRUE(p.gateway);
    auto never = std::make_shared<FakeGate>();
    p.upstream.on("/api/events", silent_event_stream(never));
    Client c(p.port());
    ASSERT_TRUE(c.send(get("/api/events")));
    ASSERT_TRUE(c.read_until(first_event)) << c.received;
    // The open stream holds the graceful shutdown up.
    EXPECT_FALSE(p.gateway->shutdown_gateway(100ms));
    std::weak_ptr<hm::GatewayState> state = p.gateway->state();
    p.gateway.reset();
    EXPECT_EQ(p.upstream.open_connections(), 1u);
    c.leave(how);
    EXPECT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; }));
    if (how == Leave::half_close) {
      EXPECT_TRUE(c.ended_by_gateway());
    }
    // With its last connection the server lets go of the gateway's state, on the
    // connection's thread, which finishes that before the test goes on.
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
    hm::io_threads().drain();
  }
}

// The same gateway started in a child process whose soft limit on open descriptors is
// 256 and which runs on two processors (two network threads): the limit a desktop session
// may well start a program with, before it raises its own.
constexpr const char* child_variable = "HM_LOW_OPEN_FILES_CHILD";
constexpr rlim_t low_limit = 256;

void abandoned_streams_under_the_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(limit.rlim_cur, low_limit);
  Proxied p;
  ASSERT_TRUE(p.gateway);
  auto never = std::make_shared<FakeGate>();
  p.upstream.on("/api/events", silent_event_stream(never));
  // Each stream holds four descriptors while it lasts (client, gateway, upstream client,
  // upstream server): without the gateway noticing its client leave, 60 of them would
  // exhaust the limit.
  constexpr int streams = 200;
  for (int i = 0; i < streams; ++i) {
    Client c(p.port());
    ASSERT_TRUE(c.connected()) << i;
    ASSERT_TRUE(c.send(get("/api/events"))) << i;
    ASSERT_TRUE(c.read_until(first_event)) << i << ": " << c.received;
    const Leave how = all_ways[i % 3];
    c.leave(how);
    if (how == Leave::half_close) {
      EXPECT_TRUE(c.ended_by_gateway()) << i;
    }
  }
  EXPECT_EQ(hm::test::http_request(p.port(), "GET", "/_core/health").status, 200u);
  EXPECT_TRUE(eventually([&] { return p.upstream.open_connections() == 0; }));
}

TEST(ClientLeaves, ManyAbandonedStreamsInARowUnderALowSoftLimit) {
  if (hm::env::get(child_variable)) {
    abandoned_streams_under_the_limit();
    return;
  }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < low_limit) GTEST_SKIP() << "hard limit below 256";
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &two);
      ++taken;
    }

  // Everything the child needs is made before the fork: after it only system calls.
  std::string filter = "--gtest_filter=ClientLeaves.ManyAbandonedStreamsInARowUnderALowSoftLimit";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(child_variable) + "=1");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const rlimit lowered{low_limit, limit.rlim_max};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0 || ::sched_setaffinity(0, sizeof two, &two) != 0) ::_exit(126);
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
}

}  // namespace
