/*
 * Accepts connections and runs each as a coroutine on its own strand. A session reads one request
 * head at a time and passes it to handle, which answers OPTIONS itself, calls the route registered
 * for the exact path, or leaves the request to the fallback; the outcome decides whether the loop
 * goes on. The set of connections and the two signals are shared under a mutex. On shutdown the
 * accept loop ends, idle connections are cancelled, and serve returns once the last counted
 * session has left the set.
 */
#include "core/http_server.hpp"

#include "core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace hm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Makes an operation return its error code as a value instead of throwing, so the callers can tell
// the errors apart.
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);
constexpr std::size_t header_limit = 64 * 1024;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A chunked body counts even if it turns out to be empty, because the head does not tell its
// length.
bool has_body(const RequestParser& parser) {
  if (parser.chunked()) return true;
  auto len = parser.content_length();
  return len && *len > 0;
}

// Half-closes and drains what the client still sends, so an answer written before the
// whole request was read reaches it instead of being lost to a reset.
awaitable<void> graceful_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Set once before the loop, so the 500 ms cover the whole drain and not each read. Together
    // with the 4 MiB cap this bounds how long a client that keeps sending can hold the connection.
    stream.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16 * 1024> scratch{};
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
      if (rec) break;
      drained += n;
    }
  }
  stream.socket().close(ec);
}

// Reduces an absolute-form target to its path and query; false for anything else that
// does not start with "/".
bool normalise_target(std::string& target) {
  if (!target.empty() && target.front() == '/') return true;
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  std::string out(parsed->encoded_path());
  if (out.empty()) out = "/";
  if (out.front() != '/') return false;
  if (parsed->has_query()) {
    out += '?';
    out += parsed->encoded_query();
  }
  // Assigned last, because `parsed` is a view into `target`.
  target = std::move(out);
  return true;
}

// The CORS filter's answer headers: `set` replaces any header of that name, `add` puts
// one beside those already there.
template <class Set, class Add>
void cors_headers(const std::string* origin, const OriginPredicate& allowed, bool preflight, Set set, Add add) {
  // The request's own origin is echoed, and only when a predicate is set and accepts it.
  if (origin && allowed && allowed(*origin)) set("Access-Control-Allow-Origin", *origin);
  if (preflight) {
    set("Access-Control-Allow-Methods", "*");
    set("Access-Control-Allow-Headers", "*");
  }
  // Added even when no origin was allowed, so that a cache does not reuse an answer made for one
  // origin for another.
  add("Vary", "origin, access-control-request-method, access-control-request-headers");
}

void add_cors_fields(const std::string* origin, const OriginPredicate& allowed, bool preflight, bhttp::fields& fields) {
  cors_headers(
      origin, allowed, preflight, [&](std::string_view n, std::string_view v) { fields.set(n, v); },
      [&](std::string_view n, std::string_view v) { fields.insert(n, v); });
}

// Never for a preflight: those the filter answers itself.
void add_cors_lines(const std::string* origin, const OriginPredicate& allowed, Headers& lines) {
  cors_headers(
      origin, allowed, false,
      [&](std::string_view n, std::string_view v) {
        // Removes every line of that name, whatever its case, so a header list that already
        // carries an Access-Control-Allow-Origin does not end up with two.
        std::erase_if(lines, [&](const auto& line) { return text::ascii_iequals(line.first, n); });
        lines.emplace_back(std::string(n), std::string(v));
      },
      [&](std::string_view n, std::string_view v) { lines.emplace_back(std::string(n), std::string(v)); });
}

awaitable<bool> write_answer(beast::tcp_stream& stream, Response response, bool head, bool keep_alive,
                             const std::function<void(bhttp::fields&)>& cors) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(response.status);
  // `insert` keeps repeated names, such as several Set-Cookie lines, where `set` would leave only
  // the last.
  for (auto& [name, value] : response.headers) res.insert(name, value);
  // Runs after the answer's own headers are in place, so that the CORS values replace them. The
  // function is empty for answers sent before a request was parsed.
  if (cors) cors(res.base());
  res.keep_alive(keep_alive);
  boost::system::error_code ec;
  // A HEAD answer carries the Content-Length of the body it leaves out, except for statuses that
  // have no body (1xx, 204, 304).
  if (head) {
    bhttp::response<bhttp::empty_body> head_res(res.base());
    if (response.status >= 200 && response.status != 204 && response.status != 304)
      head_res.content_length(response.body.size());
    head_res.keep_alive(keep_alive);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, head_res, as_tuple_awaitable);
  } else {
    res.body() = std::move(response.body);
    // Derives Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, res, as_tuple_awaitable);
  }
  co_return !ec;
}

}  // namespace

