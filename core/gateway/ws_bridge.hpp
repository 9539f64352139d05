// The WebSocket bridge: accepts a client's upgrade, opens a second WebSocket to a local
// upstream and relays messages both ways until either side ends.
#pragma once
#include "core/http/http_server.hpp"

#include <cstddef>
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

// Checks the upgrade request, answers 101 and bridges to `upstream` + path-and-query.
boost::asio::awaitable<http::FallbackOutcome> accept_and_bridge(http::FallbackContext& ctx,
                                                                const std::string& upstream);

}  // namespace hm
