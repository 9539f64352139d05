/*
 * Answers HTTP requests on a loopback port from one background thread. The constructor queues the
 * accept loop and starts the thread; each accepted socket then gets its own coroutine, which reads
 * the request head, records it, asks the handler and writes one answer before shutting the socket
 * down. The handler runs on that thread, so a slow one delays every connection. The list of seen
 * requests is shared with the calling thread and guarded by a mutex.
 */
#include "loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <istream>
#include <thread>

namespace hm::desktop::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
// Without two spaces, method and target stay empty.
SeenRequest parse_head(asio::streambuf& buffer) {
  std::istream in(&buffer);
  SeenRequest request;
  std::string line;
  std::getline(in, line);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  // getline removes only the "\n", so the blank line ending the head reads as "\r".
  while (std::getline(in, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // A repeated header keeps its last value.
    request.headers[name] = value;
  }
  return request;
}
}  // namespace

struct LoopbackServer::Impl {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor already listens once constructed, so port() works
  // before the thread runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Handler handler;
  mutable std::mutex lock;
  std::vector<SeenRequest> seen;
  std::thread thread;

  // Every connection is served on its own, so an idle one (a browser's spare
  // connection) never holds up the others.
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    asio::streambuf buffer;
    co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    SeenRequest request = parse_head(buffer);
    {
      // Recorded before answering, so a client holding its answer finds its request listed. The
      // lock is released before the handler runs, which may therefore call requests().
      std::lock_guard g(lock);
      seen.push_back(request);
    }
    CannedAnswer answer = handler(request);
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
    for (auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + answer.body;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  // Joined before Impl is destroyed, because the thread still uses its members until run()
  // returns.
  impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->seen;
}

}  // namespace hm::desktop::test