awaitable<bool> write_response(FallbackContext& ctx, Response response, bool keep_alive) {
  const bool head = ctx.parser.get().method() == bhttp::verb::head;
  co_return co_await write_answer(ctx.stream, std::move(response), head, keep_alive, ctx.add_cors_headers);
}

// Shared by the Server, a running serve and the sessions, so it lives until the last of them is
// done.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::vector<Route> routes;
  // Path to indexes into `routes`, in the order of registration. `routes` must not change once
  // this is built.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_path;
  Fallback fallback;
  OriginPredicate allowed_origin;

  // `idle` and `stream` are used only on the strand and need no lock. `stream` points into the
  // session's coroutine frame and is cleared before that frame ends.
  struct Connection {
    asio::any_io_executor strand;  // the connection's own strand
    beast::tcp_stream* stream = nullptr;
    bool idle = false;  // waiting for the next request's head
  };

  // Written under the mutex, but atomic because sessions and the accept loop read it without the
  // lock.
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  // Neither signal carries a value: closing it is the event. A closed channel completes later
  // receives at once, so a close that comes before the wait is not lost. Both are null until serve
  // creates them.
  std::unique_ptr<Signal> stop_signal;
  std::unique_ptr<Signal> drained_signal;

  // Takes the same lock as shutdown, so either shutdown sees the set already empty or the last
  // session sees `stopping`; in both cases the drained signal gets closed.
  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (stopping && connections.empty() && drained_signal) drained_signal->close();
  }

  std::function<void(bhttp::fields&)> cors_for(const std::string* origin, bool preflight) {
    // The returned function owns copies of the origin and the predicate, so it does not depend on
    // the lifetime of the caller's string.
    std::optional<std::string> o = origin ? std::optional<std::string>(*origin) : std::nullopt;
    return [o, preflight, allowed = allowed_origin](bhttp::fields& f) {
      add_cors_fields(o ? &*o : nullptr, allowed, preflight, f);
    };
  }

  std::function<void(Headers&)> cors_lines_for(const std::string* origin) {
    std::optional<std::string> o = origin ? std::optional<std::string>(*origin) : std::nullopt;
    return [o, allowed = allowed_origin](Headers& lines) { add_cors_lines(o ? &*o : nullptr, allowed, lines); };
  }

  // Answers one request whose head has been read. Only the fallback can produce `upgraded`; the
  // other paths return `keep_alive` or `close`. A connection is kept only if the client allows it,
  // the write succeeded and no part of the body is left unread.
  awaitable<FallbackOutcome> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    auto& head = parser.get();
    const bool keep_alive = head.keep_alive();
    std::string method(head.method_string());
    std::string target(head.target());
    std::optional<std::string> origin;
    if (const auto* first = find_header(parser.headers, "origin")) origin = *first;
    const std::string* origin_ptr = origin ? &*origin : nullptr;

    // The CORS filter answers every OPTIONS request itself.
    if (method == "OPTIONS") {
      // The body is not read here, and its bytes would be parsed as the next request, so the
      // connection closes after the answer.
      const bool body = has_body(parser);
      bool ok = co_await write_answer(stream, Response::empty(200), false, keep_alive && !body,
                                      cors_for(origin_ptr, true));
      co_return ok && keep_alive && !body ? FallbackOutcome::keep_alive : FallbackOutcome::close;
    }

    if (!normalise_target(target)) {
      co_await write_answer(stream, Response::text(400, "Invalid request target"), false, false,
                            cors_for(origin_ptr, false));
      co_return FallbackOutcome::close;
    }
    const auto qpos = target.find('?');
    std::string path = target.substr(0, qpos);

    // The path is compared undecoded, so a route "/ab" does not match "/a%62".
    auto found = by_path.find(path);
    // The fallback gets the body still unread. `ctx` refers to locals of this coroutine, which
    // stay valid because the call is awaited here.
    if (found == by_path.end()) {
      FallbackContext ctx{stream, buffer, parser, path, target, cors_for(origin_ptr, false), cors_lines_for(origin_ptr)};
      co_return co_await fallback(ctx);
    }

    const Route* route = nullptr;
    for (auto i : found->second) {
      const auto& r = routes[i];
      // The first match in registration order wins, so a HEAD request takes a GET route registered
      // before a HEAD one.
      if (r.method == method || (method == "HEAD" && r.method == "GET")) {
        route = &r;
        break;
      }
    }
    if (!route) {
      // Routes for GET and POST on one path give "GET,HEAD,POST".
      std::string allow;
      for (auto i : found->second) {
        if (!allow.empty()) allow += ',';
        allow += routes[i].method;
        if (routes[i].method == "GET") allow += ",HEAD";
      }
      auto res = Response::empty(405);
      res.headers.emplace_back("allow", allow);
      const bool body = has_body(parser);
      bool ok = co_await write_answer(stream, std::move(res), false, keep_alive && !body, cors_for(origin_ptr, false));
      co_return ok && keep_alive && !body ? FallbackOutcome::keep_alive : FallbackOutcome::close;
    }

    Request request;
    request.method = method;
    request.path = path;
    if (qpos != std::string::npos) {
      request.has_query = true;
      request.query = target.substr(qpos + 1);
    }
    request.headers = parser.headers;

    bool can_continue = keep_alive;
    // A declared length of exactly 2,097,152 bytes still passes. Above it nothing is read, but the
    // handler still runs and finds `body_error` set, so the refusal is its decision.
    if (parser.content_length() && *parser.content_length() > json_body_limit) {
      // The parser checks a declared length only while reading the head, so do it here.
      request.body_too_large = true;
      request.body_error = "length limit exceeded";
      can_continue = false;
    } else {
      // The session lifted the limit for the fallback's sake. Setting it here stops a chunked
      // body, which declares no length, once it grows too large.
      parser.body_limit(json_body_limit);
      if (!parser.is_done()) {
        reserve_body_room(buffer, parser);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple_awaitable);
        if (ec == bhttp::error::body_limit) {
          request.body_too_large = true;
          request.body_error = "length limit exceeded";
          can_continue = false;
        } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
          // The client is gone, so the handler is not called.
          co_return FallbackOutcome::close;
        } else if (ec) {
          // Passed on to the handler like the size error. The rest of the body was not consumed,
          // hence no further request on this connection.
          request.body_error = ec.message();
          can_continue = false;
        }
      }
      if (!request.body_error) request.body = parser.take_body();
    }

    Response response;
    try {
      response = co_await route->handler(std::move(request));
    } catch (const std::exception&) {
      // A handler that fails unexpectedly ends its own connection without an answer.
      co_return FallbackOutcome::close;
    }
    bool ok = co_await write_answer(stream, std::move(response), method == "HEAD", can_continue,
                                    cors_for(origin_ptr, false));
    co_return ok && can_continue ? FallbackOutcome::keep_alive : FallbackOutcome::close;
  }

  awaitable<void> session(std::shared_ptr<Connection> conn, tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    // Lives outside the loop because a read may take in bytes of the next request; they must be
    // there for the next parser.
    beast::flat_buffer buffer;
    bool upgraded = false;
    for (;;) {
      RequestParser parser;
      parser.header_limit(header_limit);
      // Lifts Beast's default body limit; handle sets its own for routes.
      parser.body_limit(boost::none);
      // Set before `stopping` is tested. A shutdown that comes earlier is seen by the test, and
      // one that comes later posts a cancel that finds the connection idle.
      conn->idle = true;
      if (stopping) break;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple_awaitable);
      conn->idle = false;
      if (ec) {
        // Only faults found by the HTTP parser are answered. A clean end, a head cut short or a
        // socket error, including the cancel at shutdown, just ends the session.
        if (ec == bhttp::error::header_limit) {
          co_await write_answer(stream, Response::text(431, "Request header fields too large"), false, false, {});
        } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_answer(stream, Response::text(400, "Bad request"), false, false, {});
        }
        break;
      }
      FallbackOutcome outcome;
      try {
        outcome = co_await handle(stream, buffer, parser);
      } catch (const std::exception&) {
        outcome = FallbackOutcome::close;
      }
      if (outcome == FallbackOutcome::upgraded) {
        upgraded = true;
        break;
      }
      if (outcome == FallbackOutcome::close) {
        // Leaves the set before draining, so that serve does not wait up to half a second for a
        // client whose answer is already written.
        conn->stream = nullptr;
        forget(conn);
        co_await graceful_close(stream);
        co_return;
      }
    }
    // Reached on shutdown, after a failed read and after an upgrade. An upgraded connection also
    // stops counting for serve's drain, but its socket is not shut down here.
    conn->stream = nullptr;
    forget(conn);
    if (!upgraded) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    }
  }

  // Copies the set under the lock and posts outside it; the shared pointers keep the entries valid
  // until the posted calls have run.
  void cancel_idle() {
    std::vector<std::shared_ptr<Connection>> current;
    {
      std::lock_guard lock(mutex);
      current.assign(connections.begin(), connections.end());
    }
    for (auto& c : current) {
      asio::post(c->strand, [c] {
        // The pending read then fails and the session ends without an answer. A head that has only
        // partly arrived counts as idle too.
        if (c->idle && c->stream) c->stream->socket().cancel();
      });
    }
  }
};

