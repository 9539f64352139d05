#include "core/http/http_server.hpp"

#include "core/base/text.hpp"
#include "core/http/http_rules.hpp"
#include "core/sys/io_threads.hpp"
#include "core/sys/net.hpp"
#include "core/sys/receive_when_ready.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

namespace hm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);
constexpr std::size_t header_limit = 64 * 1024;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Half-closes and drains what the client still sends, so an answer written before the
// whole request was read reaches it instead of being lost to a reset.
awaitable<void> graceful_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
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

// Reduces an absolute-form target ("http://host:port/path?query") to its path and query,
// bytes as they came; false for anything else that does not start with "/".
bool normalise_target(std::string& target) {
  if (!target.empty() && target.front() == '/') return true;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  std::size_t i = 0;
  if (target.empty() || !alpha(target[0])) return false;
  while (i < target.size() && scheme_char(target[i])) ++i;
  if (target.compare(i, 3, "://") != 0) return false;
  const auto rest = target.find_first_of("/?", i + 3);
  std::string out = rest == std::string::npos ? std::string("/") : target.substr(rest);
  if (out.front() == '?') out.insert(0, "/");
  target = std::move(out);
  return true;
}

// Besides Content-Length, one framing is read: a single "chunked" coding. Anything else
// (another coding, "chunked" not last or given twice, in one line or over several, a
// length beside it, a Transfer-Encoding from an HTTP/1.0 client) leaves the end of the
// body in doubt, and bytes of the body could be taken for a request of their own.
bool unsafe_framing(const RequestParser& parser) {
  bool transfer_encoding = false, length = false, only_chunked = true;
  std::size_t codings = 0;
  for (const auto& [name, value] : parser.headers) {
    if (text::ascii_iequals(name, "content-length")) length = true;
    if (!text::ascii_iequals(name, "transfer-encoding")) continue;
    transfer_encoding = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      if (!text::ascii_iequals(item, "chunked")) only_chunked = false;
    }
  }
  if (!transfer_encoding) return false;
  return length || parser.version < 11 || codings != 1 || !only_chunked;
}

bool expects_continue(const RequestParser& parser) {
  if (parser.version < 11 || parser.is_done()) return false;
  const std::string* expect = find_header(parser.headers, "expect");
  return expect && has_token(*expect, "100-continue");
}

Response internal_error() {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "INTERNAL_ERROR";
  return Response::json(500, body);
}

Response refusal(const char* code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = code;
  return Response::json(403, body);
}

// The CORS filter's answer headers: `set` replaces any header of that name, `add` puts
// one beside those already there.
template <class Set, class Add>
void cors_headers(const std::string* origin, const OriginPredicate& allowed, bool preflight, Set set, Add add) {
  if (origin && allowed && allowed(*origin)) set("Access-Control-Allow-Origin", *origin);
  if (preflight) {
    set("Access-Control-Allow-Methods", "*");
    set("Access-Control-Allow-Headers", "*");
  }
  add("Vary", "origin, access-control-request-method, access-control-request-headers");
}

void add_cors_fields(const std::string* origin, const OriginPredicate& allowed, bool preflight, bhttp::fields& fields) {
  cors_headers(
      origin, allowed, preflight, [&](std::string_view n, std::string_view v) { fields.set(n, v); },
      [&](std::string_view n, std::string_view v) { fields.insert(n, v); });
}

// Never for a preflight: those the filter answers itself. Views of the filter's own texts
// and of `origin`.
CorsLines cors_lines(const std::string* origin, const OriginPredicate& allowed) {
  CorsLines out;
  auto put = [&out](std::string_view n, std::string_view v, bool replaces) {
    if (out.count < out.lines.size()) out.lines[out.count++] = CorsLine{n, v, replaces};
  };
  cors_headers(
      origin, allowed, false, [&](std::string_view n, std::string_view v) { put(n, v, true); },
      [&](std::string_view n, std::string_view v) { put(n, v, false); });
  return out;
}

