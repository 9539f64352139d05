// A read of a plain TCP socket through Asio's reactor that tells the reactor when it has
// drained the socket. Asio tries every read it starts once before waiting for it (a
// system call, which finds nothing when the socket was just emptied) unless the last
// operation on the socket said it was drained, which Asio's own reads never do. This one
// says so when it took fewer bytes than it had room for (the socket held no more then),
// and no end of stream, error or hang-up was among the socket's last events: an end or a
// reset right behind the bytes, which nothing would signal again. The next read started
// on the socket, this kind or Asio's own, then waits without that try until the socket
// signals again, as edge-triggered servers do. Anything that comes after the events the
// reactor last took (bytes, an end) signals again.
#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace hm::net {

// Asks the reactor to take the peer's end of stream among the events of `socket` (open,
// on an io_context), which receive_when_ready relies on to call the socket drained:
// without it, its reads never do. Call it before any operation is started on the socket.
void report_peer_end(boost::asio::ip::tcp::socket& socket);

namespace receive_detail {

namespace ad = boost::asio::detail;

// What this reaches of the reactor (its poll set, its descriptor state and the events it
// registers and keeps there, when it tries a read before waiting) was read from this
// version's epoll reactor.
static_assert(BOOST_ASIO_VERSION == 102600, "check receive_when_ready against this Asio's epoll reactor");
static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>);

// Asio keeps the descriptor's reactor state in the socket's implementation, which only
// its own operations reach.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

// One non-waiting read: not_done when nothing was waiting; done_and_exhausted when it
// took less than `size` and the descriptor may be called drained (see may_drain).
ad::reactor_op::status receive_once(int fd, void* data, std::size_t size, ad::reactor::per_descriptor_data descriptor,
                                    boost::system::error_code& ec, std::size_t& bytes);

// Whether a read that emptied the socket may call it drained: its reactor takes the
// peer's end among its events (report_peer_end), and no end, error or hang-up was among
// the events it last took. Under the descriptor's lock, as operations are performed.
bool may_drain(ad::reactor::per_descriptor_data descriptor);

ad::reactor& reactor_of(boost::asio::io_context& context);

template <class Callback>
class ReceiveOp final : public ad::reactor_op {
 public:
  using Allocator = boost::asio::recycling_allocator<ReceiveOp>;

  ReceiveOp(int fd, ad::reactor::per_descriptor_data descriptor, boost::asio::mutable_buffer buffer,
            Callback&& callback)
      : ad::reactor_op(boost::system::error_code(), &ReceiveOp::do_perform, &ReceiveOp::do_complete),
        fd_(fd),
        descriptor_(descriptor),
        buffer_(buffer),
        callback_(std::move(callback)) {}

 private:
  static status do_perform(ad::reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    return receive_once(op->fd_, op->buffer_.data(), op->buffer_.size(), op->descriptor_, op->ec_,
                        op->bytes_transferred_);
  }

  // Called by the scheduler, `owner` null when the context is shutting down: the
  // operation is then destroyed without its callback.
  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    Callback callback(std::move(op->callback_));
    const auto ec = op->ec_;
    const auto bytes = op->bytes_transferred_;
    op->~ReceiveOp();
    Allocator().deallocate(op, 1);
    if (owner) std::move(callback)(ec, bytes);
  }

  int fd_;
  ad::reactor::per_descriptor_data descriptor_;  // never null: the reactor performs only open ones
  boost::asio::mutable_buffer buffer_;
  Callback callback_;
};

}  // namespace receive_detail

// Reads into `buffer` once the socket has bytes, as async_read_some does, and calls
// `callback(ec, bytes)` on the thread running the socket's io_context (which must run on
// one thread, as the network threads' do). A socket on another executor, or an empty
// buffer, gets Asio's own read.
template <class Callback>
void receive_when_ready(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Callback callback) {
  namespace rd = receive_detail;
  auto* context_executor = socket.get_executor().target<boost::asio::io_context::executor_type>();
  if (!context_executor || buffer.size() == 0) {
    socket.async_read_some(buffer, std::move(callback));
    return;
  }
  auto& impl = rd::SocketAccess::implementation(socket);
  auto& reactor = rd::reactor_of(context_executor->context());
  using Op = rd::ReceiveOp<Callback>;
  typename Op::Allocator allocator;
  Op* op = allocator.allocate(1);
  new (op) Op(impl.socket_, impl.reactor_data_, buffer, std::move(callback));
  reactor.start_op(rd::ad::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}

}  // namespace hm::net
