#include "core/http/http_client.hpp"

#include "core/base/text.hpp"
#include "core/http/http_parser.hpp"
#include "core/http/piece_cache.hpp"
#include "core/sys/handover.hpp"
#include "core/sys/io_threads.hpp"
#include "core/sys/net.hpp"
#include "core/sys/receive_when_ready.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

namespace hm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t piece_size = 64 * 1024;
constexpr std::uint32_t header_limit = 256 * 1024;

ClientError sending_error(ClientError::Kind kind, std::string_view url, std::string detail) {
  return ClientError{kind, "error sending request for url (" + url_without_userinfo(url) + ")", std::move(detail)};
}

ClientError builder_error(ClientError::Kind kind, std::string_view url, std::string detail) {
  return ClientError{kind, "builder error for url (" + url_without_userinfo(url) + ")", std::move(detail)};
}

ClientError aborted_error(std::string_view url) {
  return sending_error(ClientError::Kind::aborted, url, "aborted by the caller");
}

ClientError body_error(ClientError::Kind kind, std::string detail) {
  return ClientError{kind, "error decoding response body", std::move(detail)};
}

// An absolute URL taken apart. Parsed once and shared: every request to the URL, and
// every answer going back to its pool, holds it.
struct UrlParts {
  std::string url;
  bool tls = false;
  std::string host;         // for resolving and certificate checks (no IPv6 brackets)
  bool host_is_ip = false;  // no SNI for address literals
  std::string port;
  std::uint16_t port_number = 0;
  std::string host_header;
  std::string target;    // its own path and query, as written
  std::string pool_key;  // idle connections are kept per scheme, host and port
};

// One hop's destination: a URL's parts and the target of the request line, the URL's
// own followed by the raw target a proxy passes on. The whole URL is only put together
// when asked for (messages, the answer's url()): a proxied request never needs it.
struct Destination {
  std::shared_ptr<const UrlParts> parts;
  std::string target;
  std::size_t raw_at = 0;  // where the raw target begins in `target`

  std::string url() const {
    const std::string_view raw = std::string_view(target).substr(raw_at);
    std::string whole;
    whole.reserve(parts->url.size() + raw.size());
    whole.append(parts->url).append(raw);
    return whole;
  }
};

// The URL's own parts: `url` is the URL and `target` its own path and query as written.
std::expected<UrlParts, ClientError> parse_base(const boost::urls::url_view& u, std::string_view text) {
  UrlParts d;
  d.url = std::string(text);
  if (u.scheme_id() == boost::urls::scheme::https) {
    d.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(builder_error(ClientError::Kind::invalid_url, text, "URL scheme is not http or https"));
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(builder_error(ClientError::Kind::invalid_url, text, "URL has no host"));
  if (u.has_userinfo())
    return std::unexpected(builder_error(ClientError::Kind::invalid_url, text, "credentials in the URL are not sent"));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      d.host_is_ip = true;
      d.host = std::string(u.encoded_host_address());
      break;
    case boost::urls::host_type::name: d.host = u.host_name(); break;
    default: return std::unexpected(builder_error(ClientError::Kind::invalid_url, text, "unsupported host form"));
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0)
      return std::unexpected(builder_error(ClientError::Kind::invalid_url, text, "invalid port"));
    d.port = std::string(u.port());
    d.port_number = u.port_number();
  } else {
    d.port = d.tls ? "443" : "80";
    d.port_number = d.tls ? 443 : 80;
  }
  d.host_header = std::string(u.encoded_host_and_port());
  d.pool_key = (d.tls ? "https://" : "http://") + d.host + "|" + d.port;
  d.target = std::string(u.encoded_target());
  return d;
}

