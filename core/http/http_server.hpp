// The gateway's HTTP/1.1 server: exact path routing, HEAD for GET routes, 405 with
// Allow, a fallback for every other path, the CORS filter around everything, and a
// graceful shutdown that does not wait for upgraded connections.
#pragma once
#include "core/http/http_parser.hpp"
#include "core/http/route_types.hpp"
#include "core/sys/handover.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hm::http {

// The server's request parser: `get()` is the head as a Beast request, `headers` the
// header lines in the order received, `body` what has been read of the body, `trailers`
// the trailer fields of a chunked body.
using RequestParser = OrderedParser<true>;

// Reads the rest of a request's body into `parser` (whose body limit applies): first
// answers "100 Continue" when the client waits for it before sending, then reads with
// room for up to 64 KiB at a time (Beast reads only as much as the buffer has free room
// for, 512 bytes at the least), and gives up with `beast::error::timeout` when no byte
// arrives for `idle`. Chunked framing past its bounds ends it with a FramingError.
boost::asio::awaitable<boost::system::error_code> read_request_body(boost::beast::tcp_stream& stream,
                                                                    boost::beast::flat_buffer& buffer,
                                                                    RequestParser& parser,
                                                                    std::chrono::milliseconds idle);

// How a read of the connection ended that a fallback leaves pending when its answer is
// done (the proxy's watch on its client), and how many bytes it put in the connection's
// buffer, in the room it prepared there: the server commits them. The server's next head
// read goes on from it instead of queueing a read behind it, which Asio would hand over
// only in a later round of its loop. The read's handler makes it arrive, on the
// connection's thread. A fallback that leaves bytes at hand in the buffer cancels the
// read first, so that it ends at once.
using LeftRead = net::Handover<boost::system::error_code, std::size_t>;

// The header lines the CORS filter puts on an answer written by hand, as views that live
// as long as the context that gave them. A line that `replaces` takes the place of every
// line of its name; the others go beside those already there.
struct CorsLine {
  std::string_view name;
  std::string_view value;
  bool replaces = false;
};
struct CorsLines {
  std::array<CorsLine, 4> lines{};
  std::size_t count = 0;

  const CorsLine* begin() const { return lines.data(); }
  const CorsLine* end() const { return lines.data() + count; }
  // Whether a line named `name` gives way to one of these.
  bool replaces(std::string_view name) const;
};

// What the fallback gets: the connection with the request head already read (the body,
// if any, is still on the wire behind `buffer`), and the parts of the target.
struct FallbackContext {
  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
  RequestParser& parser;
  std::string path;            // raw path
  std::string path_and_query;  // raw path and query, as received
  // The CORS filter's headers for an answer the fallback writes itself: added to Beast
  // fields, or as lines for a head written by hand.
  std::function<void(boost::beast::http::fields&)> add_cors_headers;
  std::function<CorsLines()> cors_header_lines;
  // How long the body may pause (see read_request_body).
  std::chrono::milliseconds body_idle{60'000};
  // Set by a fallback that answered in full with such a read still pending.
  std::shared_ptr<LeftRead> left_read;

  // The request's header lines in the order received, duplicates in place.
  const Headers& headers() const { return parser.headers; }
  boost::asio::awaitable<boost::system::error_code> read_body() {
    return read_request_body(stream, buffer, parser, body_idle);
  }
};

// Writes a whole answer that the fallback builds itself, with the CORS filter's headers
// and no body for a HEAD request. False when it could not be written.
boost::asio::awaitable<bool> write_response(FallbackContext& ctx, Response response, bool keep_alive);

enum class FallbackOutcome {
  keep_alive,  // the answer was written and the body consumed: the connection may go on
  close,       // close the connection
  upgraded,    // the connection was taken over (WebSocket): the server forgets it
};

using Fallback = std::function<boost::asio::awaitable<FallbackOutcome>(FallbackContext&)>;

using OriginPredicate = std::function<bool(std::string_view origin)>;
using HostPredicate = std::function<bool(std::string_view host)>;

class Server {
 public:
  // `allowed_origin` decides which Origin values the CORS filter echoes; a request whose
  // method is not GET, HEAD or OPTIONS and whose Origin is present, not allowed and not
  // "http://" + its Host is refused (403 ORIGIN_NOT_ALLOWED). When `allowed_host` is given,
  // a request with a Host it refuses gets 403 HOST_NOT_ALLOWED. Both answers pass the
  // CORS filter like every other.
  Server(std::vector<Route> routes, Fallback fallback, OriginPredicate allowed_origin, HostPredicate allowed_host = {},
         ServerLimits limits = {});
  ~Server();

  // Serves until `shutdown()`; then stops accepting, lets open requests finish and
  // returns once every connection that was not upgraded has closed.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor);
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hm::http
