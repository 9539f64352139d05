#include "core/gateway/ws_bridge.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"
#include "core/http/route_types.hpp"
#include "core/sys/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <deque>

namespace hm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using error_code = boost::system::error_code;

// The TCP stream under each WebSocket of a bridge. Bytes pass through unchanged; the 101
// head the gateway writes loses its Server line, and the teardown after a close is its own.
class BridgeStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit BridgeStream(beast::tcp_stream&& stream) : next_(std::move(stream)), teardown_timer_(next_.get_executor()) {}
  explicit BridgeStream(const executor_type& ex) : next_(ex), teardown_timer_(ex) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  // Called by the WebSocket layer with its own handlers only, so both ways complete alike.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!head_pending_) return next_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<ConstBuffers>{this, buffers}, token,
                                                                     next_);
  }

  // The next HTTP head written (the 101 answer) goes out without a Server line: the
  // WebSocket layer always names itself there, and the gateway's answers name no library.
  void drop_server_line_of_next_head() { head_pending_ = true; }

  // Ends the connection once a close frame went out (the WebSocket layer calls it after
  // the closing handshake, and after a failure it answered with a close frame). The server
  // ends its sending side first, the client waits for the server's end; either way what the
  // peer still sends is read and dropped until its end of stream. Closing the socket while
  // the peer was still sending would reset the connection and could lose the close frame
  // before the peer read it. A peer that never ends loses the connection after a bound.
  template <class Token>
  auto async_teardown(beast::role_type role, Token&& token) {
    teardown_timer_.expires_after(teardown_limit);
    teardown_timer_.async_wait([this](error_code ec) {
      if (ec) return;  // cancelled: the stream may be gone
      error_code ignored;
      next_.socket().close(ignored);
    });
    return asio::async_compose<Token, void(error_code)>(TeardownOp{this, role}, token, next_);
  }

 private:
  static constexpr auto teardown_limit = std::chrono::seconds(30);

  struct TeardownOp {
    BridgeStream* stream;
    beast::role_type role;
    std::unique_ptr<char[]> discard{};
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      auto& socket = stream->next_.socket();
      error_code ignored;
      if (!discard) {
        discard = std::make_unique<char[]>(discard_size);
        if (role == beast::role_type::server) socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else if (ec) {
        if (ec == asio::error::eof) ec = {};
        if (role == beast::role_type::client) socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        stream->teardown_timer_.cancel();
        self.complete(ec);
        return;
      }
      socket.async_read_some(asio::buffer(discard.get(), discard_size), std::move(self));
    }
  };
  static constexpr std::size_t discard_size = 16 * 1024;

  // Takes the head written piece by piece until its blank line, then writes it without
  // its Server line (with anything that came after it).
  template <class ConstBuffers>
  struct WriteOp {
    BridgeStream* stream;
    ConstBuffers buffers;
    enum { start, head_written, head_incomplete } state = start;
    std::size_t taken = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case start:
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            stream->head_.append(static_cast<const char*>(b.data()), b.size());
            taken += b.size();
          }
          if (stream->head_.find("\r\n\r\n") == std::string::npos) {
            state = head_incomplete;
            asio::post(stream->next_.get_executor(), std::move(self));
            return;
          }
          stream->head_pending_ = false;
          stream->head_ = without_server_line(stream->head_);
          state = head_written;
          asio::async_write(stream->next_, asio::buffer(stream->head_), std::move(self));
          return;
        case head_written:
          stream->head_.clear();
          self.complete(ec, ec ? 0 : taken);
          return;
        case head_incomplete: self.complete({}, taken); return;
      }
    }
  };

  static std::string without_server_line(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    std::string out;
    std::size_t pos = 0;
    while (pos < end + 2) {
      const auto eol = bytes.find("\r\n", pos);
      const std::string_view line(bytes.data() + pos, eol + 2 - pos);
      const auto colon = line.find(':');
      if (pos == 0 || colon == std::string_view::npos || !text::ascii_iequals(line.substr(0, colon), "server"))
        out += line;
      pos = eol + 2;
    }
    out.append(bytes, end + 2);
    return out;
  }

  beast::tcp_stream next_;
  asio::steady_timer teardown_timer_;
  bool head_pending_ = false;
  std::string head_;
};

