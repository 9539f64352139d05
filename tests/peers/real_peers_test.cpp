// The gateway between real peers: node's http server and the ws package as its upstream
// (tests/peers/peer.mjs), the ws package as a client of its WebSocket bridge, and HTTP
// clients on real sockets. The node modules are pinned in tests/peers/package-lock.json
// and installed by scripts/install-deps.sh (`npm ci`).
#include "core/base/digest.hpp"
#include "core/gateway/ws_bridge.hpp"
#include "support/eventually.hpp"
#include "support/raw_connection.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using hm::test::HttpResult;
using hm::test::TestGateway;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;
const std::filesystem::path peers_dir = std::filesystem::path(HM_SOURCE_DIR) / "tests" / "peers";

// The byte at `offset` of every body and message peer.mjs generates.
char pattern_byte(std::size_t offset) { return static_cast<char>((offset * 31 + (offset >> 16)) & 0xFF); }
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = pattern_byte(i);
  return s;
}

// One node process running peer.mjs, talked to over its control port.
class NodePeer {
 public:
  NodePeer() {
    if (!std::filesystem::exists(peers_dir / "node_modules" / "ws" / "package.json")) {
      ADD_FAILURE() << "the ws package is missing: run `npm ci` in " << peers_dir << " (scripts/install-deps.sh does)";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string node = HM_NODE, script = (peers_dir / "peer.mjs").string();
    std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      pid_ = 0;
      ::close(out[0]);
      ADD_FAILURE() << "node could not be started: " << std::strerror(spawned);
      return;
    }
    // Its first line names the two ports.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto ports = json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (ports.is_discarded() || !ports.contains("upstream")) {
      ADD_FAILURE() << "peer.mjs did not start: '" << line << "'";
      return;
    }
    upstream_port_ = ports["upstream"].get<std::uint16_t>();
    control_port_ = ports["control"].get<std::uint16_t>();
  }

  ~NodePeer() {
    if (stdin_ >= 0) ::close(stdin_);  // it ends when its input closes
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(25ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  bool running() const { return control_port_ != 0; }
  std::string upstream_url() const { return "http://127.0.0.1:" + std::to_string(upstream_port_); }
  std::uint16_t upstream_port() const { return upstream_port_; }

  // What the upstream has seen so far.
  json state() const { return call("GET", "/state"); }
  // Lets the upstream go on with the exchange `id` holds back.
  void release(const std::string& id) const { call("POST", "/release?id=" + id); }
  // Runs the ws package as a client (see runClient in peer.mjs) and answers what it saw.
  json ws_client(std::uint16_t gateway_port, const std::string& target, json steps,
                 std::vector<std::string> protocols = {}) const {
    json request = {{"url", "ws://127.0.0.1:" + std::to_string(gateway_port) + target},
                    {"protocols", std::move(protocols)},
                    {"steps", std::move(steps)}};
    return call("POST", "/ws-client", request.dump());
  }

 private:
  json call(const std::string& method, const std::string& target, std::string body = "") const {
    const HttpResult r = hm::test::http_request(control_port_, method, target, {{"content-type", "application/json"}},
                                                std::move(body), 90s);
    EXPECT_EQ(r.status, 200u) << method << " " << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  std::uint16_t upstream_port_ = 0;
  std::uint16_t control_port_ = 0;
};

// A plain client connection to 127.0.0.1 that reads piece by piece (an event stream, the
// start of an answer). Every read is bounded.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `needle` is among the bytes received; false when the connection ended or
  // the bound passed first.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64 * 1024];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

std::string get_request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.running());
    auto config = hm::test::test_config();
    config.api_upstream = peer.upstream_url();
    config.web_upstream = peer.upstream_url();
    gateway = TestGateway::start(config);
    ASSERT_TRUE(gateway);
  }
  std::uint16_t port() const { return gateway->port(); }

  NodePeer peer;
  std::unique_ptr<TestGateway> gateway;
};

// The upstream's record of its WebSocket connection `index`, once it has closed.
json closed_upstream_socket(const NodePeer& peer, std::size_t index) {
  json record;
  EXPECT_TRUE(hm::test::eventually(
      [&] {
        const json ws = peer.state()["ws"];
        if (ws.size() <= index || ws[index]["close"].is_null()) return false;
        record = ws[index];
        return true;
      },
      60s))
      << "the upstream's WebSocket " << index << " did not close";
  return record;
}

// ---------------------------------------------------------------- WebSocket bridge