bool valid_raw_target(std::string_view raw_target) {
  for (const char c : raw_target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

// The raw target follows the URL's own one.
Destination with_target(std::shared_ptr<const UrlParts> parts, std::string_view raw_target) {
  Destination d;
  const std::string& own = parts->target;
  const bool slash = !own.empty() ? own.front() == '/' : raw_target.starts_with('/');
  d.target.reserve(own.size() + raw_target.size() + (slash ? 0 : 1));
  if (!slash) d.target += '/';
  d.target.append(own);
  d.raw_at = d.target.size();
  d.target.append(raw_target);
  d.parts = std::move(parts);
  return d;
}

// `raw_target`, when not empty, follows the URL's own path and query unparsed.
std::expected<Destination, ClientError> parse_destination(std::string_view text, std::string_view raw_target = {}) {
  const std::string whole = std::string(text) + std::string(raw_target);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(builder_error(ClientError::Kind::invalid_url, whole, parsed.error().message()));
  if (!valid_raw_target(raw_target))
    return std::unexpected(builder_error(ClientError::Kind::invalid_url, whole, "invalid byte in the request target"));
  auto base = parse_base(*parsed, text);
  if (!base) return std::unexpected(base.error());
  return with_target(std::make_shared<const UrlParts>(std::move(*base)), raw_target);
}

// As parse_destination, with the parts of the URL most recently used on this thread
// kept: a proxy sends every request to one base URL, and parsing it again costs each
// request. Failures take the long way, for their exact messages.
std::expected<Destination, ClientError> destination_for(const std::string& url, std::string_view raw_target) {
  thread_local std::shared_ptr<const UrlParts> last;  // `url` is the URL it was parsed from
  if (!last || last->url != url) {
    last.reset();
    if (auto parsed = boost::urls::parse_uri(url))
      if (auto base = parse_base(*parsed, url)) last = std::make_shared<const UrlParts>(std::move(*base));
  }
  if (!last || !valid_raw_target(raw_target)) return parse_destination(url, raw_target);
  return with_target(last, raw_target);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A read left pending on an idle plain connection of a network thread. While the
// connection waits in its pool, this read ending (the server closed the connection, or
// sent bytes never asked for) marks it unusable, with no look at the socket when it is
// taken again; once taken, it is the read that brings the answer, so none is tried before
// the answer can have come. Held by the read's handler (the connection may close first)
// and by the connection until a request takes it over; its outcome is how the read ended
// and the bytes it brought.
using IdleRead = net::Handover<error_code, std::size_t>;

// One connection: plain TCP or TLS over it, with Beast's per-operation expiry. Its
// streams belong to one executor and every operation on it runs there: a network
// thread's own context (`home`), whose requests use it directly, or a strand of its
// own, so it can pass from one request to the next, whichever threads those run on.
class Connection {
 public:
  using Tls = ssl::stream<beast::tcp_stream>;

  Connection(asio::any_io_executor executor, asio::io_context* home, ssl::context* tls_context)
      : executor_(std::move(executor)), home_(home) {
    if (tls_context)
      tls_ = std::make_unique<Tls>(executor_, *tls_context);
    else
      plain_ = std::make_unique<beast::tcp_stream>(executor_);
  }

  const asio::any_io_executor& executor() const { return executor_; }
  asio::io_context* home() const { return home_; }
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  Tls* tls() { return tls_.get(); }

  // Starts `op` on whichever stream this connection has.
  template <class Op>
  auto on_stream(Op&& op) {
    return tls_ ? op(*tls_) : op(*plain_);
  }

  // A request goes out in two steps, so that the usual case costs no coroutine: what a
  // plain connection's socket takes at once (the bytes sent; none on TLS), then
  // write_rest for whatever is left of it.
  std::size_t write_at_once(std::string_view head, std::string_view body, error_code& ec) {
    ec = {};
    if (tls_) return 0;
    return net::write_at_once(*plain_, request_buffers(head, body), ec);
  }
  asio::awaitable<error_code> write_rest(std::string_view head, std::string_view body, std::size_t sent) {
    if (!tls_) return net::write_rest(*plain_, request_buffers(head, body), sent);
    return write_tls(request_buffers(head, body));
  }

  // One step of a message: its head, or a piece of its body; chunked framing past its
  // bounds ends it with a FramingError. Bytes already in `buffer` are parsed first.
  template <class Parser>
  asio::awaitable<error_code> read_some(beast::flat_buffer& buffer, Parser& parser) {
    if (tls_) return read_some_bounded(*tls_, buffer, parser);
    return read_some_bounded(*plain_, buffer, parser);
  }

  // For an idle connection (nothing pending on it): whether the server closed it
  // meanwhile. Bytes waiting on an idle plain connection were never asked for, so it is
  // out of step as well; on TLS they may be session tickets, so only a close counts.
  bool closed_while_idle() {
    auto& socket = tcp().socket();
    if (!socket.is_open()) return true;
    if (idle_read_) return idle_read_->arrived();
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return tls_ == nullptr;
  }

  // For a connection going idle, its buffer empty: a plain connection of a network
  // thread starts its idle read into the buffer. Elsewhere a pending read would keep
  // the caller's context from running out of work, so those are looked at when taken.
  // After an answer that drained the socket the read waits without trying it first
  // (receive_when_ready).
  void watch_idle() {
    if (tls_ || !home_) return;
    auto state = std::allocate_shared<IdleRead>(asio::recycling_allocator<IdleRead>());
    idle_read_ = state;
    net::receive_when_ready(plain_->socket(), buffer.prepare(piece_size),
                            [state](error_code ec, std::size_t n) { state->arrive(ec, n); });
  }

  // The idle read, for the request that takes the connection; its bytes go into
  // `buffer`, committed by the taker once it has ended.
  std::shared_ptr<IdleRead> take_idle_read() { return std::move(idle_read_); }

  Clock::time_point idle_since{};
  // Kept from one answer to the next: no new buffer per request.
  beast::flat_buffer buffer;

 private:
  static std::array<asio::const_buffer, 2> request_buffers(std::string_view head, std::string_view body) {
    return {asio::buffer(head), asio::buffer(body)};
  }

  asio::awaitable<error_code> write_tls(std::array<asio::const_buffer, 2> buffers) {
    co_return std::get<0>(co_await asio::async_write(*tls_, buffers, use_tuple));
  }

  asio::any_io_executor executor_;
  asio::io_context* home_ = nullptr;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<Tls> tls_;
  std::shared_ptr<IdleRead> idle_read_;
};

// Connections whose last answer was read to its end, kept for the next request to the
// same scheme, host and port. Newest first out: the one least likely closed by now. Each
// network thread has one, locked with every request, on cache lines no other shares.
class alignas(64) ConnectionPool {
 public:
  static constexpr std::size_t per_destination = 32;
  static constexpr auto idle_limit = std::chrono::seconds(30);

  // An idle connection to `key` still open, or null.
  std::unique_ptr<Connection> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Connection> connection;
      std::vector<std::unique_ptr<Connection>> expired;
      {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        drop_expired(it->second, Clock::now(), expired);
        if (it->second.empty()) return nullptr;  // the list stays for the connection that comes back
        connection = std::move(it->second.back());
        it->second.pop_back();
      }
      if (!connection->closed_while_idle()) return connection;
    }
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> connection) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped.push_back(std::move(connection));
      return;
    }
    const auto now = Clock::now();
    // Emptied lists go, except the one this connection joins: a destination used over and
    // over keeps its list instead of making it anew for every request.
    for (auto it = idle_.begin(); it != idle_.end();) {
      drop_expired(it->second, now, dropped);
      it = it->second.empty() && it->first != key ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[key];
    if (list.size() >= per_destination) {
      dropped.push_back(std::move(list.front()));
      list.pop_front();
    }
    connection->idle_since = now;
    list.push_back(std::move(connection));
  }

  // Closes every idle connection; later ones are closed instead of kept.
  void close_all() {
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }

 private:
  static void drop_expired(std::deque<std::unique_ptr<Connection>>& list, Clock::time_point now,
                           std::vector<std::unique_ptr<Connection>>& out) {
    while (!list.empty() && now - list.front()->idle_since >= idle_limit) {
      out.push_back(std::move(list.front()));
      list.pop_front();
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
  bool closed_ = false;
};

// Idle connections hold sockets and strands of their I/O context, which must not outlive
// it: when the context shuts down, the pools of every client on it close.
class PoolRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<ConnectionPool>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools)
      if (auto pool = weak.lock()) pool->close_all();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

using Parser = OrderedParser<false>;

void apply_deadline(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
  if (deadline)
    stream.expires_at(*deadline);
  else
    stream.expires_never();
}

bool deadline_passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// Where a finished answer's connection goes: back to the pool under `key`, when its
// exchange allows another one after it.
struct PoolReturn {
  std::weak_ptr<ConnectionPool> pool;
  std::shared_ptr<const UrlParts> destination;  // its pool key
  bool allowed = false;
};

class StreamedBody final : public StreamedResponse {
 public:
  // The URL that answered is set once the answer is known to be the last (set_url): a
  // redirect's answer never needs one.
  StreamedBody(std::unique_ptr<Connection> connection, beast::flat_buffer buffer, std::unique_ptr<Parser> parser,
               std::optional<Clock::time_point> deadline, PoolReturn back, std::shared_ptr<RequestAbort> abort)
      : executor_(connection->executor()),
        home_(connection->home()),
        connection_(std::move(connection)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        deadline_(deadline),
        back_(std::move(back)),
        abort_(std::move(abort)) {
    status_ = parser_->status;
    headers_ = std::move(parser_->headers);
    if (!parser_->chunked()) {
      if (auto length = parser_->content_length()) content_length_ = *length;
    }
    // Body bytes that came with the head are parsed at once: a small answer is then at
    // hand whole (piece_ready), and its connection free for the next request.
    if (!parser_->is_done() && buffer_.size() > 0) {
      // With the room for the whole piece, as read_piece gives it.
      if (const auto left = parser_->content_length_remaining()) make_room(*left);
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != bhttp::error::need_more) error_ = body_error(ClientError::Kind::io, ec.message());
    }
    // Beast reads only as much as the buffer has room for (512 bytes at the least):
    // room for a full read keeps large bodies from crawling.
    buffer_.reserve(usual_read_size);
    if (!error_ && parser_->is_done()) {
      // The answer came whole with its head. On the connection's own thread the caller
      // passes it on before dropping this body, so the connection goes back then (and its
      // idle read is tried then), not on the way to the caller's write.
      done_ = true;
      release_when_dropped_ = on_home_thread();
      if (!release_when_dropped_) release_connection();
    }
  }

  // Otherwise the connection closes with this object; an abort must no longer reach its
  // descriptor.
  ~StreamedBody() override {
    if (release_when_dropped_ && connection_ && on_home_thread()) release_connection();
    if (abort_ && connection_) abort_->detach();
  }

  unsigned status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  Headers take_headers() override { return std::exchange(headers_, {}); }
  std::optional<std::uint64_t> content_length() const override { return content_length_; }
  const std::string& url() const override {
    if (url_.empty() && answered_) url_ = answered_->url();
    return url_;
  }
  void set_url(Destination answered) { answered_ = std::move(answered); }

  bool piece_ready() const override { return error_ || done_ || parser_->is_done() || !parser_->body.empty(); }

  // Only on the connection's own network thread, where next_chunk reads directly too.
  std::optional<std::expected<std::string, ClientError>> take_ready_piece() override {
    if (!on_home_thread()) return std::nullopt;
    return piece_at_hand();
  }
  bool at_end() const override { return on_home_thread() && !error_ && done_ && parser_->body.empty(); }

  asio::awaitable<std::expected<std::string, ClientError>> next_chunk() override {
    // Beast's streams and their expiry timers are not safe across threads: every
    // operation runs on the connection's executor, directly when the caller already is
    // on the connection's network thread.
    if (on_home_thread()) return read_piece();
    return asio::co_spawn(executor_, read_piece(), asio::use_awaitable);
  }

 private:
  bool on_home_thread() const { return home_ && home_ == IoThreads::current(); }

  // The body is read to its end: the connection may serve another request.
  void finish() {
    done_ = true;
    release_connection();
  }

  void release_connection() {
    if (!connection_ || !back_.allowed || buffer_.size() != 0) return;
    // Released from the request before it may serve another; one aborted meanwhile is not kept.
    if (abort_ && !std::exchange(abort_, nullptr)->detach()) return;
    auto pool = back_.pool.lock();
    if (!pool) return;
    connection_->tcp().expires_never();
    connection_->buffer = std::move(buffer_);
    connection_->buffer.clear();
    connection_->watch_idle();
    pool->give_back(back_.destination->pool_key, std::move(connection_));
  }

  static constexpr std::size_t piece_limit = 1024 * 1024;

  // Room in the empty body for the piece of a body with `left` bytes to come, a large
  // one's kept from an earlier piece on this thread.
  void make_room(std::uint64_t left) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_limit));
    if (parser_->body.capacity() >= want) return;
    if (parser_->body.empty() && want >= piece_cache::smallest)
      parser_->body = piece_cache::take(want);
    else
      parser_->body.reserve(want);
  }

  bool more_waiting() {
    error_code ec;
    const auto n = connection_->tcp().socket().available(ec);
    return !ec && n > 0;
  }

  // The next piece when it needs no read: the piece, the end or the break at hand.
  std::optional<std::expected<std::string, ClientError>> piece_at_hand() {
    // A broken body stays broken: every later call reports the same error (after the
    // bytes that came before the break).
    if (error_) {
      if (!parser_->body.empty()) return parser_->take_body();
      return std::unexpected(*error_);
    }
    // Bytes already waiting on the socket join the piece (up to a bound): each piece
    // costs the caller a round of hand-overs, so a fast body goes in fewer of them.
    if (!parser_->body.empty() && (parser_->is_done() || parser_->body.size() >= piece_limit || !more_waiting())) {
      if (!done_ && parser_->is_done()) finish();
      return parser_->take_body();
    }
    if (done_ || parser_->is_done()) {
      if (!done_) finish();
      return std::string();
    }
    return std::nullopt;
  }

  asio::awaitable<std::expected<std::string, ClientError>> read_piece() {
    for (;;) {
      if (auto piece = piece_at_hand()) co_return std::move(*piece);
      // A piece of a body of known length gets its room at once: growing it read by read
      // would copy it over and over and fault in fresh pages each time.
      if (parser_->body.empty()) {
        if (const auto left = parser_->content_length_remaining()) make_room(*left);
      }
      error_code ec = co_await connection_->read_some(buffer_, *parser_);
      if (ec == ssl::error::stream_truncated && parser_->need_eof()) {
        // A TLS peer that closes without close_notify ends a read-until-close body.
        ec = {};
        parser_->put_eof(ec);
      }
      if (!ec) continue;
      error_ = abort_ && abort_->aborted() ? body_error(ClientError::Kind::aborted, "aborted by the caller")
               : ec == beast::error::timeout || deadline_passed(deadline_)
                   ? body_error(ClientError::Kind::timeout, "timed out")
               : ec == bhttp::error::partial_message
                   ? body_error(ClientError::Kind::truncated, "connection closed before the end of the body")
                   : body_error(ClientError::Kind::io, ec.message());
      // Bytes that did arrive are handed out first; the break shows on the next call.
      if (parser_->body.empty()) co_return std::unexpected(*error_);
      co_return parser_->take_body();
    }
  }

  asio::any_io_executor executor_;
  asio::io_context* home_ = nullptr;
  // Held until the body ends; a body left before its end closes it with this object.
  std::unique_ptr<Connection> connection_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::optional<Destination> answered_;
  mutable std::string url_;  // put together from `answered_` when first asked for
  std::optional<Clock::time_point> deadline_;
  PoolReturn back_;
  std::shared_ptr<RequestAbort> abort_;  // attached to the connection until it is released
  unsigned status_ = 0;
  Headers headers_;
  std::optional<std::uint64_t> content_length_;
  bool done_ = false;
  bool release_when_dropped_ = false;
  std::optional<ClientError> error_;
};

