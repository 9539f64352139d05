// The API and web upstream proxy: the request goes upstream with its body whole, the
// answer comes back as it arrives, and a client that leaves ends the exchange at once.
#include "core/gateway/proxy.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/gateway/request_classification.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"
#include "core/http/piece_cache.hpp"
#include "core/sys/net.hpp"
#include "core/sys/receive_when_ready.hpp"

#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <exception>
#include <memory>
#include <variant>

namespace hm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using http::FallbackOutcome;

awaitable<FallbackOutcome> answer_json(http::FallbackContext& ctx, unsigned status, const nlohmann::json& body,
                                       bool keep_alive) {
  auto response = http::Response::json(status, body);
  const bool sent = co_await http::write_response(ctx, std::move(response), keep_alive);
  co_return sent&& keep_alive ? FallbackOutcome::keep_alive : FallbackOutcome::close;
}

namespace {

// Answer heads are written straight into one string: a head of a dozen lines then costs
// one allocation, not one per line.
void append_status_line(std::string& text, unsigned status) {
  text += "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  // A code Beast does not know goes out with an empty reason, which HTTP allows.
  if (auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status)); !reason.starts_with('<'))
    text += std::string_view(reason);
  text += "\r\n";
}

// Header lines passed on in either direction. Trailers are never passed on (a request's
// body goes with its length, an answer's trailers are not relayed), so neither is the
// `Trailer` line announcing them.
bool forwarded(std::string_view name) { return !is_hop_by_hop(name) && !text::ascii_iequals(name, "trailer"); }

// How far a client may send ahead (its next requests) while its answer is under way
// before the watch stops reading: the rest waits in the socket.
constexpr std::size_t watch_buffer_limit = 64 * 1024;

// Watches the client's connection while the upstream answers. A client that ends its
// connection (end of stream or reset) ends the upstream exchange at once; without this
// only a later write to the client would fail, and a silent answer would hold both
// connections for ever. As with nginx, a client that half-closes after its request counts
// as gone. Bytes that arrive meanwhile (a pipelining client's next request) go into the
// connection's buffer, where the next request is read from.
//
// The watch is a read that tells the reactor when it drained the socket
// (receive_when_ready): started after a request that such a read brought, it waits
// without trying the socket first. It is left pending when the answer is done, as the
// read the server's next head read goes on from (LeftRead). It starts once the request
// has gone upstream, from the client's `on_sent`.
struct ClientWatch : std::enable_shared_from_this<ClientWatch> {
  ClientWatch(tcp::socket& socket, beast::flat_buffer& buffer) : socket(socket), buffer(buffer) {}

  tcp::socket& socket;  // used only while `active`
  beast::flat_buffer& buffer;
  http::RequestAbort abort;  // the upstream request's
  bool active = true;
  bool started = false;
  bool reading = false;  // a read is pending
  bool gone = false;
  // How the read pending when the answer was done ended, for the server's next head
  // read (see LeftRead).
  http::LeftRead next_read;
};

void watch_client(const std::shared_ptr<ClientWatch>& watch) {
  if (!watch->active || watch->buffer.size() >= watch_buffer_limit) return;
  watch->reading = true;
  auto room = watch->buffer.prepare(std::min<std::size_t>(16 * 1024, watch_buffer_limit - watch->buffer.size()));
  net::receive_when_ready(watch->socket, room, [watch](const boost::system::error_code& ec, std::size_t n) {
    watch->reading = false;
    if (!watch->active) {
      watch->next_read.arrive(ec, n);
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {  // the next request's bytes
      watch->buffer.commit(n);
      watch_client(watch);
      return;
    }
    watch->gone = true;
    watch->abort.abort();
  });
}

// The head sent to the client: the upstream's lines that are passed on, CORS, and the
// framing the client's version allows.
struct AnswerHead {
  std::string text;
  bool bodiless = false;
  bool chunked = false;
  bool keep_alive = true;
};

AnswerHead answer_head_for(const http::FallbackContext& ctx, http::StreamedResponse& upstream_res) {
  const auto& req = ctx.parser;
  AnswerHead out;
  // An HTTP/1.0 client cannot read a chunked answer: a body without a length then goes
  // until the connection closes.
  const bool http10 = req.version < 11;
  out.keep_alive = req.keep_alive();
  const unsigned status = upstream_res.status();
  out.bodiless =
      std::string_view{req.method} == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  // The upstream's lines are taken, not copied, and go out in their order but those not
  // passed on and those a line of the CORS filter replaces; the filter's lines follow.
  // They need no check of their bytes: the client's parser took only token names and
  // values without control bytes but tab.
  const http::Headers lines = upstream_res.take_headers();
  const http::CorsLines cors = ctx.cors_header_lines();
  // The head is written by hand: Beast's fields would group repeated names together.
  std::string& head = out.text;
  head.reserve(512);
  append_status_line(head, status);
  bool has_length = false;
  for (const auto& [name, value] : lines) {
    if (!forwarded(name) || cors.replaces(name)) continue;
    if (text::ascii_iequals(name, "content-length")) has_length = true;
    http::append_header_line(head, name, value);
  }
  for (const auto& line : cors) http::append_header_line(head, line.name, line.value);
  if (!out.bodiless && !has_length) {
    if (auto len = upstream_res.content_length()) {
      http::append_header_line(head, "Content-Length", std::to_string(*len));
    } else if (http10) {
      out.keep_alive = false;
    } else {
      http::append_header_line(head, "Transfer-Encoding", "chunked");
      out.chunked = true;
    }
  }
  if (!out.keep_alive) http::append_header_line(head, "Connection", "close");
  head += "\r\n";
  return out;
}

// The end of a chunked body: its last chunk, no trailers.
constexpr std::string_view last_chunk = "0\r\n\r\n";

// What the body's first piece came to: its end, a piece (kept in `first`), or a break.
void settle_first_piece(std::expected<std::string, http::ClientError> piece, http::StreamedResponse& upstream_res,
                        std::string& first, bool& broke, bool& ended) {
  if (!piece)
    broke = true;
  else if (piece->empty())
    ended = true;
  else
    first = std::move(*piece);
  // A small answer has come whole: its end goes with the head too.
  if (!first.empty() && upstream_res.at_end()) ended = true;
}

// A head write's outcome when nothing had to wait, else the coroutine that waits.
using HeadWrite = std::variant<bool, awaitable<bool>>;

// What the socket did not take at once of the head and what follows it: `first` (kept
// here until written) or, when there is none, `fixed`.
awaitable<bool> write_head_rest(beast::tcp_stream& stream, const std::string& head_text, std::string first,
                                std::string_view fixed, std::size_t sent, bool broke) {
  const std::string_view after = first.empty() ? fixed : std::string_view(first);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(after)};
  const auto ec = co_await net::write_rest(stream, buffers, sent);
  http::piece_cache::give_back(std::move(first));
  co_return !ec && !broke;
}