awaitable<bool> write_answer(beast::tcp_stream& stream, Response response, bool head, bool keep_alive,
                             const std::function<void(bhttp::fields&)>& cors) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(response.status);
  for (auto& [name, value] : response.headers) res.insert(name, value);
  if (cors) cors(res.base());
  res.keep_alive(keep_alive);
  boost::system::error_code ec;
  if (head) {
    bhttp::response<bhttp::empty_body> head_res(res.base());
    if (response.status >= 200 && response.status != 204 && response.status != 304)
      head_res.content_length(response.body.size());
    head_res.keep_alive(keep_alive);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, head_res, as_tuple_awaitable);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, res, as_tuple_awaitable);
  }
  co_return !ec;
}

}  // namespace

bool CorsLines::replaces(std::string_view name) const {
  for (const auto& line : *this)
    if (line.replaces && text::ascii_iequals(line.name, name)) return true;
  return false;
}

awaitable<boost::system::error_code> read_request_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       RequestParser& parser, std::chrono::milliseconds idle) {
  boost::system::error_code ec;
  if (parser.is_done()) co_return ec;
  if (expects_continue(parser)) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(go_on), as_tuple_awaitable);
    if (ec) co_return ec;
  }
  while (!parser.is_done()) {
    // A chunked body goes through the buffer, which then has room for a full read; a
    // sized one is read straight into the parser's body.
    if (parser.chunked()) buffer.reserve(buffer.size() + usual_read_size);
    stream.expires_after(idle);
    ec = co_await read_some_bounded(stream, buffer, parser);
    if (ec) break;
  }
  stream.expires_never();
  co_return ec;
}