// The WebSocket layer ends a connection through the teardown of the stream under it.
template <class Handler>
void async_teardown(beast::role_type role, BridgeStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

using WsStream = websocket::stream<BridgeStream>;

void configure(WsStream& ws) {
  ws.read_message_max(ws_message_limit);
  // Outgoing messages go out in frames of the write buffer's size, well under the
  // frame limit both peers are held to.
  ws.auto_fragment(true);
  ws.write_buffer_bytes(ws_buffer_size);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);  // also bounds a closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

struct Message {
  enum class Kind { text, binary, ping, pong, close } kind = Kind::close;
  beast::flat_buffer data;             // text and binary
  std::string control;                 // ping and pong payloads
  websocket::close_reason close_with;  // close: code and reason, or none for a bare close
};

// Messages read from one side waiting to be written to the other. At most one data
// message is queued at a time (its reader waits for the write), so a slow side holds
// back the fast one instead of piling up memory; control frames queue up to a bound.
struct Direction {
  static constexpr std::size_t control_limit = 64;
  explicit Direction(const asio::any_io_executor& ex) : wake(ex), space(ex) {}
  std::deque<std::unique_ptr<Message>> queue;
  asio::steady_timer wake;   // the writer waits here for the queue
  asio::steady_timer space;  // the reader waits here for its message to be written
  bool data_queued = false;
  std::size_t control_queued = 0;
};

// One end of a bridge: its WebSocket and what waits to be written to it.
struct Side {
  template <class... Args>
  Side(std::string_view name, const asio::any_io_executor& ex, Args&&... args)
      : name(name), ws(std::forward<Args>(args)...), inbox(ex) {}
  std::string_view name;  // "client" or "upstream", for close reasons
  WsStream ws;
  Direction inbox;
  bool gone = false;  // closed or failed: nothing more is written to it
};

// Timers serve as wake-up signals; every waiter checks its condition again after waking.
auto wait_for(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  return timer.async_wait(net::deferred_tuple);
}

// One bridged connection. Everything runs on the client connection's network thread.
struct Bridge {
  Bridge(beast::tcp_stream&& client_stream, const asio::any_io_executor& ex)
      : client("client", ex, std::move(client_stream)), upstream("upstream", ex, ex) {}
  Side client;
  Side upstream;
  bool ended = false;

  // Drops both connections and wakes every task so each can finish.
  void end() {
    if (ended) return;
    ended = true;
    error_code ec;
    beast::get_lowest_layer(client.ws).socket().close(ec);
    beast::get_lowest_layer(upstream.ws).socket().close(ec);
    for (Side* s : {&client, &upstream}) {
      s->inbox.wake.cancel();
      s->inbox.space.cancel();
      s->inbox.queue.clear();
    }
  }

  // Nothing more goes to `side`: what waits for it is dropped and its writer stops.
  void forget(Side& side) {
    side.gone = true;
    side.inbox.queue.clear();
    side.inbox.data_queued = false;
    side.inbox.control_queued = 0;
    side.inbox.wake.cancel();
    side.inbox.space.cancel();
  }
};

void queue_message(Side& to, std::unique_ptr<Message> m) {
  if (m->kind == Message::Kind::text || m->kind == Message::Kind::binary) to.inbox.data_queued = true;
  if (m->kind == Message::Kind::ping || m->kind == Message::Kind::pong) ++to.inbox.control_queued;
  to.inbox.queue.push_back(std::move(m));
  to.inbox.wake.cancel();
}

void relay_control_frames(Bridge& bridge, Side& from, Side& to) {
  from.ws.control_callback([&bridge, &to](websocket::frame_type kind, beast::string_view payload) {
    if (bridge.ended || to.gone || kind == websocket::frame_type::close) return;
    if (to.inbox.control_queued >= Direction::control_limit) return;  // a flood of pings is not hoarded
    auto m = std::make_unique<Message>();
    m->kind = kind == websocket::frame_type::ping ? Message::Kind::ping : Message::Kind::pong;
    m->control.assign(payload.data(), payload.size());
    queue_message(to, std::move(m));
  });
}

// What a close read from one side becomes on the other: its code and reason, or a bare
// close when it carried no code or one that may never be sent on the wire.
websocket::close_reason forwarded_close(const websocket::close_reason& got) {
  switch (got.code) {
    case websocket::close_code::none:
    case websocket::close_code::no_status:
    case websocket::close_code::abnormal:
    case websocket::close_code::reserved3:  // 1015, TLS failure
      return {};
    default: break;
  }
  websocket::close_reason out(got.code);
  out.reason = close_reason_text(std::string_view(got.reason.data(), got.reason.size()));
  return out;
}

// `from` has ended its reading with `ec`. The WebSocket layer has already answered a
// close from it (or sent it 1009 for a message or frame over the limits, or 1002 for a
// close frame it may not send); the other side is told with a close frame of its own
// after what is queued for it. A connection that broke takes both down at once.
void reading_ended(Bridge& bridge, Side& from, Side& to, error_code ec) {
  auto close = std::make_unique<Message>();
  if (ec == websocket::error::closed) {
    close->close_with = forwarded_close(from.ws.reason());
  } else if (ec == websocket::error::bad_close_code || ec == websocket::error::bad_close_size ||
             ec == websocket::error::bad_close_payload) {
    // It meant to close: the other side gets a bare close.
  } else if (ec == websocket::error::message_too_big) {
    close->close_with = websocket::close_reason(websocket::close_code::internal_error);
    close->close_with.reason = std::string(from.name) + " message too big";
  } else {
    bridge.end();
    return;
  }
  bridge.forget(from);
  if (to.gone) {
    bridge.end();
    return;
  }
  queue_message(to, std::move(close));
}

// Reads messages from one side and queues them for the other. A message is read frame by
// frame with the message limit lowered to what the next frame may add: a frame header that
// announces more than the frame limit, or more than the message may still take, fails the
// read before any of its payload is buffered.
awaitable<void> read_side(std::shared_ptr<Bridge> bridge, Side& from, Side& to) {
  for (;;) {
    auto m = std::make_unique<Message>();
    error_code ec;
    do {
      from.ws.read_message_max(std::min(m->data.size() + ws_frame_limit, ws_message_limit));
      auto reading = from.ws.async_read_some(m->data, 0, net::deferred_tuple);
      std::tie(ec, std::ignore) = co_await std::move(reading);
    } while (!ec && !bridge->ended && !from.ws.is_message_done());
    if (bridge->ended) co_return;
    if (ec) {
      reading_ended(*bridge, from, to, ec);
      co_return;
    }
    if (to.gone) continue;  // the other side is closing: nothing more goes there
    m->kind = from.ws.got_text() ? Message::Kind::text : Message::Kind::binary;
    queue_message(to, std::move(m));
    while (to.inbox.data_queued && !bridge->ended) {
      auto woken = wait_for(to.inbox.space);
      co_await std::move(woken);
    }
    if (bridge->ended) co_return;
  }
}

// Writes what the other side queued; ends the bridge after a close or a failed write.
awaitable<void> write_side(std::shared_ptr<Bridge> bridge, Side& side) {
  WsStream& ws = side.ws;
  Direction& from = side.inbox;
  for (;;) {
    while (from.queue.empty() && !bridge->ended && !side.gone) {
      auto woken = wait_for(from.wake);
      co_await std::move(woken);
    }
    if (bridge->ended || side.gone) co_return;
    std::unique_ptr<Message> m = std::move(from.queue.front());
    from.queue.pop_front();
    error_code ec;
    switch (m->kind) {
      case Message::Kind::text:
      case Message::Kind::binary: {
        ws.text(m->kind == Message::Kind::text);
        auto writing = ws.async_write(m->data.data(), net::deferred_tuple);
        std::tie(ec, std::ignore) = co_await std::move(writing);
        from.data_queued = false;
        from.space.cancel();
        break;
      }
      case Message::Kind::ping:
      case Message::Kind::pong: {
        --from.control_queued;
        websocket::ping_data payload(m->control.data(), m->control.size());
        if (m->kind == Message::Kind::ping)
          std::tie(ec) = co_await ws.async_ping(payload, as_tuple_awaitable);
        else
          std::tie(ec) = co_await ws.async_pong(payload, as_tuple_awaitable);
        break;
      }
      case Message::Kind::close: {
        // Waits for the answering close (bounded by the closing handshake's timeout).
        co_await ws.async_close(m->close_with, as_tuple_awaitable);
        bridge->end();
        co_return;
      }
    }
    if (bridge->ended || side.gone) co_return;  // a failed write to a side that closed meanwhile is expected
    if (ec) {
      bridge->end();
      co_return;
    }
  }
}

awaitable<void> close_with_1011(Side& client, const std::string& reason) {
  websocket::close_reason cr(websocket::close_code::internal_error);
  cr.reason = close_reason_text(reason);
  co_await client.ws.async_close(cr, as_tuple_awaitable);
}

// Why the upstream's subprotocol cannot stand, if it cannot: it must be the one the 101
// confirmed to the client (or none when none was confirmed), else the two sides would
// speak different protocols.
std::optional<std::string> subprotocol_disagreement(const std::optional<std::string>& offered,
                                                    const std::optional<std::string>& confirmed,
                                                    const websocket::response_type& handshake) {
  auto field = handshake.find(bhttp::field::sec_websocket_protocol);
  std::optional<std::string> chosen;
  if (field != handshake.end()) chosen = std::string(http::trim_ows(field->value()));
  if (chosen == confirmed) return std::nullopt;
  if (!offered) return "subprotocol sent but none was offered";
  return "subprotocol not agreed: the client was given " + confirmed.value_or("none") + ", the upstream chose " +
         chosen.value_or("none");
}

// Connects the upstream side and, once its handshake succeeded, starts the relays.
awaitable<void> connect_and_relay(std::shared_ptr<Bridge> bridge, std::string upstream_base, std::string path_and_query,
                                  WsForwardHeaders forward, std::optional<std::string> confirmed_protocol) {
  auto ex = co_await asio::this_coro::executor;
  // Only the configured base is parsed; the client's path and query follow it byte for
  // byte, whatever a strict URI parser would make of them.
  const std::string base = http_to_ws_origin(strip_trailing_slashes(upstream_base));
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) {
    const std::string reason =
        "invalid upstream ws url: " + (parsed ? std::string("URL has no host") : parsed.error().message());
    co_await close_with_1011(bridge->client, reason);
    co_return;
  }
  const std::string scheme(parsed->scheme());
  if (scheme != "ws") {
    const std::string reason = "upstream ws unavailable: URL scheme not supported: " + scheme;
    co_await close_with_1011(bridge->client, reason);
    co_return;
  }
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  const std::string host_header = std::string(parsed->encoded_host()) + (parsed->has_port() ? ":" + port : "");
  std::string target = std::string(parsed->encoded_target()) + path_and_query;
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple_awaitable);
  if (rec) {
    const std::string reason = "upstream ws unavailable: " + rec.message();
    co_await close_with_1011(bridge->client, reason);
    co_return;
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (auto cec = co_await net::connect_cloexec(beast::get_lowest_layer(bridge->upstream.ws), endpoints)) {
    const std::string reason = "upstream ws unavailable: " + cec.message();
    co_await close_with_1011(bridge->client, reason);
    co_return;
  }
  WsStream& up = bridge->upstream.ws;
  error_code nodelay_ec;
  beast::get_lowest_layer(up).socket().set_option(tcp::no_delay(true), nodelay_ec);
  configure(up);
  up.set_option(websocket::stream_base::decorator([forward](websocket::request_type& req) {
    auto put = [&req](bhttp::field name, const std::optional<std::string>& value) {
      if (value && http::is_valid_header_value(*value)) req.set(name, *value);
    };
    put(bhttp::field::sec_websocket_protocol, forward.sec_websocket_protocol);
    put(bhttp::field::cookie, forward.cookie);
    put(bhttp::field::authorization, forward.authorization);
    put(bhttp::field::origin, forward.origin);
    req.erase(bhttp::field::user_agent);
  }));
  websocket::response_type handshake;
  auto [hec] = co_await up.async_handshake(handshake, host_header, target, as_tuple_awaitable);
  std::optional<std::string> failure;
  if (hec)
    failure = hec.message();
  else
    failure = subprotocol_disagreement(forward.sec_websocket_protocol, confirmed_protocol, handshake);
  if (failure) {
    const std::string reason = "upstream ws unavailable: " + *failure;
    co_await close_with_1011(bridge->client, reason);
    co_return;
  }

  relay_control_frames(*bridge, bridge->client, bridge->upstream);
  relay_control_frames(*bridge, bridge->upstream, bridge->client);
  asio::co_spawn(ex, read_side(bridge, bridge->client, bridge->upstream), asio::detached);
  asio::co_spawn(ex, write_side(bridge, bridge->upstream), asio::detached);
  asio::co_spawn(ex, read_side(bridge, bridge->upstream, bridge->client), asio::detached);
  asio::co_spawn(ex, write_side(bridge, bridge->client), asio::detached);
}

}  // namespace

