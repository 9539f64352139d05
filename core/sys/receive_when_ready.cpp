#include "core/sys/receive_when_ready.hpp"

#include "core/sys/io_threads.hpp"
#include "core/sys/socket_calls.hpp"

#include <boost/asio/detail/conditionally_enabled_mutex.hpp>
#include <boost/asio/error.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>

namespace hm::net {

namespace receive_detail {
namespace {

// The events the reactor last took from the kernel for a descriptor: it keeps them in the
// descriptor's state, an operation of its scheduler, for the round that performs them.
// Read under the descriptor's lock, by the thread that runs its context.
struct EventsAccess : ad::scheduler_operation {
  static unsigned last_events(ad::reactor::per_descriptor_data descriptor) {
    // A C-style cast reaches the state's private base, as a static_cast to it would.
    return ((ad::scheduler_operation*)descriptor)->*(&EventsAccess::task_result_);
  }
};

// Private members of the reactor and its descriptor state (the poll set, the events a
// descriptor is registered for, its lock), reached the one way the language leaves open:
// a pointer to a member named in an explicit instantiation.
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reached(Tag) { return Member; }
};
struct PollSet {
  using type = int ad::epoll_reactor::*;
  friend type reached(PollSet);
};
struct RegisteredEvents {
  using type = std::uint32_t ad::epoll_reactor::descriptor_state::*;
  friend type reached(RegisteredEvents);
};
struct DescriptorLock {
  using type = ad::conditionally_enabled_mutex ad::epoll_reactor::descriptor_state::*;
  friend type reached(DescriptorLock);
};

}  // namespace

template struct Reach<PollSet, &ad::epoll_reactor::epoll_fd_>;
template struct Reach<RegisteredEvents, &ad::epoll_reactor::descriptor_state::registered_events_>;
template struct Reach<DescriptorLock, &ad::epoll_reactor::descriptor_state::mutex_>;

bool may_drain(ad::reactor::per_descriptor_data descriptor) {
  const std::uint32_t registered = descriptor->*reached(RegisteredEvents{});
  return (registered & EPOLLRDHUP) != 0 &&
         (EventsAccess::last_events(descriptor) & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) == 0;
}

ad::reactor_op::status receive_once(int fd, void* data, std::size_t size, ad::reactor::per_descriptor_data descriptor,
                                    boost::system::error_code& ec, std::size_t& bytes) {
  for (;;) {
    const auto n = recv_direct(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      bytes = static_cast<std::size_t>(n);
      // A read stops short of its room only when the socket had no more at hand.
      if (bytes < size && may_drain(descriptor)) return ad::reactor_op::done_and_exhausted;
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

void report_peer_end(boost::asio::ip::tcp::socket& socket) {
  namespace rd = receive_detail;
  auto* context_executor = socket.get_executor().target<boost::asio::io_context::executor_type>();
  if (!context_executor || !socket.is_open()) return;
  auto& impl = rd::SocketAccess::implementation(socket);
  auto* state = impl.reactor_data_;
  if (!state) return;
  auto& reactor = rd::reactor_of(context_executor->context());
  rd::ad::conditionally_enabled_mutex::scoped_lock lock(state->*reached(rd::DescriptorLock{}));
  std::uint32_t& registered = state->*reached(rd::RegisteredEvents{});
  // Not registered (the reactor refused the descriptor): its reads fail anyway.
  if (registered == 0 || (registered & EPOLLRDHUP) != 0) return;
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  // The reactor keeps the events in its later changes (adding writes) and re-registrations.
  if (::epoll_ctl(reactor.*reached(rd::PollSet{}), EPOLL_CTL_MOD, impl.socket_, &event) == 0) registered = event.events;
}

}  // namespace hm::net
