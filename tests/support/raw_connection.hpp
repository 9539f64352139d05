// A client connection to 127.0.0.1 that writes requests byte for byte (any head, any
// framing, a body held back) and reads the answers one by one, interim answers included.
#pragma once
#include "support/test_gateway.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace hm::test {

class RawConnection {
 public:
  // Every read and write is bounded by `timeout`, so a broken run cannot hang.
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;
  bool send(std::string_view bytes);
  // The next answer, a "100 Continue" included; status 0 when the connection ended (or
  // the timeout ran out) before a whole answer. `head_request`: an answer to HEAD.
  HttpResult read_answer(bool head_request = false);
  // Whether the gateway closes the connection, reading (and dropping) what comes first.
  bool closed_by_peer();
  std::uint16_t local_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "METHOD target HTTP/1.1", the given header lines (Host first when given), the blank
// line and the body; nothing added.
std::string raw_request(std::string_view method, std::string_view target, const http::Headers& headers,
                        std::string_view body = {}, std::string_view version = "HTTP/1.1");

}  // namespace hm::test
