#include "core/sys/net.hpp"

#include "core/sys/socket_calls.hpp"
#include "core/sys/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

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

namespace {

// Pieces this small, together, go out joined in one buffer through send(2): the kernel's
// gathered send (copying in the message header and the vector) costs more than copying
// a few hundred bytes here.
constexpr std::size_t joined_send_most = 2048;

// Runs a send until a signal does not interrupt it: the bytes taken, 0 (and `ec` set
// unless the send buffer was full) when it failed.
template <class Send>
std::size_t send_retrying(Send send, error_code& ec) {
  for (;;) {
    const auto n = send();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = last_error();
    return 0;
  }
}

}  // namespace

std::size_t send_now(int fd, const iovec* buffers, std::size_t count, error_code& ec) {
  ec = {};
  constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  if (count == 1)
    return send_retrying([&] { return send_direct(fd, buffers[0].iov_base, buffers[0].iov_len, flags); }, ec);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buffers[i].iov_len;
  if (total <= joined_send_most) {
    std::array<char, joined_send_most> joined;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (buffers[i].iov_len == 0) continue;
      std::memcpy(joined.data() + at, buffers[i].iov_base, buffers[i].iov_len);
      at += buffers[i].iov_len;
    }
    return send_retrying([&] { return send_direct(fd, joined.data(), total, flags); }, ec);
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = count;
  return send_retrying([&] { return sendmsg_direct(fd, &message, flags); }, ec);
}

bool is_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace hm::net
