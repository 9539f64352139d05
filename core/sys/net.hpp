// Sockets opened close-on-exec from the first moment. Asio opens and accepts sockets
// without it, so a child started by another thread in between (the URL opener, `tar`,
// the web view's processes) would inherit the listener or a connection and could keep the
// port bound after the program has ended.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <vector>

namespace hm::net {

// Opens `socket` (a tcp::socket or tcp::acceptor, closed) for `protocol` with
// close-on-exec set by the same call that creates the descriptor.
template <class Socket>
boost::system::error_code open_cloexec(Socket& socket, const boost::asio::ip::tcp& protocol);

// Accepts one waiting connection of a non-blocking `acceptor` (listening for `protocol`)
// into `socket` (closed), close-on-exec. `would_block` when none is waiting.
boost::system::error_code accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp& protocol, boost::asio::ip::tcp::socket& socket);

// Connects `stream` to the first of `endpoints` that accepts, each attempt on a socket
// opened close-on-exec. The stream's expiry bounds the whole; the last error is returned
// when none accepted.
boost::asio::awaitable<boost::system::error_code> connect_cloexec(
    boost::beast::tcp_stream& stream, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Whether the descriptor of an open socket is close-on-exec.
bool is_cloexec(int fd);

// Raises the soft limit on open descriptors to the hard limit, as servers do at start:
// every client connection and every upstream one takes a descriptor, and desktop sessions
// often start programs with a soft limit of 1024 or less. Returns the soft limit now in
// force (unchanged when it could not be raised).
std::uint64_t raise_open_files_limit();

}  // namespace hm::net