std::optional<ClientError> check_request(const ClientRequest& request) {
  if (!is_valid_header_name(request.method))  // a method is a token, like a field name
    return builder_error(ClientError::Kind::invalid_header, request.url, "invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name))
      return builder_error(ClientError::Kind::invalid_header, request.url, "invalid header name `" + name + "`");
    if (!is_valid_header_value(value))
      return builder_error(ClientError::Kind::invalid_header, request.url, "invalid header value for `" + name + "`");
  }
  return std::nullopt;
}

}  // namespace

ClientConfig local_client_config() {
  ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.max_redirects = 0;
  return config;
}

ClientConfig update_client_config(std::string_view version) {
  ClientConfig config;
  config.connect_timeout = std::chrono::seconds(15);
  config.max_redirects = 10;
  config.user_agent = "Hollowmere/" + std::string(version);
  return config;
}

namespace {

// A request's head was read, or the exchange failed. `stale`: it failed on a reused
// connection before any byte of an answer came, so the server most likely closed that
// connection while it sat idle, and an idempotent request may go again on a new one.
struct Attempt {
  std::expected<std::unique_ptr<StreamedBody>, ClientError> answer;
  bool stale = false;
  bool unsent = false;  // the connection was found done before the request went out
};

// Whether the caller's Connection header asks to close after this exchange.
bool asks_close(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (text::ascii_iequals(name, "connection") && has_token(value, "close")) return true;
  return false;
}

bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

bool timed_out(const error_code& ec, std::optional<Clock::time_point> deadline) {
  return ec == beast::error::timeout || deadline_passed(deadline);
}

// The ways a connection the server already dropped shows when a request goes out on it.
bool is_closed_connection(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

}  // namespace

struct HttpClient::Impl {
  asio::any_io_executor executor;
  ClientConfig config;
  ssl::context tls{ssl::context::tls_client};
  std::optional<std::string> tls_setup_error;
  // For callers on other executors: connections on strands of `executor`.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  // One per network thread, used only there: a request takes an idle connection of its
  // own thread. Those threads run to the end of the process, so these pools need no
  // closing with a context.
  std::vector<std::shared_ptr<ConnectionPool>> thread_pools;

