// Sockets opened close-on-exec from the first moment. Asio opens and accepts sockets
// without it, so a child started by another thread in between (the URL opener, `tar`,
// the web view's processes) would inherit the listener or a connection and could keep the
// port bound after the program has ended.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hm::net {

// The completion token of the operations every request waits on. A deferred operation is
// awaited without a coroutine frame of its own, which use_awaitable's initiation is. Name
// the operation first and await it after (see the g++ 12 note in blocking.hpp).
inline constexpr auto deferred_tuple = boost::asio::as_tuple(boost::asio::deferred);

// Opens `socket` (a tcp::socket or tcp::acceptor, closed) for `protocol` with
// close-on-exec set by the same call that creates the descriptor.
template <class Socket>
boost::system::error_code open_cloexec(Socket& socket, const boost::asio::ip::tcp& protocol);

// Accepts one waiting connection of a non-blocking `acceptor` (listening for `protocol`)
// into `socket` (closed), close-on-exec. `would_block` when none is waiting.
boost::system::error_code accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                                         boost::asio::ip::tcp::socket& socket);

// Connects `stream` to the first of `endpoints` that accepts, each attempt on a socket
// opened close-on-exec. The stream's expiry bounds the whole; the last error is returned
// when none accepted.
boost::asio::awaitable<boost::system::error_code> connect_cloexec(
    boost::beast::tcp_stream& stream, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// One send of `count` buffers that never waits: the bytes the socket took (0 when its
// send buffer was full), or the error.
std::size_t send_now(int fd, const iovec* buffers, std::size_t count, boost::system::error_code& ec);

// Sends what of `buffers` a plain TCP stream's socket takes at once, never waiting: the
// bytes sent (all of them, the usual case for what fits the send buffer), `ec` set when
// the send failed. On the hot paths a caller does this itself and awaits write_rest only
// for what is left: a coroutine of its own would cost a frame and a resumption a write.
template <class ConstBufferSequence>
std::size_t write_at_once(boost::beast::tcp_stream& stream, const ConstBufferSequence& buffers,
                          boost::system::error_code& ec) {
  namespace asio = boost::asio;
  std::array<iovec, 16> pieces;
  std::size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    const asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    if (count == pieces.size()) break;  // the rest goes with the asynchronous write
    pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  ec = {};
  return count > 0 ? send_now(stream.socket().native_handle(), pieces.data(), count, ec) : 0;
}

// Writes what is left of `buffers` after the first `sent` bytes, through an asynchronous
// write.
template <class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_rest(boost::beast::tcp_stream& stream,
                                                             ConstBufferSequence buffers, std::size_t sent) {
  namespace asio = boost::asio;
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(sent);
  auto writing = asio::async_write(stream, rest, deferred_tuple);
  auto [wec, n] = co_await std::move(writing);
  co_return wec;
}

// Writes all of `buffers` to a plain TCP stream: at once when the socket takes them all,
// and only the rest through an asynchronous write. An asynchronous write completes
// through a round of the event loop even when the socket took everything at once; this
// one then does not wait at all.
template <class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_all(boost::beast::tcp_stream& stream,
                                                            ConstBufferSequence buffers) {
  boost::system::error_code ec;
  const std::size_t sent = write_at_once(stream, buffers, ec);
  if (ec || sent == boost::asio::buffer_size(buffers)) co_return ec;
  co_return co_await write_rest(stream, buffers, sent);
}

// Whether the descriptor of an open socket is close-on-exec.
bool is_cloexec(int fd);

// Raises the soft limit on open descriptors to the hard limit, as servers do at start:
// every client connection and every upstream one takes a descriptor, and desktop sessions
// often start programs with a soft limit of 1024 or less. Returns the soft limit now in
// force (unchanged when it could not be raised).
std::uint64_t raise_open_files_limit();

}  // namespace hm::net