TEST_F(RealPeers, CloseCodesAndReasonsCrossTheBridgeBothWays) {
  const std::string longest = std::string(121, 'r').append("\xC3\xA9");  // 123 bytes, a two-byte character last
  // The ws package reports 1005 for a close frame without a code and 1006 for a connection
  // that ended without one. The side that closes first gets its answer from the gateway at
  // once: its own code without the reason, 1000 for a bare close.
  struct Case {
    std::string name;
    std::string target;
    json steps;
    bool client_closes;
    int code;  // what the other side's close event reports
    std::string reason;
    int answer;  // what the closing side's close event reports
  };
  const std::vector<Case> cases = {
      {"upstream refuses a login",
       "/ws/close?code=4500&reason=token%20expired",
       {{{"send", "hello"}}},
       false,
       4500,
       "token expired",
       4500},
      {"upstream closes bare", "/ws/close", {{{"send", "hello"}}}, false, 1005, "", 1000},
      {"upstream drops the connection", "/ws/terminate", {{{"send", "hello"}}}, false, 1006, "", 1006},
      {"client closes with its own code",
       "/ws/echo",
       {{{"send", "hello"}}, {{"waitMessages", 1}}, {{"close", 4001}, {"reason", "bye"}}},
       true,
       4001,
       "bye",
       4001},
      {"client closes with the longest reason",
       "/ws/echo",
       {{{"close", 1000}, {"reason", longest}}},
       true,
       1000,
       longest,
       1000},
      {"client closes bare",
       "/ws/echo",
       {{{"send", "hello"}}, {{"waitMessages", 1}}, {{"close", nullptr}}},
       true,
       1005,
       "",
       1000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json client = peer.ws_client(port(), c.target, c.steps);
    EXPECT_TRUE(client["opened"].get<bool>()) << client.dump();
    EXPECT_FALSE(client["timedOut"].get<bool>()) << client.dump();
    ASSERT_TRUE(client["close"].is_object()) << client.dump();
    const json upstream = closed_upstream_socket(peer, i);
    EXPECT_EQ(upstream["target"], c.target);
    const json& closed = c.client_closes ? upstream["close"] : client["close"];
    const json& closer = c.client_closes ? client["close"] : upstream["close"];
    EXPECT_EQ(closed["code"], c.code) << closed.dump();
    EXPECT_EQ(closed["reason"], c.reason) << closed.dump();
    EXPECT_EQ(closer["code"], c.answer) << closer.dump();
  }
}

TEST_F(RealPeers, TheSubprotocolIsTheOneBothSidesWereGiven) {
  const std::vector<std::string> offered = {"chat.v2", "chat.v1"};
  {  // the upstream picks the first, as the client was told: messages flow
    const json client =
        peer.ws_client(port(), "/ws/echo", {{{"send", "hi"}}, {{"waitMessages", 1}}, {{"close", 1000}}}, offered);
    EXPECT_EQ(client["protocol"], "chat.v2") << client.dump();
    ASSERT_EQ(client["messages"].size(), 1u) << client.dump();
    EXPECT_EQ(client["messages"][0]["text"], "hi");
    EXPECT_EQ(client["close"]["code"], 1000);
    const json upstream = closed_upstream_socket(peer, 0);
    EXPECT_EQ(upstream["offered"], "chat.v2,chat.v1");  // the whole offer reached it
    EXPECT_EQ(upstream["protocol"], "chat.v2");
  }
  struct Case {
    std::string pick;
    std::string reason;
  };
  for (const Case& c : {Case{"chat.v1", "the upstream chose chat.v1"}, Case{"none", "the upstream chose none"}}) {
    SCOPED_TRACE(c.pick);
    const json client = peer.ws_client(port(), "/ws/echo?pick=" + c.pick, {{{"send", "hi"}}}, offered);
    EXPECT_TRUE(client["opened"].get<bool>()) << client.dump();
    EXPECT_EQ(client["protocol"], "chat.v2");  // confirmed before the upstream was asked
    EXPECT_TRUE(client["messages"].empty()) << client.dump();
    EXPECT_EQ(client["close"]["code"], 1011) << client.dump();
    EXPECT_EQ(client["close"]["reason"],
              "upstream ws unavailable: subprotocol not agreed: the client was given chat.v2, " + c.reason);
  }
}

TEST_F(RealPeers, OversizedFramesAndMessagesAreRefusedWithCloseFrames) {
  const std::size_t frame_limit = hm::ws_frame_limit, message_limit = hm::ws_message_limit;
  const std::string sha_frame = hm::sha256_hex(pattern(frame_limit));
  {  // a frame of exactly the frame limit goes there and back
    const json client =
        peer.ws_client(port(), "/ws/echo", {{{"sendBinary", frame_limit}}, {{"waitMessages", 1}}, {{"close", 1000}}});
    ASSERT_EQ(client["messages"].size(), 1u) << client.dump();
    EXPECT_EQ(client["messages"][0]["size"], frame_limit);
    EXPECT_EQ(client["messages"][0]["sha256"], sha_frame);
    EXPECT_EQ(client["close"]["code"], 1000);
  }
  {  // a message of exactly the message limit, in frames of at most the frame limit
    const json client = peer.ws_client(port(), "/ws/close?code=1000&reason=got%20it",
                                       {{{"sendBinary", message_limit}, {"fragments", 4}}});
    EXPECT_EQ(client["close"]["code"], 1000) << client.dump();
    const json upstream = closed_upstream_socket(peer, 1);
    ASSERT_EQ(upstream["messages"].size(), 1u);
    EXPECT_EQ(upstream["messages"][0]["size"], message_limit);
    EXPECT_EQ(upstream["messages"][0]["sha256"], hm::sha256_hex(pattern(message_limit)));
  }
  // Over the limits: the side that sent it is told 1009, the other side 1011; nothing of
  // it crosses.
  struct Case {
    std::string name;
    std::string target;
    json steps;
    bool client_sent;
  };
  const std::vector<Case> cases = {
      {"a client frame one byte over", "/ws/echo", {{{"sendBinary", frame_limit + 1}}}, true},
      {"a client message one byte over, in frames under the limit",
       "/ws/echo",
       {{{"sendBinary", message_limit + 1}, {"fragments", 5}}},
       true},
      {"an upstream frame one byte over", "/ws/send?size=" + std::to_string(frame_limit + 1), json::array(), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json client = peer.ws_client(port(), c.target, c.steps);
    EXPECT_FALSE(client["timedOut"].get<bool>()) << client.dump();
    EXPECT_TRUE(client["messages"].empty());
    const json upstream = closed_upstream_socket(peer, 2 + i);
    EXPECT_TRUE(upstream["messages"].empty());
    if (c.client_sent) {
      EXPECT_EQ(client["close"]["code"], 1009) << client.dump();
      EXPECT_EQ(upstream["close"]["code"], 1011) << upstream.dump();
      EXPECT_EQ(upstream["close"]["reason"], "client message too big");
    } else {
      EXPECT_EQ(upstream["close"]["code"], 1009) << upstream.dump();
      EXPECT_EQ(client["close"]["code"], 1011) << client.dump();
      EXPECT_EQ(client["close"]["reason"], "upstream message too big");
    }
  }
  // The gateway bridges as before.
  const json after =
      peer.ws_client(port(), "/ws/echo", {{{"send", "still here"}}, {{"waitMessages", 1}}, {{"close", 1000}}});
  ASSERT_EQ(after["messages"].size(), 1u) << after.dump();
  EXPECT_EQ(after["messages"][0]["text"], "still here");
}

// ---------------------------------------------------------------- HTTP proxy

TEST_F(RealPeers, AnEventStreamArrivesEventByEvent) {
  Socket client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/api/events?id=ev&count=3")));
  // Each event arrives while the upstream still holds back the next one.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) peer.release("ev");
    ASSERT_TRUE(client.read_until("data: event " + std::to_string(n) + "\n\n")) << client.received;
    EXPECT_EQ(client.received.find("event " + std::to_string(n + 1)), std::string::npos);
    EXPECT_EQ(peer.state()["exchanges"]["ev"]["sent"], n);
  }
  EXPECT_NE(client.received.find("content-type: text/event-stream"), std::string::npos) << client.received;
  ASSERT_TRUE(client.read_until("0\r\n\r\n")) << client.received;  // the stream's end
}

TEST_F(RealPeers, LargeBodiesPassByteForByte) {
  const std::size_t size = 48 * MiB + 7;
  const std::string expected = pattern(size);
  for (const std::string length : {"0", "1"}) {  // chunked, then with its length
    SCOPED_TRACE(length);
    const HttpResult r = hm::test::http_request(
        port(), "GET", "/api/bytes?size=" + std::to_string(size) + "&length=" + length, {}, "", 120s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), size);
    EXPECT_TRUE(r.body == expected);
  }
  // A request body the other way, with its length and chunked.
  const std::string upload = pattern(32 * MiB + 3);
  const json digest = {{"length", upload.size()}, {"sha256", hm::sha256_hex(upload)}};
  const HttpResult sized = hm::test::http_request(port(), "POST", "/api/digest", {}, upload, 120s);
  EXPECT_EQ(sized.status, 200u);
  EXPECT_EQ(json::parse(sized.body, nullptr, false), digest) << sized.body;

  std::string chunked = "POST /api/digest HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < upload.size(); at += MiB) {
    const std::string piece = upload.substr(at, MiB);
    chunked += (std::stringstream() << std::hex << piece.size()).str() + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  hm::test::RawConnection raw(port(), 120s);
  ASSERT_TRUE(raw.send(chunked));
  const HttpResult streamed = raw.read_answer();
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_EQ(json::parse(streamed.body, nullptr, false), digest) << streamed.body;
}

