#include "loopback_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <istream>
#include <thread>

namespace hm::desktop::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Handler handler;
  mutable std::mutex lock;
  std::vector<SeenRequest> seen;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) continue;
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
      while (std::getline(in, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        request.headers[name] = value;
      }
      {
        std::lock_guard g(lock);
        seen.push_back(request);
      }
      CannedAnswer answer = handler(request);
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                        "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
      for (auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
      out += "\r\n" + answer.body;
      asio::write(socket, asio::buffer(out), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->thread = std::thread([this] { impl_->serve(); });
}

LoopbackServer::~LoopbackServer() {
  boost::system::error_code ec;
  // Wake the blocking accept with one last connection.
  impl_->stopping = true;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
  impl_->acceptor.close(ec);
}

std::uint16_t LoopbackServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->seen;
}

}  // namespace hm::desktop::test
