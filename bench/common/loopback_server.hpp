// The listener of the benchmarks' fake services: 127.0.0.1 on a free port, printed as
// "listening 127.0.0.1:<port>"; each accepted connection runs `session` on a strand of
// its own; a pool of threads (--threads N, default 4) serves until SIGTERM or SIGINT.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace hm::bench {

using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// The acceptor and io_context are held by reference, so both must live as long as threads run this
// loop; the session callable is taken by value and lives in the coroutine's own frame.
inline boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& io,
                                                Session session) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Taken before the socket is moved from: inside the co_spawn call the argument order is
    // unspecified.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

inline int serve_loopback(int argc, char** argv, Session session) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  unsigned threads = 4;
  // Reads name and value pairs; text that is no number, or a value below 1, gives one thread.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));

  asio::io_context io;
  tcp::acceptor acceptor(io);
  // Port 0 lets the kernel pick a free port, which local_endpoint reports once bind is done.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Printed after listen, so whoever reads the line can connect at once; the flush matters when
  // stdout is a pipe.
  std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  asio::co_spawn(io, accept_loop(acceptor, io, std::move(session)), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  std::vector<std::thread> pool;
  // The calling thread is the last of the pool: with 4 threads, 3 start here and the fourth is the
  // run below.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace hm::bench