  Impl(asio::any_io_executor ex, ClientConfig cfg) : executor(std::move(ex)), config(std::move(cfg)) {
    asio::use_service<PoolRegistry>(asio::query(executor, asio::execution::context)).add(pool);
    for (std::size_t i = 0; i < io_threads().size(); ++i) thread_pools.push_back(std::make_shared<ConnectionPool>());
    error_code ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
    tls.set_default_verify_paths(ec);
    if (ec) tls_setup_error = "cannot load the system's root certificates: " + ec.message();
    tls.set_verify_mode(ssl::verify_peer);
    for (const auto& pem : config.extra_root_certificates) {
      tls.add_certificate_authority(asio::buffer(pem), ec);
      if (ec) tls_setup_error = "cannot add a root certificate: " + ec.message();
    }
  }

  // Name lookup runs on a resolver thread and cannot be interrupted, so a lookup that
  // outlasts the connect bound is abandoned: the wait ends, the lookup finishes alone.
  struct PendingLookup {
    explicit PendingLookup(const asio::any_io_executor& ex) : resolver(ex), signal(ex) {}
    tcp::resolver resolver;
    asio::steady_timer signal;
    bool finished = false;
    error_code ec;
    tcp::resolver::results_type results;
  };

  static asio::awaitable<std::expected<tcp::resolver::results_type, error_code>> resolve(
      asio::any_io_executor ex, const Destination& dest, std::optional<Clock::time_point> limit) {
    auto lookup = std::make_shared<PendingLookup>(ex);
    lookup->signal.expires_at(limit ? *limit : Clock::now() + std::chrono::hours(24 * 365));
    lookup->resolver.async_resolve(dest.parts->host, dest.parts->port,
                                   dest.parts->host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags(),
                                   [lookup](error_code ec, tcp::resolver::results_type results) {
                                     lookup->finished = true;
                                     lookup->ec = ec;
                                     lookup->results = std::move(results);
                                     lookup->signal.cancel();
                                   });
    co_await lookup->signal.async_wait(use_tuple);
    if (!lookup->finished) {
      lookup->resolver.cancel();
      co_return std::unexpected(error_code(beast::error::timeout));
    }
    if (lookup->ec) co_return std::unexpected(lookup->ec);
    co_return std::move(lookup->results);
  }

