/*
 * Drives one TCP connection as a client, turning asynchronous Beast and Asio operations into
 * blocking calls. Connecting, sending and reading go through Impl::run, which sets the expiry,
 * starts the operation and runs the private context until it completes. Answers are parsed one by
 * one out of a buffer kept for the whole connection, and a read that meets the peer's end records
 * that for closed_by_peer.
 */
#include "support/raw_connection.hpp"

#include "core/http/http_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace hm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Asynchronous operations run to their end on the connection's own context: only those
// honour the stream's expiry.
struct RawConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Outlives each answer's parser, since one read may also bring the start of the next answer (a
  // 100 Continue with the final answer behind it).
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;
  bool connected = false;
  // The gateway's end of the connection was seen: a read after it would wait for an event
  // that never comes.
  bool ended = false;

  // The handler may write to a local by reference because io.run() returns only once the operation
  // is done. A context that ran out of work stays stopped, so without restart() the second
  // operation would never complete.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result = asio::error::timed_out;
    stream.expires_after(timeout);
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
  }
};

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  const tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), port);
  impl_->connected = !impl_->run([&](auto done) { impl_->stream.async_connect(gateway, done); });
}

RawConnection::~RawConnection() = default;

bool RawConnection::connected() const { return impl_->connected; }

bool RawConnection::send(std::string_view bytes) {
  return !impl_->run(
      [&](auto done) { asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()), done); });
}

HttpResult RawConnection::read_answer(bool head_request) {
  HttpResult out;
  http::OrderedParser<false> parser;
  parser.body_limit(boost::none);
  parser.skip(head_request);
  if (auto ec = impl_->run([&](auto done) { bhttp::async_read(impl_->stream, impl_->buffer, parser, done); })) {
    impl_->ended =
        ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset;
    return out;
  }
  out.status = parser.status;
  out.headers = std::move(parser.headers);
  out.body = parser.take_body();
  return out;
}

bool RawConnection::closed_by_peer() {
  if (impl_->ended) return true;
  impl_->buffer.clear();
  std::array<char, 16 * 1024> scratch{};
  for (;;) {
    auto ec = impl_->run([&](auto done) { impl_->stream.async_read_some(asio::buffer(scratch), done); });
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;  // the timeout ran out
  }
}

std::uint16_t RawConnection::local_port() const {
  beast::error_code ec;
  // On a socket that is not open, the error leaves a default endpoint, so the port is 0.
  return impl_->stream.socket().local_endpoint(ec).port();
}

// Framing is the caller's: POST to /x with body "ab" and no headers gives "POST /x
// HTTP/1.1\r\n\r\nab", without a Content-Length.
std::string raw_request(std::string_view method, std::string_view target, const http::Headers& headers,
                        std::string_view body, std::string_view version) {
  std::string out;
  out.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace hm::test
