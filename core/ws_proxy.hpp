// The WebSocket bridge: accepts a client's upgrade, opens a second WebSocket to a local
// upstream and relays messages both ways until either side ends.
#pragma once
#include "core/http_server.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hm {

inline constexpr std::size_t ws_message_limit = 64 * 1024 * 1024;
inline constexpr std::size_t ws_frame_limit = 16 * 1024 * 1024;
inline constexpr std::size_t ws_buffer_size = 128 * 1024;

// The client handshake values passed on to the upstream (first occurrence, tab and
// visible ASCII only).
struct WsForwardHeaders {
  std::optional<std::string> sec_websocket_protocol;
  std::optional<std::string> cookie;
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
};

WsForwardHeaders read_ws_forward_headers(const http::Headers& headers);

// "https://" -> "wss://", "http://" -> "ws://", anything else unchanged.
std::string http_to_ws_origin(std::string_view base);

// The subprotocol the 101 confirms: the first offered item, trimmed; none when empty.
std::optional<std::string> first_subprotocol(const std::optional<std::string>& offered);

// A close reason cut to what a close frame can carry (123 bytes), on a UTF-8 boundary.
std::string close_reason_text(std::string_view text);

// Follows the frame headers in the bytes a WebSocket peer sends and notices a frame whose
// declared payload is over the limit, before any of that payload is buffered (the
// WebSocket layer itself only limits whole messages).
class WsFrameScanner {
 public:
  // `after_http_head`: the bytes begin with an HTTP head (an upstream's 101 answer) that
  // is skipped up to its blank line before frames are followed.
  explicit WsFrameScanner(std::uint64_t frame_limit, bool after_http_head = false)
      : limit_(frame_limit), in_head_(after_http_head) {}

  // Takes the next bytes received; false once a frame over the limit has been announced.
  bool feed(const unsigned char* data, std::size_t size);
  template <class Buffers>
  bool feed(const Buffers& buffers, std::size_t transferred) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         transferred > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      std::size_t n = std::min(b.size(), transferred);
      if (!feed(static_cast<const unsigned char*>(b.data()), n)) return false;
      transferred -= n;
    }
    return !over_;
  }

 private:
  std::uint64_t limit_;
  bool in_head_;
  std::uint32_t head_tail_ = 0;  // the last four bytes of the HTTP head seen
  std::array<unsigned char, 14> header_{};
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  bool over_ = false;
};

// Checks the upgrade request, answers 101 and bridges to `upstream` + path-and-query.
boost::asio::awaitable<http::FallbackOutcome> accept_and_bridge(http::FallbackContext& ctx,
                                                                const std::string& upstream);

}  // namespace hm