  // Opens `connection` to `dest`: name lookup (none for an address), TCP connect and
  // TLS handshake, bounded by the connect timeout. Runs on the connection's executor.
  asio::awaitable<std::optional<ClientError>> open(Connection& connection, const Destination& dest,
                                                   std::optional<Clock::time_point> deadline) {
    // Connect phase bound: the connect timeout, cut short by the request's deadline.
    std::optional<Clock::time_point> connect_deadline = deadline;
    if (config.connect_timeout.count() > 0) {
      auto limit = Clock::now() + config.connect_timeout;
      if (!connect_deadline || limit < *connect_deadline) connect_deadline = limit;
    }
    auto connect_failure = [&](const error_code& ec, std::string what) {
      if (deadline_passed(deadline)) return sending_error(ClientError::Kind::timeout, dest.url(), "timed out");
      if (ec == beast::error::timeout || deadline_passed(connect_deadline))
        return sending_error(ClientError::Kind::connect, dest.url(), "connection attempt timed out");
      return sending_error(ClientError::Kind::connect, dest.url(), what + ec.message());
    };

    // An address needs no lookup, and the lookup's hop to the resolver thread costs
    // every request.
    std::vector<tcp::endpoint> endpoints;
    if (dest.parts->host_is_ip) {
      error_code ec;
      auto address = asio::ip::make_address(dest.parts->host, ec);
      if (ec) co_return connect_failure(ec, "dns error: ");
      endpoints.emplace_back(address, dest.parts->port_number);
    } else {
      auto resolved = co_await resolve(connection.executor(), dest, connect_deadline);
      if (!resolved) co_return connect_failure(resolved.error(), "dns error: ");
      for (const auto& entry : *resolved) endpoints.push_back(entry.endpoint());
    }
    auto& stream = connection.tcp();
    if (connect_deadline)
      stream.expires_at(*connect_deadline);
    else
      stream.expires_never();
    if (auto ec = co_await net::connect_cloexec(stream, endpoints)) co_return connect_failure(ec, "");
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (!connection.tls()) net::report_peer_end(stream.socket());
    if (auto* tls_stream = connection.tls()) {
      if (!dest.parts->host_is_ip && !SSL_set_tlsext_host_name(tls_stream->native_handle(), dest.parts->host.c_str()))
        co_return sending_error(ClientError::Kind::tls, dest.url(), "cannot set the server name");
      tls_stream->set_verify_mode(ssl::verify_peer);
      tls_stream->set_verify_callback(ssl::host_name_verification(dest.parts->host));
      auto [ec] = co_await tls_stream->async_handshake(ssl::stream_base::client, use_tuple);
      if (ec) {
        if (ec == beast::error::timeout || deadline_passed(connect_deadline)) co_return connect_failure(ec, "");
        co_return sending_error(ClientError::Kind::tls, dest.url(), "tls handshake failed: " + ec.message());
      }
    }
    co_return std::nullopt;
  }

