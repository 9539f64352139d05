// Load clients for the gateway benchmark, all on 127.0.0.1. Each mode prints one line of
// key=value figures and exits 0 only when nothing failed.
//
//   ws-echo     --port P --path /ws/echo [--connections 1] [--size 128] [--seconds 3]
//               every connection sends a text message and waits for its echo, over and
//               over: messages/s and the round trip's p50/p99
//   ws-hold     --port P --path /ws/echo --connections 1000 [--hold 2] [--rss-pid PID]
//   http-hold   --port P --path /api/bytes/100 --connections 1000 [--hold 2] [--rss-pid PID]
//               opens every connection and uses it once (an echo, a keep-alive GET), holds
//               them all open, uses each again, then closes them; PID's VmRSS is read
//               before opening and at the end of the hold
//   http-stream --port P --path /api/bytes/1073741824 [--rss-pid PID] [--limit 30]
//               reads one answer, discarding the body, for at most --limit seconds;
//               PID's VmRSS sampled every 20 ms
//   http-latency --ports P1,P2,... --path /api/x.json [--rounds 100] [--requests 200]
//               one GET after another on one connection, the targets taken in turn:
//               every round opens a new connection to each (a network thread is then
//               drawn anew), warms it with 20 GETs and times --requests more; one line a
//               target with the p10/p50/p90 of all its rounds. Taking turns this often
//               lets a machine's changing load fall on every target alike.
//
// --threads N (default 1) sets how many threads run the client's io_context.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

// Makes an asynchronous call deliver its error code as a value to unpack instead of throwing, so
// the coroutines below can turn a failure into a text naming the step that failed.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string mode;
  unsigned short port = 0;
  std::string path = "/";
  int connections = 1;
  std::size_t size = 128;
  double seconds = 3;
  double hold = 2;
  unsigned threads = 1;
  int rss_pid = 0;
  double limit = 30;
  std::vector<unsigned short> ports;  // http-latency
  int rounds = 100;
  int requests = 200;
};

// Exits with 2, which keeps a wrong command line apart from the 1 a mode returns when something
// failed.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "gateway_bench_client: %s\n", why);
  std::exit(2);
}

// Everything after the mode is read as pairs of name and value. Numbers go through atoi and atof,
// so text that is no number counts as 0, and the counts that need at least one are raised to 1.
Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode given");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) usage("an option lacks its value");
    std::string name = argv[i];
    const char* v = argv[i + 1];
    if (name == "--port")
      o.port = static_cast<unsigned short>(std::atoi(v));
    else if (name == "--path")
      o.path = v;
    else if (name == "--connections")
      o.connections = std::max(1, std::atoi(v));
    else if (name == "--size")
      o.size = static_cast<std::size_t>(std::max(1, std::atoi(v)));
    else if (name == "--seconds")
      o.seconds = std::atof(v);
    else if (name == "--hold")
      o.hold = std::atof(v);
    else if (name == "--threads")
      o.threads = static_cast<unsigned>(std::max(1, std::atoi(v)));
    else if (name == "--rss-pid")
      o.rss_pid = std::atoi(v);
    else if (name == "--limit")
      o.limit = std::atof(v);
    else if (name == "--ports")
      for (std::string_view rest = v; !rest.empty();) {
        // For "8080,8081" the first pass finds the comma at 4, stores 8080 and leaves "8081"; the
        // second finds none, so substr takes the whole rest, 8081 is stored and the empty rest
        // ends the loop. A trailing comma adds no port.
        const auto comma = rest.find(',');
        // The copy into a std::string gives atoi the terminating zero that a string_view piece
        // lacks.
        o.ports.push_back(static_cast<unsigned short>(std::atoi(std::string(rest.substr(0, comma)).c_str())));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    else if (name == "--rounds")
      o.rounds = std::max(1, std::atoi(v));
    else if (name == "--requests")
      o.requests = std::max(1, std::atoi(v));
    else
      usage("unknown option");
  }
  if (o.port == 0 && o.ports.empty()) usage("--port is required");
  return o;
}

