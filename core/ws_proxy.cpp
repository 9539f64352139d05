#include "core/ws_proxy.hpp"

#include "core/config.hpp"
#include "core/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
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

bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (http::iequals(trim_ascii(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

using WsStream = websocket::stream<beast::tcp_stream>;

struct Message {
  enum class Kind { text, binary, ping, pong, close } kind;
  std::string payload;
};
using Outbox = asio::experimental::channel<void(boost::system::error_code, Message)>;

void configure(WsStream& ws) {
  ws.read_message_max(ws_message_limit);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(ws_buffer_size);
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// Reads messages from `from` and queues them for the other side, ending with a close.
awaitable<void> reader(WsStream& from, Outbox& to) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await from.async_read(buffer, as_tuple_awaitable);
    if (ec) {
      // A close from this side becomes a bare close on the other; any other end just ends.
      if (ec == websocket::error::closed) co_await to.async_send({}, Message{Message::Kind::close, {}}, as_tuple_awaitable);
      co_return;
    }
    Message m{from.got_text() ? Message::Kind::text : Message::Kind::binary, beast::buffers_to_string(buffer.data())};
    auto [sec] = co_await to.async_send({}, std::move(m), as_tuple_awaitable);
    if (sec) co_return;
  }
}

// Writes what the other side queued; ends after a close or a failed write.
awaitable<void> writer(WsStream& ws, Outbox& box) {
  for (;;) {
    auto [ec, m] = co_await box.async_receive(as_tuple_awaitable);
    if (ec) co_return;
    boost::system::error_code wec;
    switch (m.kind) {
      case Message::Kind::text:
      case Message::Kind::binary:
        ws.text(m.kind == Message::Kind::text);
        std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(m.payload), as_tuple_awaitable);
        break;
      case Message::Kind::ping:
        std::tie(wec) = co_await ws.async_ping(websocket::ping_data(m.payload), as_tuple_awaitable);
        break;
      case Message::Kind::pong:
        std::tie(wec) = co_await ws.async_pong(websocket::ping_data(m.payload), as_tuple_awaitable);
        break;
      case Message::Kind::close:
        co_await ws.async_close(websocket::close_reason{}, as_tuple_awaitable);
        co_return;
    }
    if (wec) co_return;
  }
}

void relay_control_frames(WsStream& from, Outbox& to) {
  from.control_callback([&to](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping)
      to.try_send(boost::system::error_code{}, Message{Message::Kind::ping, std::string(payload)});
    else if (kind == websocket::frame_type::pong)
      to.try_send(boost::system::error_code{}, Message{Message::Kind::pong, std::string(payload)});
  });
}

awaitable<void> close_with_1011(WsStream& client, std::string reason) {
  websocket::close_reason cr(websocket::close_code::internal_error);
  cr.reason = close_reason_text(reason);
  co_await client.async_close(cr, as_tuple_awaitable);
}