  // The head is written by hand so the caller's header lines go out in their order
  // (all checked for line breaks and control bytes beforehand).
  std::string request_head(const Destination& dest, const ClientRequest& out) const {
    std::string head;
    head.reserve(256);
    head += out.method;
    head += ' ';
    head += dest.target;
    head += " HTTP/1.1\r\nHost: ";
    head += dest.parts->host_header;
    head += "\r\n";
    for (const auto& [name, value] : out.headers) {
      if (text::ascii_iequals(name, "host") || text::ascii_iequals(name, "content-length") ||
          text::ascii_iequals(name, "transfer-encoding"))
        continue;
      append_header_line(head, name, value);
    }
    if (config.user_agent && !find_header(out.headers, "user-agent"))
      append_header_line(head, "User-Agent", *config.user_agent);
    const std::string_view method = out.method;
    const bool wants_length = method == "POST" || method == "PUT" || method == "PATCH";
    if (!out.body.empty() || wants_length) append_header_line(head, "Content-Length", std::to_string(out.body.size()));
    head += "\r\n";
    return head;
  }

  // Sends the request and reads the head of its answer, opening the connection first
  // unless it is `reused`. Runs on the connection's executor; `pool_back` is the pool it
  // goes back to.
  asio::awaitable<Attempt> exchange(std::unique_ptr<Connection> connection, bool reused, const Destination& dest,
                                    const std::string& head, const ClientRequest& out,
                                    std::optional<Clock::time_point> deadline,
                                    std::shared_ptr<ConnectionPool> pool_back) {
    RequestAbort* abort = out.abort.get();
    if (abort && abort->aborted()) co_return Attempt{std::unexpected(aborted_error(dest.url()))};
    auto closed_early = [&] {
      return sending_error(ClientError::Kind::io, dest.url(), "connection closed before an answer");
    };
    auto idle = connection->take_idle_read();
    if (idle && deadline) {
      // A deadline works through the stream's own timers, which a pending idle read
      // escapes: that read goes first (cancelled, it ends at once).
      error_code ignored;
      connection->tcp().socket().cancel(ignored);
      auto ended = IdleRead::outcome(std::move(idle));
      auto [iec, n] = co_await std::move(ended);
      if (iec != asio::error::operation_aborted)  // it had ended: the connection is done
        co_return Attempt{.answer = std::unexpected(closed_early()), .stale = true, .unsent = true};
    }
    if (!reused) {
      if (auto failed = co_await open(*connection, dest, deadline)) co_return Attempt{std::unexpected(*failed)};
    }
    // From here an abort reaches the connection, until the answer's body releases it or
    // this exchange fails (the connection then closes with it).
    if (abort && !abort->attach(connection->tcp().socket().native_handle()))
      co_return Attempt{std::unexpected(aborted_error(dest.url()))};
    struct Release {
      RequestAbort* abort;
      ~Release() {
        if (abort) abort->detach();
      }
    } release{abort};
    apply_deadline(connection->tcp(), deadline);

    auto io_failure = [&](const error_code& ec) {
      if (abort && abort->aborted()) return aborted_error(dest.url());
      if (timed_out(ec, deadline)) return sending_error(ClientError::Kind::timeout, dest.url(), "timed out");
      return sending_error(ClientError::Kind::io, dest.url(), ec.message());
    };
    auto read_failure = [&](const error_code& ec, bool answered, std::size_t buffered) {
      const bool stale = reused && !answered && buffered == 0 && is_closed_connection(ec) && !timed_out(ec, deadline) &&
                         !(abort && abort->aborted());
      if ((ec == bhttp::error::end_of_stream || ec == asio::error::eof) && !(abort && abort->aborted()))
        return Attempt{std::unexpected(closed_early()), stale};
      return Attempt{std::unexpected(io_failure(ec)), stale};
    };
    error_code wec;
    const std::size_t sent = connection->write_at_once(head, out.body, wec);
    if (!wec && sent < head.size() + out.body.size()) {
      auto rest = connection->write_rest(head, out.body, sent);
      wec = co_await std::move(rest);
    }
    if (wec)
      co_return Attempt{std::unexpected(io_failure(wec)),
                        reused && !timed_out(wec, deadline) && !(abort && abort->aborted())};
    if (out.on_sent) out.on_sent();
    if (idle) {
      // The request is out: what the idle read brings begins the answer.
      auto ended = IdleRead::outcome(std::move(idle));
      auto [iec, n] = co_await std::move(ended);
      if (iec) co_return read_failure(iec, false, 0);
      connection->buffer.commit(n);
    }

    // Emptied when the connection went idle; the idle read's bytes, if any, are in it.
    beast::flat_buffer buffer = std::move(connection->buffer);
    std::unique_ptr<Parser> parser;
    for (bool answered = false;; answered = true) {
      parser = std::make_unique<Parser>();
      parser->header_limit(header_limit);
      parser->body_limit(boost::none);
      // Not eager: the head alone is parsed, and the body's bytes stay in the buffer for
      // the body's reader, which gives them the room it wants.
      parser->eager(false);
      if (std::string_view{out.method} == "HEAD") parser->skip(true);
      // What is at hand (the idle read's bytes, those after an interim answer) is parsed
      // first, without a round of the event loop.
      auto reading = connection->read_some(buffer, *parser);
      auto ec = co_await std::move(reading);
      if (ec) co_return read_failure(ec, answered, buffer.size());
      const unsigned status = parser->status;
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
      break;
    }
    // Another request may follow on this connection only after an HTTP/1.1 answer read
    // to its end with neither side asking to close.
    const bool reusable =
        parser->version == 11 && parser->keep_alive() && parser->status != 101 && !asks_close(out.headers);
    PoolReturn back{pool_back, dest.parts, reusable};
    release.abort = nullptr;  // the body holds the connection now
    co_return Attempt{std::make_unique<StreamedBody>(std::move(connection), std::move(buffer), std::move(parser),
                                                     deadline, std::move(back), out.abort)};
  }

