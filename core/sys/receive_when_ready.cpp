#include "core/sys/receive_when_ready.hpp"

#include "core/sys/io_threads.hpp"
#include "core/sys/socket_calls.hpp"

#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>

#ifndef TCP_INQ
#define TCP_INQ 36
#endif
#ifndef TCP_CM_INQ
#define TCP_CM_INQ TCP_INQ
#endif

namespace hm::net {

void report_bytes_left(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  // Without it every read simply leaves the socket to be tried again.
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

namespace receive_detail {

bool may_drain(unsigned last_events) { return (last_events & (EPOLLERR | EPOLLHUP)) == 0; }

ad::reactor_op::status receive_once(int fd, void* data, std::size_t size, bool may_drain, boost::system::error_code& ec,
                                    std::size_t& bytes) {
  iovec piece{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  for (;;) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const auto n = recvmsg_direct(fd, &message, MSG_DONTWAIT);
    if (n > 0) {
      bytes = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 1;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0 && may_drain) return ad::reactor_op::done_and_exhausted;
      }
      return ad::reactor_op::done;
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return ad::reactor_op::done_and_exhausted;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ad::reactor_op::not_done;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return ad::reactor_op::done;
  }
}

ad::reactor& reactor_of(boost::asio::io_context& context) {
  // A network thread's context lasts as long as the process: its reactor is looked up
  // once (a lookup takes the context's lock).
  thread_local ad::reactor* network_reactor = nullptr;
  if (&context != IoThreads::current()) return boost::asio::use_service<ad::reactor>(context);
  if (!network_reactor) network_reactor = &boost::asio::use_service<ad::reactor>(context);
  return *network_reactor;
}

}  // namespace receive_detail
}  // namespace hm::net
