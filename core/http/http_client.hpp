// The outbound HTTP/1.1 client: plain and TLS (certificates and host names verified
// against the system's roots), connect timeout, an optional timeout over the whole
// exchange, redirects off or followed, streamed answer bodies, no decompression.
//
// One HttpClient may be shared by any number of coroutines on any executors. A connection
// whose answer was read to its end, with neither side asking to close, is kept idle (at
// most 32 per scheme, host and port, for up to 30 s) for the next request to the same
// place: a request running on one of the gateway's network threads (core/io_threads.hpp)
// takes and keeps connections of that thread, every other caller shares one more pool; a body left before its end
// closes its connection. A request that finds its kept connection closed by the server before any byte of an answer
// goes again, once, on a new connection.
#pragma once
#include "core/http/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::http {

struct ClientConfig {
  // Bounds name resolution, the TCP connect and the TLS handshake of each hop; zero: no bound.
  std::chrono::milliseconds connect_timeout{5000};
  // 0: a redirect answer is returned as it came; otherwise at most this many followed.
  int max_redirects = 0;
  std::optional<std::string> user_agent;
  // PEM certificates trusted in addition to the system's roots (tests trust a local
  // authority this way).
  std::vector<std::string> extra_root_certificates;
};

// `local_client`: 5 s connect timeout, redirects returned as they came, no user agent.
ClientConfig local_client_config();
// `update_client`: 15 s connect timeout, at most 10 redirects, "Hollowmere/<version>".
ClientConfig update_client_config(std::string_view version);

// Ends a request whose answer is no longer wanted (the proxy's own client has left).
// abort() may be called from any thread at any time: whatever is pending on the request's
// connection (sending, waiting for the head, reading the body) fails at once with
// `Kind::aborted`, a request not sent yet is not sent, and the connection is closed, never
// kept. One object serves one request.
class RequestAbort {
 public:
  void abort();
  bool aborted() const;

  // For the client: the descriptor of the connection the request uses while it uses it.
  // attach() is false (and the descriptor shut down) when the request was aborted already;
  // detach() is false when it was aborted meanwhile (the connection must not be kept).
  bool attach(int fd);
  bool detach();

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  int fd_ = -1;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  // When not empty: a path and query sent after `url`'s own path and query byte for byte,
  // not parsed (a proxy passes on what its client sent, bytes a strict URI parser would
  // refuse included). Only a space, a control byte or DEL is refused, as no request line
  // can carry them.
  std::string target{};
  // Sent in order after Host. Values holding CR, LF or another control byte but tab,
  // and names that are not HTTP tokens, are refused before anything is sent. Host,
  // Content-Length and Transfer-Encoding given here are ignored: the client sets them.
  Headers headers{};
  std::string body{};                                  // sent with Content-Length
  std::optional<std::chrono::milliseconds> timeout{};  // over the whole exchange, body included
  std::shared_ptr<RequestAbort> abort{};               // lets the caller end the request early
  // Called on the connection's thread each time the request has gone out whole (again
  // after a retry or a redirect), before its answer is waited for: for what should not
  // hold the request up.
  std::function<void()> on_sent{};
};

// "No answer": nothing usable came back (bad URL, refused header, connect failure,
// timeout, broken connection, redirects run out). An answer with any status is not an error.
// Of a body: `truncated` when the server ended the connection cleanly before the declared
// length or the final chunk, `too_large` when a bounded read met more than its bound,
// `io` for any other break (chunked framing past its bounds included). `aborted`: the
// caller ended the request (RequestAbort).
struct ClientError {
  enum class Kind { invalid_url, invalid_header, connect, timeout, tls, io, redirect, truncated, too_large, aborted };
  Kind kind = Kind::io;
  // The description callers show: for a request that went out
  // "error sending request for url (<url>)". URLs in messages never carry user-info.
  std::string message;
  // The underlying cause ("Connection refused", "timed out", ...), for logs and tests.
  std::string detail;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered (after redirects)
};

// An answer whose body is read piece by piece.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  virtual unsigned status() const = 0;
  virtual const Headers& headers() const = 0;
  // The head's lines, moved out (headers() is empty afterwards): a proxy passes them on
  // without copying them.
  virtual Headers take_headers() = 0;
  // The declared body length, when the answer had a Content-Length (not chunked).
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The URL that answered (after redirects).
  virtual const std::string& url() const = 0;
  // The next piece of the body, as it came off the wire (chunked framing removed, no
  // decompression); an empty string at the clean end; an error when the connection
  // broke before the declared length or the final chunk, or the timeout ran out (bytes
  // that arrived before a break are handed out first; once broken, every later call
  // gives the error again).
  virtual boost::asio::awaitable<std::expected<std::string, ClientError>> next_chunk() = 0;
  // Whether next_chunk would complete without waiting for the network: a piece (or the
  // end, or the error) is already at hand.
  virtual bool piece_ready() const { return false; }
  // What next_chunk would give, when it is at hand and can be taken on this thread
  // without a coroutine; none when next_chunk must be awaited.
  virtual std::optional<std::expected<std::string, ClientError>> take_ready_piece() { return std::nullopt; }
  // Whether the body has been handed out to its clean end, as seen on this thread:
  // next_chunk would give the empty piece.
  virtual bool at_end() const { return false; }
};

// The rest of a streamed body, read to its end; the error when it broke off or timed out.
boost::asio::awaitable<std::expected<std::string, ClientError>> read_rest(StreamedResponse& response);
// The same, holding at most `limit` bytes: a body announced or arriving larger fails with
// `Kind::too_large` as soon as that shows, and the rest is not read.
boost::asio::awaitable<std::expected<std::string, ClientError>> read_rest(StreamedResponse& response,
                                                                          std::uint64_t limit);

// A URL as messages show it: without a `user:pass@` part (also from text that does not
// parse as a URL, since a password may hold what broke the parse).
std::string url_without_userinfo(std::string_view url);

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, ClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request);
  // Sends the request and returns once the answer's head has arrived.
  // `request` moves into the request's own frame before this returns.
  boost::asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, ClientError>> send_streamed(
      ClientRequest&& request);

  const ClientConfig& config() const;

 private:
  struct Impl;
  struct alignas(64) Holder;
  std::shared_ptr<Impl> impl_;
  // One more owner of impl_ for each network thread, each with its count on cache lines
  // of its own: a request there holds its thread's. A count that every thread changes
  // with every request would move between the processors' caches each time.
  std::vector<std::shared_ptr<const Holder>> thread_holders_;
};

}  // namespace hm::http