  // One hop: on an idle connection to the destination when there is one, else on a new
  // one, and on a new one again when the idle one turns out to have been closed.
  asio::awaitable<std::expected<std::unique_ptr<StreamedBody>, ClientError>> hop(
      const Destination& dest, const ClientRequest& out, std::optional<Clock::time_point> deadline) {
    if (dest.parts->tls && tls_setup_error)
      co_return std::unexpected(sending_error(ClientError::Kind::tls, dest.url(), *tls_setup_error));
    const std::string head = request_head(dest, out);
    // On a network thread the request uses that thread's pool and connections directly;
    // elsewhere each connection runs on a strand of its own.
    asio::io_context* here = IoThreads::current();
    if (here && IoThreads::current_index() >= thread_pools.size()) here = nullptr;
    std::shared_ptr<ConnectionPool> chosen = here ? thread_pools[IoThreads::current_index()] : pool;
    auto run_exchange = [&](std::unique_ptr<Connection> connection, bool reused) -> asio::awaitable<Attempt> {
      if (here) return exchange(std::move(connection), reused, dest, head, out, deadline, chosen);
      auto ex = connection->executor();
      return asio::co_spawn(ex, exchange(std::move(connection), reused, dest, head, out, deadline, chosen),
                            asio::use_awaitable);
    };
    if (auto idle = chosen->take(dest.parts->pool_key)) {
      auto task = run_exchange(std::move(idle), true);
      Attempt attempt = co_await std::move(task);
      // Only a request that may safely run twice goes again: the server may have acted
      // on it before it closed. One that never went out goes again whatever it is.
      if (attempt.answer || !(attempt.unsent || (attempt.stale && is_idempotent(out.method))))
        co_return std::move(attempt.answer);
    }
    auto fresh =
        here ? std::make_unique<Connection>(here->get_executor(), here, dest.parts->tls ? &tls : nullptr)
             : std::make_unique<Connection>(asio::make_strand(executor), nullptr, dest.parts->tls ? &tls : nullptr);
    auto task = run_exchange(std::move(fresh), false);
    Attempt attempt = co_await std::move(task);
    co_return std::move(attempt.answer);
  }

  // Where a redirect leads, with the request changed for it as browsers do; an error when
  // the Location leads nowhere. Kept out of run, whose frame every request allocates.
  static std::expected<Destination, ClientError> follow_redirect(const Destination& dest, const std::string& location,
                                                                 unsigned status, ClientRequest& out) {
    auto reference = boost::urls::parse_uri_reference(location);
    const std::string current = dest.url();
    auto here = boost::urls::parse_uri(current);  // a target sent unparsed may not parse
    boost::urls::url next;
    if (!reference || !here || !boost::urls::resolve(*here, *reference, next))
      return std::unexpected(ClientError{ClientError::Kind::invalid_url,
                                         "error following redirect for url (" + current + ")", "invalid Location"});
    next.remove_fragment();
    auto next_dest = parse_destination(next.buffer());
    if (!next_dest)
      return std::unexpected(ClientError{ClientError::Kind::invalid_url,
                                         "error following redirect for url (" + current + ")",
                                         next_dest.error().detail});
    if (status == 301 || status == 302 || status == 303) {
      if (out.method != "HEAD") out.method = "GET";
      out.body.clear();
      std::erase_if(out.headers, [](const auto& h) {
        return text::ascii_iequals(h.first, "content-type") || text::ascii_iequals(h.first, "content-encoding");
      });
    }
    // Credentials stay with the host they were meant for.
    if (next_dest->parts->host != dest.parts->host || next_dest->parts->port != dest.parts->port ||
        next_dest->parts->tls != dest.parts->tls) {
      std::erase_if(out.headers, [](const auto& h) {
        return text::ascii_iequals(h.first, "authorization") || text::ascii_iequals(h.first, "cookie") ||
               text::ascii_iequals(h.first, "proxy-authorization");
      });
    }
    return next_dest;
  }

