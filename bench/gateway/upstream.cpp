// A fast loopback upstream for the gateway benchmark. A GET or HEAD whose path ends in a
// decimal number n answers 200 with n bytes of 'x' (any size: bodies above 1 MiB go out
// in 1 MiB writes from one shared block); any other request answers 404. A WebSocket
// upgrade on any path echoes every message back with its type. Connections are kept
// alive unless the request says otherwise.
//
//   gateway_bench_upstream [--threads 4]     prints "listening 127.0.0.1:<port>"
#include "bench/common/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t block_size = 1 << 20;

const std::string& block() {
  static const std::string b(block_size, 'x');
  return b;
}

// The body size named by the path's last segment, e.g. "/api/bytes/1048576".
std::optional<std::uint64_t> body_size(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string_view last = target.substr(target.rfind('/') + 1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (last.empty() || ec != std::errc{} || end != last.data() + last.size()) return std::nullopt;
  return n;
}

awaitable<void> echo(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.read_message_max(64 << 20);
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(req, as_tuple_awaitable);
  if (aec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [rec, n] = co_await ws.async_read(buffer, as_tuple_awaitable);
    if (rec) co_return;  // a close is answered by Beast itself
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), as_tuple_awaitable);
    if (wec) co_return;
  }
}

// One gather write for the head and the body's first block; the rest block by block.
awaitable<bool> answer(beast::tcp_stream& stream, const bhttp::request<bhttp::string_body>& req) {
  auto size = body_size(req.target());
  const bool head_only = req.method() == bhttp::verb::head;
  if (req.method() != bhttp::verb::get && !head_only) size.reset();
  const bool keep_alive = req.keep_alive();
  std::string head =
      size ? "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " + std::to_string(*size) +
                 "\r\n"
           : std::string("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n");
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  std::uint64_t left = size && !head_only ? *size : 0;
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(block().data(), first)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, as_tuple_awaitable);
  if (ec) co_return false;
  left -= first;
  while (left > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size));
    auto [pec, pn] = co_await asio::async_write(stream, asio::buffer(block().data(), piece), as_tuple_awaitable);
    if (pec) co_return false;
    left -= piece;
  }
  co_return keep_alive;
}

awaitable<void> session(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, as_tuple_awaitable);
    if (ec) break;
    if (websocket::is_upgrade(req)) {
      // Made outside the co_await: g++ 12 mishandles owning temporaries inside one.
      auto echoing = echo(std::move(stream), std::move(req));
      co_await std::move(echoing);
      co_return;
    }
    if (!co_await answer(stream, req)) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

int main(int argc, char** argv) { return hm::bench::serve_loopback(argc, argv, session); }