WsForwardHeaders read_ws_forward_headers(const http::Headers& headers) {
  auto take = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = http::find_header(headers, name);
    if (!v || !text::visible_ascii_or_tab(*v)) return std::nullopt;
    return *v;
  };
  return {take("sec-websocket-protocol"), take("cookie"), take("authorization"), take("origin")};
}

std::string http_to_ws_origin(std::string_view base) {
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

std::optional<std::string> first_subprotocol(const std::optional<std::string>& offered) {
  if (!offered) return std::nullopt;
  std::string first(http::trim_ows(std::string_view(*offered).substr(0, offered->find(','))));
  if (first.empty()) return std::nullopt;
  return first;
}

std::string close_reason_text(std::string_view text) {
  constexpr std::size_t max = 123;
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

awaitable<http::FallbackOutcome> accept_and_bridge(http::FallbackContext& ctx, const std::string& upstream) {
  auto& req = ctx.parser.get();
  auto reject = [&](unsigned status, const char* message) -> awaitable<http::FallbackOutcome> {
    auto response = http::Response::text(status, message);
    co_await http::write_response(ctx, std::move(response), false);
    co_return http::FallbackOutcome::close;
  };
  auto header = [&](bhttp::field f) -> std::optional<std::string> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  if (req.method() != bhttp::verb::get) co_return co_await reject(405, "Request method must be `GET`");
  if (!http::has_token(header(bhttp::field::connection).value_or(""), "upgrade"))
    co_return co_await reject(400, "Connection header did not include 'upgrade'");
  if (!text::ascii_iequals(header(bhttp::field::upgrade).value_or(""), "websocket"))
    co_return co_await reject(400, "`Upgrade` header did not include 'websocket'");
  if (!header(bhttp::field::sec_websocket_key)) co_return co_await reject(400, "`Sec-WebSocket-Key` header missing");
  if (header(bhttp::field::sec_websocket_version).value_or("") != "13")
    co_return co_await reject(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (req.version() < 11 || http::request_has_body(ctx.parser))
    co_return co_await reject(426, "WebSocket request couldn't be upgraded since no upgrade state was present");

  http::Headers headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto forward = read_ws_forward_headers(headers);
  auto protocol = first_subprotocol(forward.sec_websocket_protocol);

  auto ex = co_await asio::this_coro::executor;
  auto bridge = std::make_shared<Bridge>(std::move(ctx.stream), ex);
  WsStream& client = bridge->client.ws;
  configure(client);
  // The 101 passes the CORS filter like every other answer.
  client.next_layer().drop_server_line_of_next_head();
  client.set_option(
      websocket::stream_base::decorator([protocol, cors = ctx.add_cors_headers](websocket::response_type& res) {
        if (protocol) res.set(bhttp::field::sec_websocket_protocol, *protocol);
        if (cors) cors(res.base());
      }));
  auto [aec] = co_await client.async_accept(req, as_tuple_awaitable);
  // The CORS closure refers to the server, which the bridge may outlive; it served the 101.
  client.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  if (aec) co_return http::FallbackOutcome::upgraded;  // the client went away: nothing to bridge

  // The bridge outlives this connection's place in the server, so it runs on its own.
  auto relay = connect_and_relay(bridge, upstream, ctx.path_and_query, std::move(forward), std::move(protocol));
  asio::co_spawn(ex, std::move(relay), asio::detached);
  co_return http::FallbackOutcome::upgraded;
}

}  // namespace hm