TEST_F(RealPeers, PipelinedRequestsAreAnsweredInOrder) {
  hm::test::RawConnection client(port());
  ASSERT_TRUE(client.connected());
  // Three requests in one write; the upstream answers each as its own.
  ASSERT_TRUE(client.send(get_request("/api/echo?n=1") +
                          "POST /api/echo?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\nsecond" +
                          get_request("/api/echo?n=3")));
  const std::vector<json> expected = {{{"n", "1"}, {"method", "GET"}, {"body", ""}},
                                      {{"n", "2"}, {"method", "POST"}, {"body", "second"}},
                                      {{"n", "3"}, {"method", "GET"}, {"body", ""}}};
  for (const json& e : expected) {
    const HttpResult r = client.read_answer();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body, nullptr, false), e);
  }
}

// ---------------------------------------------------------------- clients that leave

// The descriptors this process holds open (the gateway runs in it).
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What the upstream saw of the exchange `id`: `started`, `answered` (its head went out),
// `finished`, `closedEarly` (its connection ended before the answer did).
bool exchange_has(const json& state, const std::string& id, const char* what) {
  const json& exchanges = state["exchanges"];
  return exchanges.contains(id) && exchanges[id][what].get<bool>();
}
bool closed_early(const NodePeer& peer, const std::string& id) { return exchange_has(peer.state(), id, "closedEarly"); }
bool started(const NodePeer& peer, const std::string& id) { return exchange_has(peer.state(), id, "started"); }