awaitable<bool> write_response(FallbackContext& ctx, Response response, bool keep_alive) {
  const bool head = ctx.parser.method == "HEAD";
  co_return co_await write_answer(ctx.stream, std::move(response), head, keep_alive, ctx.add_cors_headers);
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::vector<Route> routes;
  // Every request looks its path up here: a hash and one comparison, not a walk down a tree.
  std::unordered_map<std::string, std::vector<std::size_t>> by_path;
  Fallback fallback;
  OriginPredicate allowed_origin;
  HostPredicate allowed_host;
  ServerLimits limits;

  struct Connection {
    asio::any_io_executor executor;  // its network thread's context: everything for it runs there
    beast::tcp_stream* stream = nullptr;
    bool idle = false;                                 // waiting for the next request's head
    std::chrono::steady_clock::time_point head_due{};  // when the head waited for is late
    bool head_timer_set = false;
  };

  // The limit on each request's head. A connection has one timer for it, set when a head
  // is awaited and the timer is not already running, and set again when it fires before
  // the head now awaited is due: setting and cancelling a timer around every read cost
  // about as much as parsing the head. The handler touches the session only while the
  // session is there (`stream` set); both run on the connection's thread.
  static void await_head_due(const std::shared_ptr<Connection>& conn, asio::steady_timer& timer) {
    conn->head_timer_set = true;
    timer.expires_at(conn->head_due);
    timer.async_wait([conn, &timer](const boost::system::error_code& ec) {
      conn->head_timer_set = false;
      if (ec || !conn->stream || !conn->idle) return;  // the session ended, or a request is under way
      if (std::chrono::steady_clock::now() < conn->head_due) return await_head_due(conn, timer);
      // Late: the head read ends with an error and the session with it.
      boost::system::error_code ignored;
      conn->stream->socket().close(ignored);
    });
  }

  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  Signal* stop_signal = nullptr;  // serve's own, while it runs
  Signal* drained_signal = nullptr;

  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (stopping && connections.empty() && drained_signal) drained_signal->close();
  }

  // Without an Origin (most requests) the closures hold two words, which std::function
  // keeps without allocating. The predicate is the server's, which outlives its requests.
  std::function<void(bhttp::fields&)> cors_for(const std::string* origin, bool preflight) {
    if (!origin)
      return [allowed = &allowed_origin, preflight](bhttp::fields& f) {
        add_cors_fields(nullptr, *allowed, preflight, f);
      };
    return [o = *origin, preflight, allowed = &allowed_origin](bhttp::fields& f) {
      add_cors_fields(&o, *allowed, preflight, f);
    };
  }

  // The lines' views of the origin point into the closure's own copy.
  std::function<CorsLines()> cors_lines_for(const std::string* origin) {
    if (!origin) return [allowed = &allowed_origin] { return cors_lines(nullptr, *allowed); };
    return [o = *origin, allowed = &allowed_origin] { return cors_lines(&o, *allowed); };
  }

  // What the filter refuses before any route or the fallback sees the request: a Host
  // that is none of the gateway's own names (a page whose own name was made to resolve to
  // the loopback address), and a state-changing request from a page of another site (a
  // form or a "simple" request needs no preflight, so the browser sends it anyway).
  std::optional<Response> refused(const Headers& headers, std::string_view method, const std::string* origin) const {
    const std::string* host = nullptr;
    for (const auto& [name, value] : headers) {
      if (!text::ascii_iequals(name, "host")) continue;
      if (allowed_host && !allowed_host(value)) return refusal("HOST_NOT_ALLOWED");
      if (!host) host = &value;
    }
    if (origin && method != "GET" && method != "HEAD" && method != "OPTIONS") {
      const bool own = host && text::ascii_iequals(*origin, "http://" + *host);
      if (!own && !(allowed_origin && allowed_origin(*origin))) return refusal("ORIGIN_NOT_ALLOWED");
    }
    return std::nullopt;
  }

  // An answer given without reading the request's body (a refusal, a preflight, a 405):
  // the connection is kept only when there is no body left unread in it.
  awaitable<FallbackOutcome> answer_unread(beast::tcp_stream& stream, const RequestParser& parser, Response response,
                                           bool head, std::function<void(bhttp::fields&)> cors) {
    const bool keep = parser.keep_alive() && !request_has_body(parser);
    const bool ok = co_await write_answer(stream, std::move(response), head, keep, cors);
    co_return ok&& keep ? FallbackOutcome::keep_alive : FallbackOutcome::close;
  }

  // The route of `method` among those of one path; GET routes also answer HEAD.
  const Route* route_for(const std::vector<std::size_t>& candidates, std::string_view method) const {
    for (auto i : candidates) {
      const auto& r = routes[i];
      if (r.method == method || (method == "HEAD" && r.method == "GET")) return &r;
    }
    return nullptr;
  }

  // The 405 answer for a path whose routes take other methods, listed in `allow`.
  Response method_not_allowed(const std::vector<std::size_t>& candidates) const {
    std::string allow;
    for (auto i : candidates) {
      if (!allow.empty()) allow += ',';
      allow += routes[i].method;
      if (routes[i].method == "GET") allow += ",HEAD";
    }
    auto res = Response::empty(405);
    res.headers.emplace_back("allow", allow);
    return res;
  }

  // Reads a route's body into `request` within the JSON limit. A body that cannot be read
  // (too large, broken framing, not asked for) is left to the route to refuse, and the
  // connection closes after its answer. Returns whether the connection may go on, or none
  // when the client has gone.
  awaitable<std::optional<bool>> read_route_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 RequestParser& parser, Request& request) {
    const bool keep_alive = parser.keep_alive();
    if (parser.content_length() && *parser.content_length() > json_body_limit) {
      // The parser checks a declared length only while reading the head, so do it here.
      request.body_too_large = true;
      request.body_error = "length limit exceeded";
      co_return false;
    }
    if (expects_continue(parser) && !is_json_content_type(request)) {
      // Every route reads its body as JSON or not at all, so a client waiting to be asked
      // for a body of another type is not asked: the route refuses it (415) or does
      // without it, and the connection closes after the answer.
      co_return false;
    }
    parser.body_limit(json_body_limit);
    if (auto ec = co_await read_request_body(stream, buffer, parser, limits.body_idle)) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == beast::error::timeout)
        co_return std::nullopt;
      if (ec == bhttp::error::body_limit) {
        request.body_too_large = true;
        request.body_error = "length limit exceeded";
      } else {
        request.body_error = ec.message();
      }
      co_return false;
    }
    request.body = parser.take_body();
    co_return keep_alive;
  }

  // Runs a route's handler; one that throws has sent nothing yet, so the client is told
  // (500), and so is standard error.
  static awaitable<Response> run_route(const Route& route, Request request, const std::string& method,
                                       const std::string& path) {
    try {
      auto task = route.handler(std::move(request));
      co_return co_await std::move(task);
    } catch (...) {
      report_failure("handler for " + method + " " + path, std::current_exception());
    }
    co_return internal_error();
  }

  // One request whose head is read: the Host and Origin filter, the preflight, the
  // target, then its route (or 405) or the fallback. Not a coroutine: it picks the one that
  // answers, whose frame is then the only one a request has. A request for the fallback
  // gets its context in `ctx`, which the caller keeps until the fallback has ended.
  awaitable<FallbackOutcome> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                    std::optional<FallbackContext>& ctx) {
    // A view: comparing a std::string with a literal measures the literal first.
    const std::string_view method = parser.method;
    // Seen only here: what outlives this call (the CORS filter's functions) has a copy.
    const std::string* origin = find_header(parser.headers, "origin");
    if (auto answer = refused(parser.headers, method, origin))
      return answer_unread(stream, parser, std::move(*answer), method == "HEAD", cors_for(origin, false));
    // The CORS filter answers every OPTIONS request itself.
    if (method == "OPTIONS") return answer_unread(stream, parser, Response::empty(200), false, cors_for(origin, true));

    std::string target = parser.target;
    if (!normalise_target(target)) return refuse_target(stream, cors_for(origin, false));
    const std::size_t qpos = target.find('?');
    std::string path = target.substr(0, qpos);
    auto found = by_path.find(path);
    if (found == by_path.end()) {
      // Made in place: its strings and functions are moved once, not twice.
      ctx.emplace(stream, buffer, parser, std::move(path), std::move(target), cors_for(origin, false),
                  cors_lines_for(origin), limits.body_idle);
      return fallback(*ctx);
    }
    const Route* route = route_for(found->second, method);
    if (!route) return answer_unread(stream, parser, method_not_allowed(found->second), false, cors_for(origin, false));
    return answer_route(stream, buffer, parser, *route, std::move(path), std::move(target), qpos,
                        cors_for(origin, false));
  }

  static awaitable<FallbackOutcome> refuse_target(beast::tcp_stream& stream, std::function<void(bhttp::fields&)> cors) {
    co_await write_answer(stream, Response::text(400, "Invalid request target"), false, false, cors);
    co_return FallbackOutcome::close;
  }

  // A route's request, its handler and its answer. A coroutine of its own, so the frame of
  // every request (proxied ones too) does not hold a route's request and answer.
  awaitable<FallbackOutcome> answer_route(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                          const Route& route, std::string path, std::string target, std::size_t qpos,
                                          std::function<void(bhttp::fields&)> cors) {
    const std::string& method = parser.method;
    Request request;
    request.method = method;
    request.path = path;
    if (qpos != std::string::npos) {
      request.has_query = true;
      request.query = target.substr(qpos + 1);
    }
    request.headers = parser.headers;
    const auto can_continue = co_await read_route_body(stream, buffer, parser, request);
    if (!can_continue) co_return FallbackOutcome::close;

    auto routed = run_route(route, std::move(request), method, path);
    auto response = co_await std::move(routed);
    const bool ok = co_await write_answer(stream, std::move(response), method == "HEAD", *can_continue, cors);
    co_return ok&&* can_continue ? FallbackOutcome::keep_alive : FallbackOutcome::close;
  }

  awaitable<void> session(std::shared_ptr<Connection> conn, tcp::socket socket) {
    auto self = shared_from_this();
    // However the session ends, the server forgets the connection last (made before the
    // stream, it goes after it): a shutdown waits for exactly the connections it knows.
    struct Forget {
      Impl& impl;
      const std::shared_ptr<Connection>& conn;
      ~Forget() {
        conn->stream = nullptr;
        impl.forget(conn);
      }
    } forget_at_end{*this, conn};
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    asio::steady_timer head_timer(stream.get_executor());
    beast::flat_buffer buffer;
    bool upgraded = false;
    std::shared_ptr<LeftRead> left_read;  // by the fallback that answered the last request
    for (;;) {
      RequestParser parser;
      parser.header_limit(header_limit);
      parser.body_limit(boost::none);
      conn->idle = true;
      if (stopping) break;
      // The whole head within the limit, counted from the connection's opening or the
      // end of the previous answer: an idle or dribbling client cannot hold the connection.
      // The bounded read rather than Beast's composed one, which costs every request layers
      // of its own: what is at hand first (a pipelining client's next request), then
      // reads until the head is whole.
      conn->head_due = std::chrono::steady_clock::now() + limits.request_head;
      if (!conn->head_timer_set) await_head_due(conn, head_timer);
      if (auto left = std::exchange(left_read, nullptr)) {
        auto waiting = LeftRead::outcome(std::move(left));
        auto [lec, n] = co_await std::move(waiting);
        if (!lec) {
          buffer.commit(n);
        } else if (lec != asio::error::operation_aborted || buffer.size() == 0) {
          // The end a read would have met: the client's, the head's limit closing the
          // socket, the server's stop. Cancelled for bytes already at hand, it read none.
          break;
        }
      }
      auto reading = read_some_bounded(stream, buffer, parser);
      auto ec = co_await std::move(reading);
      conn->idle = false;
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_answer(stream, Response::text(431, "Request header fields too large"), false, false, {});
        } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_answer(stream, Response::text(400, "Bad request"), false, false, {});
        }
        break;
      }
      if (unsafe_framing(parser)) {
        // Nothing of the body is read as a request: the connection ends after the answer.
        const std::string* origin = find_header(parser.headers, "origin");
        co_await write_answer(stream, Response::text(400, "Bad request: unsupported Transfer-Encoding"), false, false,
                              cors_for(origin, false));
        conn->stream = nullptr;
        co_await graceful_close(stream);
        co_return;
      }
      FallbackOutcome outcome;
      // The fallback's context, when the request went there; it refers to the parser, and
      // goes first.
      std::optional<FallbackContext> fallback_ctx;
      try {
        auto task = handle(stream, buffer, parser, fallback_ctx);
        outcome = co_await std::move(task);
      } catch (...) {
        // A fallback that throws may have begun its answer: the connection ends, which
        // the client sees as a cut answer.
        if (fallback_ctx)
          report_failure("fallback for " + parser.method + " " + fallback_ctx->path, std::current_exception());
        else
          report_failure("request " + parser.method + " " + parser.target, std::current_exception());
        outcome = FallbackOutcome::close;
      }
      if (outcome == FallbackOutcome::keep_alive && fallback_ctx) left_read = std::move(fallback_ctx->left_read);
      if (outcome == FallbackOutcome::upgraded) {
        upgraded = true;
        break;
      }
      if (outcome == FallbackOutcome::close) {
        conn->stream = nullptr;
        co_await graceful_close(stream);
        co_return;
      }
    }
    conn->stream = nullptr;
    if (!upgraded) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    }
  }

  void cancel_idle() {
    std::vector<std::shared_ptr<Connection>> current;
    {
      std::lock_guard lock(mutex);
      current.assign(connections.begin(), connections.end());
    }
    for (auto& c : current) {
      asio::post(c->executor, [c] {
        if (c->idle && c->stream) c->stream->socket().cancel();
      });
    }
  }
};