Server::Server(std::vector<Route> routes, Fallback fallback, OriginPredicate allowed_origin)
    : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::move(routes);
  for (std::size_t i = 0; i < impl_->routes.size(); ++i) impl_->by_path[impl_->routes[i].path].push_back(i);
  impl_->fallback = std::move(fallback);
  impl_->allowed_origin = std::move(allowed_origin);
}

Server::~Server() = default;

awaitable<void> Server::serve(tcp::acceptor acceptor) {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the state alive if the Server is destroyed while this coroutine is suspended.
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(impl->mutex);
    impl->stop_signal = std::make_unique<Signal>(ex, 1);
    impl->drained_signal = std::make_unique<Signal>(ex, 1);
    // Covers a shutdown that came before serve, when there was no signal to close yet.
    if (impl->stopping) impl->stop_signal->close();
  }
  auto io = acceptor.get_executor();

  auto accept_loop = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), as_tuple_awaitable);
      if (impl->stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or a connection reset before accept: pause briefly, go on.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(as_tuple_awaitable);
        continue;
      }
      // Answers go out as a head and a body write; without this the body waits for the
      // client's delayed acknowledgement.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Impl::Connection>(Impl::Connection{socket.get_executor(), nullptr, false});
      {
        // Inserted before the session starts, so the drain check counts it from the beginning.
        std::lock_guard lock(impl->mutex);
        impl->connections.insert(conn);
      }
      asio::co_spawn(conn->strand, impl->session(conn, std::move(socket)), asio::detached);
    }
  };
  auto wait_stop = [&]() -> awaitable<void> {
    co_await impl->stop_signal->async_receive(as_tuple_awaitable);
  };

  // Whichever side finishes first cancels the other, so the stop signal also ends a pending
  // accept.
  co_await (accept_loop() || wait_stop());
  boost::system::error_code ec;
  acceptor.close(ec);

  bool drained;
  {
    std::lock_guard lock(impl->mutex);
    // Read before the idle connections are cancelled. If they all leave before the wait below, the
    // drained signal is already closed and the wait ends at once.
    drained = impl->connections.empty();
  }
  impl->cancel_idle();
  if (!drained) co_await impl->drained_signal->async_receive(as_tuple_awaitable);
}

void Server::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    // Only the first call acts; later ones return here.
    if (impl_->stopping.exchange(true)) return;
    if (impl_->stop_signal) impl_->stop_signal->close();
    // With no connections left there is no session to close this signal through forget.
    if (impl_->connections.empty() && impl_->drained_signal) impl_->drained_signal->close();
  }
  // Idle connections are closed; busy ones finish their request first.
  impl_->cancel_idle();
}

}  // namespace hm::http