  // `owner` keeps the client's parts alive while the request runs, should the client go first.
  asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, ClientError>> run(
      [[maybe_unused]] std::shared_ptr<const void> owner, ClientRequest request) {
    std::optional<Clock::time_point> deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    auto dest = destination_for(request.url, request.target);
    if (!dest) co_return std::unexpected(dest.error());
    if (auto refused = check_request(request)) co_return std::unexpected(*refused);
    if (config.user_agent && !is_valid_header_value(*config.user_agent))
      co_return std::unexpected(builder_error(ClientError::Kind::invalid_header, request.url, "invalid user agent"));

    // The request goes out from this frame; a redirect changes it as browsers do.
    for (int hops = 0;; ++hops) {
      auto answer = co_await hop(*dest, request, deadline);
      if (!answer) co_return std::unexpected(answer.error());
      const unsigned status = (*answer)->status();
      const std::string* location = find_header((*answer)->headers(), "location");
      if (config.max_redirects <= 0 || !is_redirect(status) || !location) {
        // The destination is not used again: its URL moves to the answer.
        (*answer)->set_url(std::move(*dest));
        co_return std::unique_ptr<StreamedResponse>(std::move(*answer));
      }
      if (hops >= config.max_redirects)
        co_return std::unexpected(ClientError{ClientError::Kind::redirect,
                                              "error following redirect for url (" + dest->url() + ")",
                                              "too many redirects"});
      dest = follow_redirect(*dest, *location, status, request);
      if (!dest) co_return std::unexpected(dest.error());
    }
  }
};

void RequestAbort::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  // Shutting the descriptor down, not closing it, wakes whatever waits on it wherever it
  // runs, and leaves the connection's own thread to close it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool RequestAbort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool RequestAbort::attach(int fd) {
  std::lock_guard lock(mutex_);
  if (!aborted_) fd_ = fd;
  return !aborted_;
}

bool RequestAbort::detach() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  return !aborted_;
}

std::string url_without_userinfo(std::string_view url) {
  if (auto parsed = boost::urls::parse_uri(url)) {
    if (!parsed->has_userinfo()) return std::string(url);
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    return std::string(u.buffer());
  }
  // Not a URL the parser takes: drop everything between "//" and the last "@" before the
  // query or fragment, since a password may hold characters that broke the parse.
  const auto authority = url.find("//");
  if (authority == std::string_view::npos) return std::string(url);
  const auto end = std::min(url.find_first_of("?#", authority), url.size());
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority + 2)) + std::string(url.substr(at + 1));
}

struct alignas(64) HttpClient::Holder {
  std::shared_ptr<Impl> impl;
};

HttpClient::HttpClient(asio::any_io_executor executor, ClientConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(config))) {
  for (std::size_t i = 0; i < impl_->thread_pools.size(); ++i)
    thread_holders_.push_back(std::make_shared<const Holder>(Holder{impl_}));
}

HttpClient::~HttpClient() = default;

const ClientConfig& HttpClient::config() const { return impl_->config; }

asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, ClientError>> HttpClient::send_streamed(
    ClientRequest&& request) {
  // Each connection has its own strand, where everything touching it runs: requests run
  // in parallel while each connection is used by one thread at a time. Not a coroutine
  // itself: the request's own is the only one it costs.
  const std::size_t thread = IoThreads::current() ? IoThreads::current_index() : thread_holders_.size();
  std::shared_ptr<const void> owner = thread < thread_holders_.size()
                                          ? std::shared_ptr<const void>(thread_holders_[thread])
                                          : std::shared_ptr<const void>(impl_);
  return impl_->run(std::move(owner), std::move(request));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request) {
  auto streamed = co_await send_streamed(std::move(request));
  if (!streamed) co_return std::unexpected(streamed.error());
  auto& answer = **streamed;
  ClientResponse response{answer.status(), answer.headers(), {}, answer.url()};
  for (;;) {
    auto piece = co_await answer.next_chunk();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    response.body += *piece;
  }
  co_return response;
}

boost::asio::awaitable<std::expected<std::string, ClientError>> read_rest(StreamedResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    body += *chunk;
  }
}

boost::asio::awaitable<std::expected<std::string, ClientError>> read_rest(StreamedResponse& response,
                                                                          std::uint64_t limit) {
  const auto too_large = [limit] {
    return body_error(ClientError::Kind::too_large, "body larger than " + std::to_string(limit) + " bytes");
  };
  if (auto declared = response.content_length(); declared && *declared > limit) co_return std::unexpected(too_large());
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    if (chunk->size() > limit - body.size()) co_return std::unexpected(too_large());
    body += *chunk;
  }
}

}  // namespace hm::http
