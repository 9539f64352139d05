// WebSocket stand-ins for tests: a scriptable upstream server on 127.0.0.1 and a client
// that plays the browser. Both record what they receive as events, pings and pongs
// included, and neither blocks a test forever (every wait has a bound).
#pragma once
#include "core/http/route_types.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm::test {

struct WsEvent {
  enum class Kind { text, binary, ping, pong, close, ended };
  Kind kind = Kind::ended;
  std::string payload;           // a message's or control frame's payload; for a close, its reason
  std::uint16_t close_code = 0;  // for a close: 0 when the frame carried no code
};
std::string to_string(WsEvent::Kind kind);

struct FakeWsHandshake {
  std::string target;
  http::Headers headers;  // as received
};

class FakeWsServer {
 public:
  struct Options {
    // Sec-WebSocket-Protocol value the 101 carries (none when empty).
    std::optional<std::string> subprotocol{};
    // Answer the handshake with this status and no upgrade (0: accept).
    unsigned refuse_status = 0;
    // Send text and binary messages back as they came.
    bool echo = true;
  };
  FakeWsServer() : FakeWsServer(Options{}) {}
  explicit FakeWsServer(Options options);
  ~FakeWsServer();

  std::uint16_t port() const;
  std::string http_url() const;  // "http://127.0.0.1:<port>"

  std::vector<FakeWsHandshake> handshakes() const;
  std::size_t connections() const;
  // Events of connection `index` (in order of acceptance).
  std::vector<WsEvent> events(std::size_t index = 0) const;
  // Waits until connection `index` has at least `count` events; false on timeout.
  bool wait_for_events(std::size_t count, std::size_t index = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Sent on connection `index`; text/binary as one frame.
  void send(std::size_t index, WsEvent event);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A browser-like client, driven from the test thread.
class WsTestClient {
 public:
  explicit WsTestClient(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~WsTestClient();

  // Opens a WebSocket to 127.0.0.1:port; false if the handshake failed (then `status`
  // and `body` of the answer are set when one came).
  bool connect(std::uint16_t port, const std::string& target, const http::Headers& headers = {});
  unsigned status = 0;
  http::Headers response_headers;
  std::string body;

  void send(WsEvent event);                                              // text, binary, ping, pong, close
  void send_frames(const std::string& payload, std::size_t frame_size);  // one binary message
  void send_raw(const std::string& bytes);                               // straight onto the TCP connection
  // The next event; `ended` once the connection is gone or on timeout (`timed_out` set).
  WsEvent next();
  // The next event that is not a pong (the gateway also answers pings itself).
  WsEvent next_non_pong();
  bool timed_out = false;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::test
