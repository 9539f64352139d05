#include "core/sys/net.hpp"

#include "core/sys/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace hm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
error_code last_error() { return error_code(errno, boost::system::system_category()); }
}  // namespace

template <class Socket>
error_code open_cloexec(Socket& socket, const tcp& protocol) {
  UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol()));
  if (!fd) return last_error();
  error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (!ec) fd.release();  // the socket owns it now
  return ec;
}

template error_code open_cloexec(tcp::socket&, const tcp&);
template error_code open_cloexec(tcp::acceptor&, const tcp&);

error_code accept_cloexec(tcp::acceptor& acceptor, const tcp& protocol, tcp::socket& socket) {
  UniqueFd fd;
  do {
    fd.reset(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return last_error();
  error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (!ec) fd.release();  // the socket owns it now
  return ec;
}

asio::awaitable<error_code> connect_cloexec(boost::beast::tcp_stream& stream,
                                            const std::vector<tcp::endpoint>& endpoints) {
  error_code last = asio::error::not_found;
  error_code ignored;
  for (const auto& endpoint : endpoints) {
    stream.socket().close(ignored);
    if (auto ec = open_cloexec(stream.socket(), endpoint.protocol())) {
      last = ec;
      continue;
    }
    auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return ec;
    last = ec;
    // The stream's expiry covers every attempt: once it has run out, none is left.
    if (ec == boost::beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  stream.socket().close(ignored);
  co_return last;
}

std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
#ifdef OPEN_MAX
  // Some systems refuse a soft limit above OPEN_MAX even when the hard one is unlimited.
  if (limit.rlim_cur < OPEN_MAX) {
    raised.rlim_cur = OPEN_MAX;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
#endif
  return limit.rlim_cur;
}

std::size_t send_now(int fd, const iovec* buffers, std::size_t count, error_code& ec) {
  ec = {};
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = count;
  for (;;) {
    const auto n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = last_error();
    return 0;
  }
}

bool is_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace hm::net