TEST_F(RealPeers, AbandonedEventStreamsEndAtTheUpstream) {
  // One exchange first, so that what the gateway keeps between requests is there already.
  ASSERT_EQ(hm::test::http_request(port(), "GET", "/api/echo?n=0").status, 200u);
  const std::size_t descriptors = open_descriptors();
  constexpr int clients = 30;
  for (int i = 0; i < clients; ++i) {
    Socket client(port());
    ASSERT_TRUE(client.send(get_request("/api/silent?id=s" + std::to_string(i))));
    ASSERT_TRUE(client.read_until("data: hello\n\n")) << client.received;
  }                                        // each client leaves while its stream is quiet
  std::vector<std::string> open_upstream;  // the streams the upstream still serves
  EXPECT_TRUE(hm::test::eventually(
      [&] {
        open_upstream.clear();
        const json state = peer.state();
        for (int i = 0; i < clients; ++i)
          if (!exchange_has(state, "s" + std::to_string(i), "closedEarly"))
            open_upstream.push_back("s" + std::to_string(i));
        return open_upstream.empty();
      },
      30s))
      << open_upstream.size() << " of " << clients << " streams still open at the upstream";
  EXPECT_TRUE(hm::test::eventually([&] { return open_descriptors() <= descriptors; }, 30s))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(hm::test::http_request(port(), "GET", "/_core/health").status, 200u);
  // Streams the gateway failed to end are ended by the upstream, so the gateway can stop.
  for (int i = 0; i < clients; ++i) peer.release("s" + std::to_string(i));
}

TEST_F(RealPeers, ASlowAnswerAbandonedByItsClientEndsAtTheUpstream) {
  Socket client(port());
  ASSERT_TRUE(client.send(get_request("/api/slow?id=slow")));
  ASSERT_TRUE(hm::test::eventually([&] { return started(peer, "slow"); }, 30s));
  client.close();  // before the answer began
  EXPECT_TRUE(hm::test::eventually([&] { return closed_early(peer, "slow"); }, 30s));
  EXPECT_FALSE(exchange_has(peer.state(), "slow", "answered"));
  peer.release("slow");  // in case the gateway did not end it
}

TEST_F(RealPeers, PipeliningAfterAClientLeft) {
  {  // a client that leaves while its answer is awaited
    Socket left(port());
    ASSERT_TRUE(left.send(get_request("/api/slow?id=left")));
    ASSERT_TRUE(hm::test::eventually([&] { return started(peer, "left"); }, 30s));
  }
  EXPECT_TRUE(hm::test::eventually([&] { return closed_early(peer, "left"); }, 30s));
  peer.release("left");  // in case the gateway did not end it
  // A client that sends its next requests while the first answer is awaited loses none.
  hm::test::RawConnection client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/api/slow?id=held") +
                          "POST /api/echo?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\nsecond" +
                          get_request("/api/echo?n=3")));
  ASSERT_TRUE(hm::test::eventually([&] { return started(peer, "held"); }, 30s));
  peer.release("held");
  const HttpResult first = client.read_answer();
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "done");
  const std::vector<json> expected = {{{"n", "2"}, {"method", "POST"}, {"body", "second"}},
                                      {{"n", "3"}, {"method", "GET"}, {"body", ""}}};
  for (const json& e : expected) {
    const HttpResult r = client.read_answer();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body, nullptr, false), e);
  }
  EXPECT_FALSE(closed_early(peer, "held"));
}

}  // namespace