// The head with `first`, a piece of a body that is not chunked (or none), in one write.
// A chunked body that has ended ends here: with its last chunk.
HeadWrite write_head_with(beast::tcp_stream& stream, const AnswerHead& head, std::string first, bool ended,
                          bool broke) {
  const std::string_view fixed = head.chunked && ended ? last_chunk : std::string_view();
  const std::string_view after = first.empty() ? fixed : std::string_view(first);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.text), asio::buffer(after)};
  boost::system::error_code ec;
  const std::size_t sent = net::write_at_once(stream, buffers, ec);
  if (!ec && sent < head.text.size() + after.size())
    return write_head_rest(stream, head.text, std::move(first), fixed, sent, broke);
  http::piece_cache::give_back(std::move(first));
  return !ec && !broke;
}

// The head's write when it has to wait for its first piece (taken elsewhere than on the
// connection's thread), or when that piece is a chunk.
awaitable<bool> write_head_waiting(http::FallbackContext& ctx, http::StreamedResponse& upstream_res,
                                   const AnswerHead& head, bool& ended, std::string first, bool broke) {
  if (first.empty() && !broke) {
    auto piece = co_await upstream_res.next_chunk();
    settle_first_piece(std::move(piece), upstream_res, first, broke, ended);
  }
  if (!head.chunked || first.empty()) {
    auto step = write_head_with(ctx.stream, head, std::move(first), ended, broke);
    if (auto* done = std::get_if<bool>(&step)) co_return *done;
    co_return co_await std::move(std::get<awaitable<bool>>(step));
  }
  // Buffers are named before the write: g++ 12 mis-destroys owning temporaries (a chunk's
  // size line) written inside a co_await expression.
  const auto buffers = beast::buffers_cat(asio::buffer(head.text), bhttp::make_chunk(asio::buffer(first)),
                                          asio::buffer(ended ? last_chunk : std::string_view()));
  const auto ec = co_await net::write_all(ctx.stream, buffers);
  http::piece_cache::give_back(std::move(first));
  co_return !ec && !broke;
}

// Writes the head, with the body's first piece when it is already at hand (a small answer
// has come whole: one write); a body still on its way never holds the head back. False
// when the write failed or the body broke off; `ended` when the whole body, its end
// included, went with the head. Done here, without a coroutine, when nothing has to wait
// (the piece at hand, the socket taking everything): what small answers do.
HeadWrite write_head(http::FallbackContext& ctx, http::StreamedResponse& upstream_res, const AnswerHead& head,
                     bool& ended) {
  if (head.bodiless || !upstream_res.piece_ready()) return write_head_with(ctx.stream, head, {}, ended, false);
  auto ready = upstream_res.take_ready_piece();
  if (!ready) return write_head_waiting(ctx, upstream_res, head, ended, {}, false);
  std::string first;
  bool broke = false;
  settle_first_piece(std::move(*ready), upstream_res, first, broke, ended);
  if (head.chunked && !first.empty())
    return write_head_waiting(ctx, upstream_res, head, ended, std::move(first), broke);
  return write_head_with(ctx.stream, head, std::move(first), ended, broke);
}