awaitable<void> bridge(std::shared_ptr<WsStream> client, std::string upstream, std::string path_and_query,
                       WsForwardHeaders forward) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::string url = http_to_ws_origin(strip_trailing_slashes(upstream)) + path_and_query;

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    std::string why = parsed ? "URL has no host" : parsed.error().message();
    co_await close_with_1011(*client, "invalid upstream ws url: " + why);
    co_return;
  }
  const std::string scheme(parsed->scheme());
  if (scheme != "ws") {
    co_await close_with_1011(*client, "upstream ws unavailable: URL scheme not supported: " + scheme);
    co_return;
  }
  std::string host(parsed->encoded_host());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_resource());
  if (target.empty() || target.front() != '/') target = "/" + target;

  auto upstream_ws = std::make_shared<WsStream>(ex);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple_awaitable);
  if (rec) {
    co_await close_with_1011(*client, "upstream ws unavailable: " + rec.message());
    co_return;
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(*upstream_ws).async_connect(results, as_tuple_awaitable);
  if (cec) {
    co_await close_with_1011(*client, "upstream ws unavailable: " + cec.message());
    co_return;
  }
  configure(*upstream_ws);
  upstream_ws->set_option(websocket::stream_base::decorator([forward](websocket::request_type& req) {
    if (forward.sec_websocket_protocol) req.set(bhttp::field::sec_websocket_protocol, *forward.sec_websocket_protocol);
    if (forward.cookie) req.set(bhttp::field::cookie, *forward.cookie);
    if (forward.authorization) req.set(bhttp::field::authorization, *forward.authorization);
    if (forward.origin) req.set(bhttp::field::origin, *forward.origin);
    req.erase(bhttp::field::user_agent);
  }));
  std::string host_header = parsed->has_port() ? host + ":" + port : host;
  websocket::response_type handshake;
  auto [hec] = co_await upstream_ws->async_handshake(handshake, host_header, target, as_tuple_awaitable);
  if (hec) {
    co_await close_with_1011(*client, "upstream ws unavailable: " + hec.message());
    co_return;
  }
  if (forward.sec_websocket_protocol) {
    // The upstream must pick one of the offered protocols.
    auto chosen = handshake.find(bhttp::field::sec_websocket_protocol);
    bool agreed = chosen != handshake.end() && has_token(*forward.sec_websocket_protocol, trim_ascii(chosen->value()));
    if (!agreed) {
      co_await close_with_1011(*client, "upstream ws unavailable: subprotocol not agreed");
      co_return;
    }
  } else if (handshake.find(bhttp::field::sec_websocket_protocol) != handshake.end()) {
    co_await close_with_1011(*client, "upstream ws unavailable: subprotocol sent but none was offered");
    co_return;
  }

  Outbox to_upstream(ex, 16), to_client(ex, 16);
  relay_control_frames(*client, to_upstream);
  relay_control_frames(*upstream_ws, to_client);
  co_await ((reader(*client, to_upstream) && writer(*upstream_ws, to_upstream)) ||
            (reader(*upstream_ws, to_client) && writer(*client, to_client)));
  boost::system::error_code ec;
  beast::get_lowest_layer(*client).socket().close(ec);
  beast::get_lowest_layer(*upstream_ws).socket().close(ec);
}

}  // namespace

WsForwardHeaders read_ws_forward_headers(const http::Headers& headers) {
  auto take = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = http::find_header(headers, name);
    if (!v || !visible_ascii_or_tab(*v)) return std::nullopt;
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
  auto first = trim_ascii(std::string_view(*offered).substr(0, offered->find(',')));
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
  auto reject = [&](unsigned status, std::string text) -> awaitable<http::FallbackOutcome> {
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    ctx.add_cors_headers(res.base());
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(ctx.stream, res, as_tuple_awaitable);
    co_return http::FallbackOutcome::close;
  };
  auto header = [&](bhttp::field f) -> std::optional<std::string> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  if (req.method() != bhttp::verb::get) co_return co_await reject(405, "Request method must be `GET`");
  if (!has_token(header(bhttp::field::connection).value_or(""), "upgrade"))
    co_return co_await reject(400, "Connection header did not include 'upgrade'");
  if (!http::iequals(header(bhttp::field::upgrade).value_or(""), "websocket"))
    co_return co_await reject(400, "`Upgrade` header did not include 'websocket'");
  if (!header(bhttp::field::sec_websocket_key)) co_return co_await reject(400, "`Sec-WebSocket-Key` header missing");
  if (header(bhttp::field::sec_websocket_version).value_or("") != "13")
    co_return co_await reject(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (req.version() < 11 || ctx.parser.chunked() || ctx.parser.content_length().value_or(0) > 0)
    co_return co_await reject(426, "WebSocket request couldn't be upgraded since no upgrade state was present");

  http::Headers headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto forward = read_ws_forward_headers(headers);
  auto protocol = first_subprotocol(forward.sec_websocket_protocol);

  auto client = std::make_shared<WsStream>(std::move(ctx.stream));
  configure(*client);
  client->set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (protocol) res.set(bhttp::field::sec_websocket_protocol, *protocol);
  }));
  auto [aec] = co_await client->async_accept(req, as_tuple_awaitable);
  if (aec) co_return http::FallbackOutcome::upgraded;  // the client went away: nothing to bridge

  // The bridge outlives this connection's place in the server, so it runs on its own.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, bridge(client, upstream, ctx.path_and_query, std::move(forward)), asio::detached);
  co_return http::FallbackOutcome::upgraded;
}

}  // namespace hm