// VmRSS in kB; 0 when the process is gone or none was named.
long rss_kb(int pid) {
  if (pid <= 0) return 0;
  // If the process is gone the file does not open, the first getline fails and the function falls
  // through to 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// An io_context run by worker threads until the object goes away.
class Runtime {
 public:
  // The threads start in the constructor's body, after io_ and work_ exist. The work guard keeps
  // run() from returning while no coroutine has been spawned yet.
  explicit Runtime(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even with handlers still queued, and the joins come before the
  // members are destroyed, so no thread touches io_ after its end.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  // Must stay declared after io_, as its initializer uses it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> workers_;
};

// Failures are counted per phase; the first one's text is kept for the report.
struct Tally {
  int failed = 0;
  std::string first_error;
  void add(const std::string& error) {
    if (error.empty()) return;
    // The increment happens after the comparison, so only the first failure finds 0 here and
    // stores its text; later ones just raise the count.
    if (failed++ == 0) first_error = error;
  }
};

// Runs `make(i)` for every connection at once and waits for all of them; each gives
// an error text, empty on success.
template <class Make>
Tally run_all(int count, Make make) {
  // Must be called from a thread that does not run the io_context: it blocks on the futures, and a
  // worker blocked here could not drive the coroutines it waits for. With a count of 0 it returns
  // an empty tally.
  std::vector<std::future<std::string>> pending;
  pending.reserve(static_cast<std::size_t>(count));
  // All coroutines are started before the first wait, which is what makes them overlap.
  for (int i = 0; i < count; ++i) pending.push_back(make(i));
  Tally tally;
  // Waits in index order, so the text kept is that of the lowest failing index, not of the failure
  // that came first in time.
  for (auto& f : pending) {
    try {
      // get() rethrows an exception that left the coroutine. It is counted like a returned error
      // and the loop goes on, because the remaining coroutines may still use what the caller
      // captured by reference.
      tally.add(f.get());
    } catch (const std::exception& e) {
      tally.add(e.what());
    }
  }
  return tally;
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string host_header(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// ---------------------------------------------------------------- WebSocket

struct WsConn {
  // The strand keeps one connection's handlers from running at the same time on several workers,
  // so its buffer and samples need no lock. The main thread reads them only after run_all has
  // waited for the coroutine.
  explicit WsConn(asio::io_context& io) : ws(asio::make_strand(io)) {}
  Ws ws;
  beast::flat_buffer buffer;
  std::vector<std::uint32_t> round_trips_ns;
  std::string error;
};

// Connects TCP and then does the WebSocket handshake. The shared_ptr is taken by value so that the
// coroutine's frame keeps the connection alive; the other coroutines spawned on a connection do
// the same.
awaitable<std::string> ws_open(std::shared_ptr<WsConn> c, unsigned short port, std::string path) {
  auto [cec] = co_await beast::get_lowest_layer(c->ws).async_connect(loopback(port), as_tuple_awaitable);
  if (cec) co_return "connect: " + cec.message();
  // Without TCP_NODELAY small messages could be held back to be merged, and the round trip would
  // measure that delay. Failing to set it is not treated as an error.
  boost::system::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
  // The suggested client settings limit the handshake and the close but set no idle timeout, so a
  // connection that is only being held is not dropped from this side.
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // 64 MiB, above Beast's default, so that large --size values can come back in one message.
  c->ws.read_message_max(64 << 20);
  // Sends a message as a single frame instead of splitting it to fit the write buffer.
  c->ws.auto_fragment(false);
  std::string host = host_header(port);
  auto [hec] = co_await c->ws.async_handshake(host, path, as_tuple_awaitable);
  if (hec) co_return "handshake: " + hec.message();
  co_return std::string();
}

// One full round trip: the read starts only once the write has completed. Both parameters are
// references, so the calling coroutine must own the connection and the message until this one
// ends.
awaitable<std::string> ws_echo_once(WsConn& c, const std::string& message) {
  c.ws.text(true);
  auto [wec, wn] = co_await c.ws.async_write(asio::buffer(message), as_tuple_awaitable);
  if (wec) co_return "write: " + wec.message();
  // Async_read appends to the buffer, so a leftover from the previous echo would spoil the
  // comparison; clear keeps the capacity for reuse.
  c.buffer.clear();
  auto [rec, rn] = co_await c.ws.async_read(c.buffer, as_tuple_awaitable);
  if (rec) co_return "read: " + rec.message();
  // The type is checked as well as the bytes: the same content returned as a binary message counts
  // as a difference.
  if (!c.ws.got_text() || beast::buffers_to_string(c.buffer.data()) != message) co_return "echo differs";
  co_return std::string();
}

// Holds the connection and a copy of the message in its own frame, which keeps the references
// given to ws_echo_once valid while it is suspended.
awaitable<std::string> ws_echo_checked(std::shared_ptr<WsConn> c, std::string message) {
  co_return co_await ws_echo_once(*c, message);
}

// The time is checked only between echoes, so the last one may end after `until`. An error ends
// the loop, but the samples gathered before it stay in the connection.
awaitable<std::string> ws_echo_loop(std::shared_ptr<WsConn> c, std::string message, Clock::time_point until) {
  // Room for 65536 samples, so that early pushes do not reallocate in the middle of the
  // measurement.
  c->round_trips_ns.reserve(1 << 16);
  while (Clock::now() < until) {
    const auto start = Clock::now();
    std::string error = co_await ws_echo_once(*c, message);
    if (!error.empty()) co_return error;
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // A 32-bit count of nanoseconds reaches about 4.29 s; a longer round trip is stored as that
    // maximum instead of wrapping round to a small value.
    c->round_trips_ns.push_back(static_cast<std::uint32_t>(std::min<long long>(took, UINT32_MAX)));
  }
  co_return std::string();
}

// Sends a normal close and completes once the peer has answered it or an error occurs.
awaitable<std::string> ws_close(std::shared_ptr<WsConn> c) {
  websocket::close_reason normal(websocket::close_code::normal);
  auto [ec] = co_await c->ws.async_close(normal, as_tuple_awaitable);
  if (ec) co_return "close: " + ec.message();
  co_return std::string();
}

std::vector<std::shared_ptr<WsConn>> make_ws_conns(Runtime& rt, int count) {
  std::vector<std::shared_ptr<WsConn>> conns;
  for (int i = 0; i < count; ++i) conns.push_back(std::make_shared<WsConn>(rt.io()));
  return conns;
}

asio::any_io_executor executor_of(WsConn& c) { return c.ws.get_executor(); }

// Expects nanoseconds sorted in ascending order and returns microseconds. With samples 1000, 2000,
// 3000 and 4000 and q 0.50 the index is 2, giving 3.0. An empty vector gives 0, and the min keeps
// a q of 1 inside the vector.
double percentile_us(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

int ws_echo(const Options& o) {
  // Declared before the connections, so it is destroyed after them and their sockets still have an
  // io_context when they close.
  Runtime rt(o.threads);
  auto conns = make_ws_conns(rt, o.connections);
  const std::string message(o.size, 'm');
  // The captures by reference are sound because run_all returns only after every coroutine has
  // finished.
  Tally opened = run_all(o.connections, [&](int i) {
    return asio::co_spawn(executor_of(*conns[i]), ws_open(conns[i], o.port, o.path), asio::use_future);
  });
  Tally echoing;
  double elapsed = 0;
  // The load runs only if every connection opened; otherwise the figures would describe fewer
  // connections than the line states. Elapsed then stays 0 and the rate is printed as 0.
  if (opened.failed == 0) {
    const auto start = Clock::now();
    // One deadline shared by all connections, fixed before any of them starts; the cast turns
    // fractional seconds such as 2.5 into the clock's own ticks.
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    echoing = run_all(o.connections, [&](int i) {
      return asio::co_spawn(executor_of(*conns[i]), ws_echo_loop(conns[i], message, until), asio::use_future);
    });
    // Measured rather than taken from --seconds, since the last echoes may run past the deadline
    // and their messages are counted too.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  Tally closed = run_all(o.connections, [&](int i) {
    return asio::co_spawn(executor_of(*conns[i]), ws_close(conns[i]), asio::use_future);
  });

  std::vector<std::uint32_t> all;
  // The samples of all connections are pooled, so the percentiles are over single messages and not
  // averages of per-connection percentiles; percentile_us needs the result sorted.
  for (auto& c : conns) all.insert(all.end(), c->round_trips_ns.begin(), c->round_trips_ns.end());
  std::sort(all.begin(), all.end());
  const int errors = opened.failed + echoing.failed + closed.failed;
  // Takes the error of the earliest phase that failed, as failures in later phases often follow
  // from it.
  const std::string& first = !opened.first_error.empty()    ? opened.first_error
                             : !echoing.first_error.empty() ? echoing.first_error
                                                            : closed.first_error;
  std::printf("connections=%d size=%zu messages=%zu msgs_per_s=%.0f p50_us=%.1f p99_us=%.1f errors=%d%s%s\n",
              o.connections, o.size, all.size(), elapsed > 0 ? all.size() / elapsed : 0.0, percentile_us(all, 0.50),
              percentile_us(all, 0.99), errors, errors ? " first_error=" : "", errors ? first.c_str() : "");
  return errors == 0 ? 0 : 1;
}

void print_hold(const char* what, const Options& o, long before_kb, long holding_kb, const Tally& open,
                const Tally& again, const Tally& closed) {
  const int errors = open.failed + again.failed + closed.failed;
  const std::string& first = !open.first_error.empty()    ? open.first_error
                             : !again.first_error.empty() ? again.first_error
                                                          : closed.first_error;
  std::printf(
      "%s connections=%d open_failed=%d reuse_failed=%d close_failed=%d rss_before_kb=%ld rss_holding_kb=%ld "
      "errors=%d%s%s\n",
      what, o.connections, open.failed, again.failed, closed.failed, before_kb, holding_kb, errors,
      errors ? " first_error=" : "", errors ? first.c_str() : "");
}

void hold_for(double seconds) {
  // Flushed so that a process reading the output through a pipe learns at once that the hold has
  // begun.
  std::printf("holding\n");
  std::fflush(stdout);
  // Only the calling thread sleeps; the Runtime's workers go on serving the open connections.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int ws_hold(const Options& o) {
  Runtime rt(o.threads);
  auto conns = make_ws_conns(rt, o.connections);
  const std::string message(o.size, 'h');
  // Read before any connection is opened, as the baseline for the figure taken during the hold.
  const long before = rss_kb(o.rss_pid);
  Tally open = run_all(o.connections, [&](int i) {
    return asio::co_spawn(executor_of(*conns[i]), ws_open(conns[i], o.port, o.path), asio::use_future);
  });
  // Only the connections that opened are used further.
  std::vector<std::shared_ptr<WsConn>> live;
  // A stream counts as open only after a successful handshake. From here on indexes refer to live,
  // not to conns.
  for (auto& c : conns)
    if (c->ws.is_open()) live.push_back(c);
  // An echo before the hold makes sure each connection has carried traffic when memory is read; a
  // failure here is booked as a failure to open.
  Tally first_echo = run_all(static_cast<int>(live.size()), [&](int i) {
    return asio::co_spawn(executor_of(*live[i]), ws_echo_checked(live[i], message), asio::use_future);
  });
  open.failed += first_echo.failed;
  // An error from the opening itself takes precedence over one from this first echo.
  if (open.first_error.empty()) open.first_error = first_echo.first_error;
  hold_for(o.hold);
  // Read at the end of the hold and before the second echo, while the connections sit idle.
  const long holding = rss_kb(o.rss_pid);
  Tally again = run_all(static_cast<int>(live.size()), [&](int i) {
    return asio::co_spawn(executor_of(*live[i]), ws_echo_checked(live[i], message), asio::use_future);
  });
  Tally closed = run_all(static_cast<int>(live.size()), [&](int i) {
    return asio::co_spawn(executor_of(*live[i]), ws_close(live[i]), asio::use_future);
  });
  print_hold("ws-hold", o, before, holding, open, again, closed);
  return open.failed + again.failed + closed.failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- HTTP

struct HttpConn {
  explicit HttpConn(asio::io_context& io) : stream(asio::make_strand(io)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // Set once a whole 200 answer has arrived that leaves the connection open; http_hold uses it to
  // choose which connections to try again.
  bool usable = false;
};

awaitable<std::string> http_get_once(std::shared_ptr<HttpConn> c, unsigned short port, std::string path) {
  // Serves both to open and to reuse. A connection the server dropped during the hold is still
  // open on this side, so the second GET fails on write or read instead of quietly connecting
  // anew.
  if (!c->stream.socket().is_open()) {
    auto [cec] = co_await c->stream.async_connect(loopback(port), as_tuple_awaitable);
    if (cec) co_return "connect: " + cec.message();
    boost::system::error_code ignored;
    c->stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
  req.set(bhttp::field::host, host_header(port));
  req.keep_alive(true);
  auto [wec, wn] = co_await bhttp::async_write(c->stream, req, as_tuple_awaitable);
  if (wec) co_return "write: " + wec.message();
  bhttp::response<bhttp::string_body> res;
  // The buffer belongs to the connection and not to the call, because a read may take in bytes
  // beyond this answer.
  auto [rec, rn] = co_await bhttp::async_read(c->stream, c->buffer, res, as_tuple_awaitable);
  if (rec) co_return "read: " + rec.message();
  if (res.result_int() != 200) co_return "status " + std::to_string(res.result_int());
  // An answer that ends the connection is a failure even with status 200, since holding and
  // reusing it is what the mode tests.
  if (!res.keep_alive()) co_return "the answer closes the connection";
  c->usable = true;
  co_return std::string();
}

// Ignores the errors of both calls and returns an empty text, which gives it the shape run_all
// expects.
awaitable<std::string> http_close(std::shared_ptr<HttpConn> c) {
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  co_return std::string();
}

int http_hold(const Options& o) {
  Runtime rt(o.threads);
  std::vector<std::shared_ptr<HttpConn>> conns;
  for (int i = 0; i < o.connections; ++i) conns.push_back(std::make_shared<HttpConn>(rt.io()));
  auto ex = [&](int i) { return conns[i]->stream.get_executor(); };
  const long before = rss_kb(o.rss_pid);
  Tally open = run_all(o.connections, [&](int i) {
    return asio::co_spawn(ex(i), http_get_once(conns[i], o.port, o.path), asio::use_future);
  });
  hold_for(o.hold);
  const long holding = rss_kb(o.rss_pid);
  std::vector<std::shared_ptr<HttpConn>> live;
  for (auto& c : conns)
    if (c->usable) live.push_back(c);
  Tally again = run_all(static_cast<int>(live.size()), [&](int i) {
    return asio::co_spawn(live[i]->stream.get_executor(), http_get_once(live[i], o.port, o.path), asio::use_future);
  });
  // Goes over all connections and not just the live ones: a connection whose GET failed after
  // connecting may still have an open socket.
  Tally closed =
      run_all(o.connections, [&](int i) { return asio::co_spawn(ex(i), http_close(conns[i]), asio::use_future); });
  print_hold("http-hold", o, before, holding, open, again, closed);
  return open.failed + again.failed == 0 ? 0 : 1;
}

struct StreamResult {
  std::string error;
  unsigned status = 0;
  std::uint64_t bytes = 0;
  bool complete = false;
  bool limit_reached = false;
};

awaitable<StreamResult> http_stream_once(std::shared_ptr<HttpConn> c, unsigned short port, std::string path,
                                         double limit) {
  StreamResult out;
  // The stream's own timeout ends a stalled read; a stream that keeps flowing is
  // stopped by the check after each read (there a pending read always wins the race).
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  // Covers every later operation on the stream, so connecting and waiting for the header count
  // against the limit too.
  c->stream.expires_at(deadline);
  auto [cec] = co_await c->stream.async_connect(loopback(port), as_tuple_awaitable);
  if (cec) {
    out.error = "connect: " + cec.message();
    co_return out;
  }
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
  req.set(bhttp::field::host, host_header(port));
  auto [wec, wn] = co_await bhttp::async_write(c->stream, req, as_tuple_awaitable);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return out;
  }
  // With buffer_body the parser writes into memory supplied for each read, so a body of any size
  // passes through without being collected.
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's default limit for a response body would end a large download with an error.
  parser.body_limit(boost::none);
  // Reads just the header, so the status is known even if the body is later cut off.
  auto [hec, hn] = co_await bhttp::async_read_header(c->stream, c->buffer, parser, as_tuple_awaitable);
  if (hec) {
    out.error = "read: " + hec.message();
    co_return out;
  }
  out.status = parser.get().result_int();
  // Beast sizes each socket read by the buffer's free capacity (512 bytes at least):
  // without room reserved the body would come in in 512-byte reads.
  c->buffer.reserve(1 << 20);
  std::vector<char> piece(1 << 20);
  while (!parser.is_done()) {
    // Set again before each read, because the parser moves the pointer and lowers the size as it
    // fills the block.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [rec, rn] = co_await bhttp::async_read(c->stream, c->buffer, parser, as_tuple_awaitable);
    // Size now holds the room left unused: with 1048576 offered and 48576 left, 1000000 bytes
    // arrived. Counted before the checks below, so a read that ends in a timeout still adds what
    // it delivered.
    out.bytes += piece.size() - parser.get().body().size;
    // Tested before the general error check, so that running out of time is reported as the limit
    // and not as a failure. An answer whose last bytes arrive just past the deadline still counts
    // as complete.
    if (rec == beast::error::timeout || (!parser.is_done() && Clock::now() >= deadline)) {
      out.limit_reached = true;
      co_return out;
    }
    // need_buffer only says that the block is full; the next turn offers it again from the start.
    if (rec && rec != bhttp::error::need_buffer) {
      out.error = "read: " + rec.message();
      co_return out;
    }
  }
  out.complete = true;
  co_return out;
}

int http_stream(const Options& o) {
  Runtime rt(o.threads);
  auto conn = std::make_shared<HttpConn>(rt.io());
  const long before = rss_kb(o.rss_pid);
  std::atomic<bool> done{false};
  // Starts at the baseline, so the peak cannot come out below it.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes the peak, so the separate load and store cannot lose another
      // thread's update.
      peak = std::max(peak.load(), rss_kb(o.rss_pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  auto future =
      asio::co_spawn(conn->stream.get_executor(), http_stream_once(conn, o.port, o.path, o.limit), asio::use_future);
  StreamResult result;
  try {
    // An exception is turned into an error text here so that control reaches the join below;
    // destroying a thread that is still joinable would terminate the program.
    result = future.get();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  // Includes connecting and waiting for the header, not only the body. It is taken before the
  // join, which can last one more sampling pause.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  // Reaching the time limit is a figure, not a failure: the bytes so far give the rate.
  const bool ok = result.error.empty() && result.status == 200;
  // A megabyte is 1e6 bytes here: 500000000 bytes in 2 s print as 250.0.
  std::printf(
      "http-stream status=%u bytes=%llu complete=%d limit_reached=%d seconds=%.2f mb_per_s=%.1f "
      "rss_before_kb=%ld rss_peak_kb=%ld errors=%d%s%s\n",
      result.status, static_cast<unsigned long long>(result.bytes), result.complete ? 1 : 0,
      result.limit_reached ? 1 : 0, elapsed, elapsed > 0 ? result.bytes / elapsed / 1e6 : 0.0, before, peak.load(),
      ok ? 0 : 1, ok ? "" : " first_error=", result.error.c_str());
  return ok ? 0 : 1;
}

}  // namespace

// Uses blocking calls on the calling thread, so the io_context is never run and --threads has no
// effect; no handing over between threads enters the timings.
int http_latency(const Options& o) {
  asio::io_context io;
  const std::string target = o.path;
  // One list of samples for each port, in the order given, gathered over all rounds.
  std::vector<std::vector<std::uint32_t>> took(o.ports.size());
  int errors = 0;
  std::string first;
  // One GET and its whole answer; false (the error kept) when either failed.
  auto one = [&](tcp::socket& socket, beast::flat_buffer& buffer) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::write(socket, req, ec);
    if (!ec) bhttp::read(socket, buffer, res, ec);
    // Any 2xx status passes: 204 / 100 is 2, while 301 / 100 is 3 and becomes an error.
    if (!ec && res.result_int() / 100 != 2) ec = bhttp::error::bad_status;
    if (ec && errors++ == 0) first = ec.message();
    return !ec;
  };
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t t = 0; t < o.ports.size(); ++t) {
      // Made inside the loop, so it closes at the end of each turn and the next round has to
      // connect again.
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), o.ports[t]}, ec);
      if (ec) {
        if (errors++ == 0) first = ec.message();
        // A failed connection costs this target one round and counts as a single error; the other
        // targets still get their turn.
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buffer;
      bool fine = true;
      // The warm-up goes through the same function, so a failure in it is counted, and it also
      // skips the timed requests of this turn.
      for (int i = 0; i < 20 && fine; ++i) fine = one(socket, buffer);
      for (int i = 0; i < o.requests && fine; ++i) {
        const auto start = Clock::now();
        fine = one(socket, buffer);
        // Only successful requests are stored, so a quick failure cannot pull the percentiles
        // down.
        if (fine)
          took[t].push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
      }
    }
  }
  for (std::size_t t = 0; t < o.ports.size(); ++t) {
    // With the default 100 rounds of 200 requests a target has up to 20000 samples here; one that
    // has none prints zeros.
    std::sort(took[t].begin(), took[t].end());
    std::printf("port=%u requests=%zu p10_us=%.1f p50_us=%.1f p90_us=%.1f\n", o.ports[t], took[t].size(),
                percentile_us(took[t], 0.10), percentile_us(took[t], 0.50), percentile_us(took[t], 0.90));
  }
  std::printf("errors=%d%s%s\n", errors, errors ? " first_error=" : "", errors ? first.c_str() : "");
  return errors ? 1 : 0;
}

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.mode == "ws-echo") return ws_echo(o);
  if (o.mode == "ws-hold") return ws_hold(o);
  if (o.mode == "http-hold") return http_hold(o);
  if (o.mode == "http-stream") return http_stream(o);
  if (o.mode == "http-latency") return http_latency(o);
  // Does not return, so an unknown mode ends with status 2.
  usage("unknown mode");
}