Server::Server(std::vector<Route> routes, Fallback fallback, OriginPredicate allowed_origin, HostPredicate allowed_host,
               ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::move(routes);
  for (std::size_t i = 0; i < impl_->routes.size(); ++i) impl_->by_path[impl_->routes[i].path].push_back(i);
  impl_->fallback = std::move(fallback);
  impl_->allowed_origin = std::move(allowed_origin);
  impl_->allowed_host = std::move(allowed_host);
  impl_->limits = limits;
}

Server::~Server() = default;

awaitable<void> Server::serve(tcp::acceptor acceptor) {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  // The signals belong to this task and to the context it runs on. Connections run on the
  // network threads and may outlive both (an owner that tears its context down while a
  // request is still open): the server lets go of the signals, under its lock, before they go.
  Signal stop_signal(ex, 1);
  Signal drained_signal(ex, 1);
  struct Release {
    Impl& impl;
    ~Release() {
      std::lock_guard lock(impl.mutex);
      impl.stop_signal = nullptr;
      impl.drained_signal = nullptr;
    }
  } release{*impl};
  {
    std::lock_guard lock(impl->mutex);
    impl->stop_signal = &stop_signal;
    impl->drained_signal = &drained_signal;
    if (impl->stopping) stop_signal.close();
  }
  auto& threads = io_threads();

  auto accept_loop = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    const tcp protocol = acceptor.local_endpoint(ec).protocol();
    acceptor.non_blocking(true, ec);
    for (;;) {
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple_awaitable);
      if (impl->stopping) co_return;
      if (wec == asio::error::operation_aborted) co_return;
      // Every connection waiting is taken, each close-on-exec from the start.
      while (!impl->stopping) {
        // Each connection lives on one network thread, handed out in turn.
        tcp::socket socket(threads.next());
        const auto aec = wec ? wec : net::accept_cloexec(acceptor, protocol, socket);
        if (aec == asio::error::would_block || aec == asio::error::try_again) break;
        if (aec == asio::error::connection_aborted) continue;  // gone before it was taken
        if (aec) {
          // Out of descriptors, say: pause briefly, then go on.
          asio::steady_timer pause(ex, std::chrono::milliseconds(50));
          co_await pause.async_wait(as_tuple_awaitable);
          break;
        }
        // Answers go out as a head and a body write; without this the body waits for the
        // client's delayed acknowledgement.
        boost::system::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        net::report_peer_end(socket);
        auto conn = std::make_shared<Impl::Connection>(Impl::Connection{socket.get_executor(), nullptr, false});
        {
          std::lock_guard lock(impl->mutex);
          impl->connections.insert(conn);
        }
        asio::co_spawn(conn->executor, impl->session(conn, std::move(socket)), asio::detached);
      }
    }
  };
  auto wait_stop = [&]() -> awaitable<void> { co_await stop_signal.async_receive(as_tuple_awaitable); };

  co_await (accept_loop() || wait_stop());
  boost::system::error_code ec;
  acceptor.close(ec);

  bool drained;
  {
    std::lock_guard lock(impl->mutex);
    drained = impl->connections.empty();
  }
  impl->cancel_idle();
  if (!drained) co_await drained_signal.async_receive(as_tuple_awaitable);
}

void Server::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping.exchange(true)) return;
    if (impl_->stop_signal) impl_->stop_signal->close();
    if (impl_->connections.empty() && impl_->drained_signal) impl_->drained_signal->close();
  }
  // Idle connections are closed; busy ones finish their request first.
  impl_->cancel_idle();
}

}  // namespace hm::http
