// A fake Ollama for the runtime benchmark that answers at once: POST /api/generate with
// {"response":"ok","done":true}, POST /api/embeddings with a four-number embedding, any
// other request 404. Connections are kept alive unless the request says otherwise.
//
//   runtime_bench_ollama [--threads 4]     prints "listening 127.0.0.1:<port>"
#include "bench/common/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Awaited calls return their error code as the first tuple element instead of throwing, so a
// client that hangs up ends the session through a plain test.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Headers and body form one string and go out in one write. On a kept-alive connection the client
// finds the end of the answer by content-length. HTTP/1.1 connections persist by default, so just
// the closing case needs a header.
std::string answer_text(std::string_view body, bool keep_alive) {
  std::string out =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

awaitable<void> session(tcp::socket socket) {
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm, which could hold back small answers and add to the measured
  // times.
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection: a read may take in bytes beyond the current request, and the
  // next read has to start with them.
  beast::flat_buffer buffer;
  static const std::string generate = R"({"model":"qwen3.5:4b","response":"ok","done":true})";
  static const std::string embeddings = R"({"embedding":[0.125,0.25,0.5,1.0]})";
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, as_tuple_awaitable);
    if (ec) break;
    const bool keep_alive = req.keep_alive();
    std::string out;
    if (req.method() == bhttp::verb::post && req.target() == "/api/generate")
      out = answer_text(generate, keep_alive);
    else if (req.method() == bhttp::verb::post && req.target() == "/api/embeddings")
      out = answer_text(embeddings, keep_alive);
    else
      out = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), as_tuple_awaitable);
    if (wec || !keep_alive) break;
  }
  // Tells the client that no more data follows; an error is ignored because the client may already
  // be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

int main(int argc, char** argv) { return hm::bench::serve_loopback(argc, argv, session); }