// Relays the rest of the body as it comes. False when it broke off (the client must not
// see a complete answer) or a write failed.
awaitable<bool> relay_body(http::FallbackContext& ctx, http::StreamedResponse& upstream_res, bool chunked) {
  for (;;) {
    auto piece = co_await upstream_res.next_chunk();
    if (!piece) co_return false;
    if (piece->empty()) break;
    boost::system::error_code wec;
    if (chunked) {
      const auto buffers = bhttp::make_chunk(asio::buffer(*piece));
      wec = co_await net::write_all(ctx.stream, buffers);
    } else {
      wec = co_await net::write_all(ctx.stream, asio::buffer(*piece));
    }
    http::piece_cache::give_back(std::move(*piece));
    if (wec) co_return false;
  }
  if (chunked && co_await net::write_all(ctx.stream, asio::buffer(last_chunk))) co_return false;
  co_return true;
}

}  // namespace

awaitable<FallbackOutcome> proxy_request(http::FallbackContext& ctx, http::HttpClient& client,
                                         const std::string& upstream) {
  // The whole body is read first so it goes upstream with a known length.
  // A declared length over the limit is refused before anything of the body is read (the
  // parser only checks its limit while reading, and its header was parsed already).
  auto& parser = ctx.parser;
  if (parser.content_length().value_or(0) > proxy_body_limit)
    co_return co_await answer_json(ctx, 413, http::error_body("REQUEST_BODY_TOO_LARGE"), false);
  parser.body_limit(proxy_body_limit);
  // Most requests have no body: they cost no coroutine reading one.
  if (!parser.is_done()) {
    if (auto ec = co_await ctx.read_body()) {
      if (ec == bhttp::error::body_limit)
        co_return co_await answer_json(ctx, 413, http::error_body("REQUEST_BODY_TOO_LARGE"), false);
      // Chunked framing past its bounds is the client's fault, and refused as such.
      const unsigned status = ec.category() == http::framing_category() ? 400 : 502;
      co_return co_await answer_json(ctx, status, http::error_body("REQUEST_BODY_UNREADABLE"), false);
    }
  }

  http::ClientRequest out;
  out.method = parser.method;
  // Only the configured base is parsed; the client's path and query follow it byte for
  // byte, whatever a strict URI parser would make of them.
  out.url = strip_trailing_slashes(upstream);
  out.target = ctx.path_and_query;
  // The request's lines move on, in their own room, instead of being copied: nothing
  // reads them after this.
  out.headers = std::move(parser.headers);
  std::erase_if(out.headers, [](const auto& line) { return !forwarded(line.first); });
  out.body = parser.take_body();

  auto watch = std::make_shared<ClientWatch>(ctx.stream.socket(), ctx.buffer);
  out.abort = std::shared_ptr<http::RequestAbort>(watch, &watch->abort);
  // The watch starts once the request is on its way upstream, so starting it holds
  // nothing up. (The watch outlives the exchange.)
  out.on_sent = [w = watch.get()] {
    if (!std::exchange(w->started, true)) watch_client(w->shared_from_this());
  };
  // The watch ends before this does, however the relay ends: it writes into the
  // connection's buffer. The relay runs in this frame, not one of its own: every request
  // goes through it.
  auto outcome = FallbackOutcome::close;
  std::exception_ptr failure;
  try {
    auto sending = client.send_streamed(std::move(out));
    auto answer = co_await std::move(sending);
    if (watch->gone) {
      // The client left: nothing goes to it (see below).
    } else if (!answer) {
      outcome = co_await answer_json(ctx, 502, http::error_body("UPSTREAM_UNAVAILABLE"), parser.keep_alive());
    } else {
      auto& upstream_res = **answer;
      const AnswerHead head = answer_head_for(ctx, upstream_res);
      bool ended = false;
      auto step = write_head(ctx, upstream_res, head, ended);
      bool written = false;
      if (auto* done = std::get_if<bool>(&step)) {
        written = *done;
      } else {
        // Nothing more comes of an answer that went whole, and what is left to write
        // holds its own bytes: the connection goes back before a slow client is waited for.
        if (head.bodiless || ended) answer->reset();
        written = co_await std::move(std::get<awaitable<bool>>(step));
      }
      if (written && (head.bodiless || ended || co_await relay_body(ctx, upstream_res, head.chunked)))
        outcome = head.keep_alive ? FallbackOutcome::keep_alive : FallbackOutcome::close;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Its read stays (see ClientWatch); from here the watch touches nothing but the read it
  // hands on. A next request already at hand (a pipelining client's) is read without
  // waiting on the socket, so the read is cancelled, to end at once.
  watch->active = false;
  if (ctx.buffer.size() > 0) {
    boost::system::error_code ec;
    ctx.stream.socket().cancel(ec);
  }
  if (watch->reading && outcome == FallbackOutcome::keep_alive && !failure)
    ctx.left_read = std::shared_ptr<http::LeftRead>(watch, &watch->next_read);
  if (failure) std::rethrow_exception(failure);
  if (watch->gone) {
    // Nothing is owed to a client that left: no graceful close, its descriptor goes now.
    boost::system::error_code ec;
    ctx.stream.socket().close(ec);
    co_return FallbackOutcome::close;
  }
  co_return outcome;
}

}  // namespace hm
