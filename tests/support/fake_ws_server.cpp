/*
 * Provides a WebSocket server and a WebSocket client for tests, both on loopback and both turning
 * what they receive into WsEvent values. The server runs its accept loop, sessions and writes as
 * coroutines on one thread of its own. Tests read its records under a mutex, wait on a condition
 * variable for more, and have their sends posted to that thread. The client has no thread: its
 * loop advances while one of its calls is waiting, up to a timeout. In both, pings and pongs come
 * from a control callback, and a close is reported by the read that it ends.
 */
#include "support/fake_ws_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

// Makes an awaited operation hand back its error code as a value instead of throwing, so the
// coroutines can branch on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 134217728 bytes, set on both ends in place of Beast's smaller default so that large test
// messages can be read.
constexpr std::size_t test_message_max = 128 * 1024 * 1024;

// The callback also fires for close frames. They give none here because the pending read then
// fails with closed and is recorded with its code and reason, and a close would otherwise count
// twice.
std::optional<WsEvent> control_event(websocket::frame_type kind, beast::string_view payload) {
  if (kind == websocket::frame_type::close) return std::nullopt;
  return WsEvent{kind == websocket::frame_type::ping ? WsEvent::Kind::ping : WsEvent::Kind::pong, std::string(payload),
                 0};
}

WsEvent close_event(const WsStream& ws) {
  const auto& r = ws.reason();
  return WsEvent{WsEvent::Kind::close, std::string(r.reason.data(), r.reason.size()),
                 static_cast<std::uint16_t>(r.code)};
}

}  // namespace

std::string to_string(WsEvent::Kind kind) {
  switch (kind) {
    case WsEvent::Kind::text: return "text";
    case WsEvent::Kind::binary: return "binary";
    case WsEvent::Kind::ping: return "ping";
    case WsEvent::Kind::pong: return "pong";
    case WsEvent::Kind::close: return "close";
    case WsEvent::Kind::ended: return "ended";
  }
  return "?";
}

// ---------------------------------------------------------------- server

struct FakeWsServer::Impl {
  // Declared first so it goes last: sockets below deregister from it.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending. The destructor releases it so that the
  // thread can finish.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Options options;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Held by shared pointer, because the session, the list of connections and a running drain each
  // need it and may end in a different order.
  struct Conn {
    explicit Conn(beast::tcp_stream&& s) : ws(std::move(s)) {}
    WsStream ws;
    std::deque<WsEvent> outbox;
    // True while a drain is running. A Beast stream allows one message write at a time, so a
    // second drain must not start.
    bool writing = false;
  };
  std::vector<std::shared_ptr<Conn>> conns;  // written under the mutex, used on the io thread

  // Guards the handshakes, the events and changes to the connection list. Additions that a test
  // can wait for are followed by a notify on changed.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeWsHandshake> handshakes;
  // One list per accepted connection, at the same index as its entry in conns.
  std::vector<std::vector<WsEvent>> events;
  std::thread thread;

  void record(std::size_t index, WsEvent e) {
    std::lock_guard lock(mutex);
    events.at(index).push_back(std::move(e));
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // Closing the acceptor in the destructor makes the pending accept fail, which ends the loop.
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    // The upgrade request is read by hand rather than by the WebSocket stream, so that it can be
    // recorded and, if asked, refused with a plain HTTP answer. It is passed on to async_accept
    // below.
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, req, use_tuple);
    if (rec) co_return;
    {
      // Recorded before the refusal check, so a refused client shows up in handshakes() but not in
      // connections().
      std::lock_guard lock(mutex);
      FakeWsHandshake h{std::string(req.target()), {}};
      for (const auto& f : req) h.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      handshakes.push_back(std::move(h));
      changed.notify_all();
    }
    // Zero means the upgrade goes ahead. The 11 is Beast's notation for HTTP/1.1.
    if (options.refuse_status) {
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(options.refuse_status), 11);
      res.body() = "refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, use_tuple);
      co_return;
    }
    auto conn = std::make_shared<Conn>(std::move(stream));
    WsStream& ws = conn->ws;
    ws.read_message_max(test_message_max);
    // Sends each message as a single frame, whatever its size.
    ws.auto_fragment(false);
    auto protocol = options.subprotocol;
    // Has to be set before async_accept, which runs it on the upgrade response.
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      if (protocol) res.set(bhttp::field::sec_websocket_protocol, *protocol);
    }));
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) co_return;
    // Counted as a connection only once accepted, so a test can send on it right away.
    std::size_t index;
    {
      // Both lists grow under one lock, so the index taken here stays right for events and conns
      // alike.
      std::lock_guard lock(mutex);
      index = events.size();
      events.emplace_back();
      conns.push_back(conn);
      changed.notify_all();
    }
    // Beast calls this from inside a read, so control frames are recorded while async_read below
    // is waiting. It is set once the index is known, because record needs it.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (auto e = control_event(kind, payload)) record(index, std::move(*e));
    });
    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws.async_read(message, use_tuple);
      // A close handshake ends the session with the peer's code and reason. Any other error, such
      // as a dropped socket, is recorded as a default WsEvent.
      if (ec == websocket::error::closed) {
        record(index, close_event(ws));
        co_return;
      }
      if (ec) {
        record(index, WsEvent{});
        co_return;
      }
      WsEvent e{ws.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary, beast::buffers_to_string(message.data()),
                0};
      // The echo takes a copy, so it has to come before record moves the event away.
      if (options.echo) enqueue(conn, e);
      record(index, std::move(e));
    }
  }

  // Runs on the io thread, both from a session and from the handler that send posts, so the outbox
  // and the writing flag need no lock.
  void enqueue(const std::shared_ptr<Conn>& conn, WsEvent e) {
    conn->outbox.push_back(std::move(e));
    if (!conn->writing) {
      conn->writing = true;
      asio::co_spawn(io, drain(conn), asio::detached);
    }
  }

  // Takes the pointer by value, so the connection outlives the drain even if the list drops it.
  // Events added during a write are picked up by the same loop. Nothing is awaited between the
  // last empty check and clearing the flag, so no event can be left behind there.
  static asio::awaitable<void> drain(std::shared_ptr<Conn> conn) {
    while (!conn->outbox.empty()) {
      // The event is moved into the coroutine because asio::buffer does not copy, and the payload
      // must last until the write completes.
      WsEvent e = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      error_code ec;
      switch (e.kind) {
        case WsEvent::Kind::text:
        case WsEvent::Kind::binary:
          conn->ws.text(e.kind == WsEvent::Kind::text);
          std::tie(ec, std::ignore) = co_await conn->ws.async_write(asio::buffer(e.payload), use_tuple);
          break;
        case WsEvent::Kind::ping:
        case WsEvent::Kind::pong: {
          // A control frame's payload is limited to 125 bytes by the protocol, and ping_data has
          // just that capacity.
          websocket::ping_data payload(e.payload.data(), e.payload.size());
          if (e.kind == WsEvent::Kind::ping)
            std::tie(ec) = co_await conn->ws.async_ping(payload, use_tuple);
          else
            std::tie(ec) = co_await conn->ws.async_pong(payload, use_tuple);
          break;
        }
        case WsEvent::Kind::close: {
          websocket::close_reason reason(e.close_code);
          reason.reason = e.payload;
          std::tie(ec) = co_await conn->ws.async_close(reason, use_tuple);
          break;
        }
        // Closes the TCP socket with no close frame, so the peer sees the connection break off.
        case WsEvent::Kind::ended: beast::get_lowest_layer(conn->ws).socket().close(ec); break;
      }
      if (ec) break;
    }
    // After an error the rest of the queue is dropped. Resetting the flag lets a later enqueue
    // start a new drain.
    conn->outbox.clear();
    conn->writing = false;
  }
};

FakeWsServer::FakeWsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Port 0 asks the system for a free port, so the real number can be read only after bind.
  // Listening starts before the constructor returns, so a client may connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeWsServer::~FakeWsServer() {
  // Every session ends once its socket is closed; then the thread runs out of work.
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    // Done on the io thread, which is where the sockets are used.
    for (auto& c : impl->conns) beast::get_lowest_layer(c->ws).socket().close(ec);
    impl->conns.clear();
  });
  impl_->work.reset();
  // The thread and the handlers use a raw pointer to the Impl, so the join has to come before
  // impl_ is destroyed.
  impl_->thread.join();
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }
std::string FakeWsServer::http_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<FakeWsHandshake> FakeWsServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t FakeWsServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.size();
}

// Returns a copy made under the lock. An index with no connection yet gives an empty list.
std::vector<WsEvent> FakeWsServer::events(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  if (index >= impl_->events.size()) return {};
  return impl_->events[index];
}

// An index that does not exist yet counts as not arrived, so a test may start waiting before the
// client connects. The predicate is checked again at the timeout, and its value is the result.
bool FakeWsServer::wait_for_events(std::size_t count, std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return index < impl_->events.size() && impl_->events[index].size() >= count; });
}

bool FakeWsServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->events.size() >= count; });
}

// Returns before anything is written. An event for an unknown index is dropped when the posted
// handler runs.
void FakeWsServer::send(std::size_t index, WsEvent event) {
  asio::post(impl_->io, [impl = impl_.get(), index, event = std::move(event)]() mutable {
    if (index < impl->conns.size()) impl->enqueue(impl->conns[index], std::move(event));
  });
}

// ---------------------------------------------------------------- client

struct WsTestClient::Impl {
  // Nothing happens on this context, not even an answer to a ping, until a client call or the
  // destructor runs it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  WsStream ws{io};
  std::chrono::milliseconds timeout;
  std::deque<WsEvent> events;
  // A member rather than a local, because a read can still be pending after the call that started
  // it has returned.
  beast::flat_buffer buffer;
  // A stream allows one read at a time, so callers check this before start_read.
  bool read_pending = false;
  bool gone = false;

  // Runs the client's own loop until `done`; false when the time bound passed first.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // The work guard keeps the context from stopping for lack of handlers, so 0 normally means
      // that the deadline passed. The condition is checked once more on the way out, in case the
      // last handler met it.
      if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) return done();
    }
    return true;
  }

  void start_read() {
    read_pending = true;
    buffer.clear();
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      read_pending = false;
      if (!ec) {
        events.push_back(WsEvent{ws.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary,
                                 beast::buffers_to_string(buffer.data()), 0});
        return;
      }
      // Set on a close or any other read error, after which next() starts no more reads. The event
      // pushed here is the last one that a read adds.
      gone = true;
      events.push_back(ec == websocket::error::closed ? close_event(ws) : WsEvent{});
    });
  }
};

WsTestClient::WsTestClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->ws.read_message_max(test_message_max);
  impl_->ws.auto_fragment(false);
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (auto e = control_event(kind, payload)) impl->events.push_back(std::move(*e));
  });
}

// Closing the socket makes a pending read fail, and its handler uses the Impl. The loop is run for
// up to 5 seconds so that such handlers finish before the memory goes.
WsTestClient::~WsTestClient() {
  error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  impl_->work.reset();
  impl_->io.run_for(std::chrono::seconds(5));
}

// Connects and then upgrades, each step with its own timeout, so a call can take up to twice that
// long. When the TCP connect fails, status, headers and body keep their earlier values.
bool WsTestClient::connect(std::uint16_t port, const std::string& target, const http::Headers& headers) {
  auto& ws = impl_->ws;
  bool done = false;
  error_code result;
  beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            [&](error_code ec) {
                                              result = ec;
                                              done = true;
                                            });
  if (!impl_->run_until([&] { return done; }) || result) return false;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // set replaces a header of the same name, so for a repeated name the last value is sent.
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  done = false;
  ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](error_code ec) {
    result = ec;
    done = true;
  });
  const bool finished = impl_->run_until([&] { return done; });
  // Filled in before the result is judged, so that a test can look at the status and body of a
  // refused upgrade.
  status = res.result_int();
  response_headers.clear();
  for (const auto& f : res) response_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  body = res.body();
  return finished && !result;
}

void WsTestClient::send(WsEvent event) {
  auto& ws = impl_->ws;
  bool done = false;
  // Message writes complete with an error and a size, the control operations with an error alone,
  // and the extra pack accepts both. The error is dropped, so the call ends the same way when a
  // write fails.
  auto finish = [&](error_code, auto...) { done = true; };
  switch (event.kind) {
    case WsEvent::Kind::text:
    case WsEvent::Kind::binary:
      ws.text(event.kind == WsEvent::Kind::text);
      ws.async_write(asio::buffer(event.payload), finish);
      break;
    case WsEvent::Kind::ping:
      ws.async_ping(websocket::ping_data(event.payload.data(), event.payload.size()), finish);
      break;
    case WsEvent::Kind::pong:
      ws.async_pong(websocket::ping_data(event.payload.data(), event.payload.size()), finish);
      break;
    case WsEvent::Kind::close: {
      websocket::close_reason reason(event.close_code);
      reason.reason = event.payload;
      // The closing handshake also reads: make sure a read is there to see the answer.
      if (!impl_->read_pending && !impl_->gone) impl_->start_read();
      ws.async_close(reason, finish);
      break;
    }
    case WsEvent::Kind::ended: {
      error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
      // No operation was started, so there is nothing to wait for.
      return;
    }
  }
  impl_->run_until([&] { return done; });
}

// With fragmenting on, the write buffer size sets the largest frame: 20 bytes with a frame size of
// 8 go out as frames of 8, 8 and 4. Fragmenting is turned off afterwards so that later sends are
// single frames again.
void WsTestClient::send_frames(const std::string& payload, std::size_t frame_size) {
  auto& ws = impl_->ws;
  ws.auto_fragment(true);
  ws.write_buffer_bytes(frame_size);
  send(WsEvent{WsEvent::Kind::binary, payload, 0});
  ws.auto_fragment(false);
}

// Writes below the WebSocket layer, so no header or mask is added and the bytes have to be
// complete frames if the server is to read them as such.
void WsTestClient::send_raw(const std::string& bytes) {
  bool done = false;
  asio::async_write(beast::get_lowest_layer(impl_->ws), asio::buffer(bytes),
                    [&](error_code, std::size_t) { done = true; });
  impl_->run_until([&] { return done; });
}

// Events already queued are handed out first, even after the connection ended. A control frame can
// satisfy the wait while the read stays pending for the next call. A timeout and an ended, emptied
// connection both return a default event, and timed_out tells them apart.
WsEvent WsTestClient::next() {
  timed_out = false;
  if (impl_->events.empty() && !impl_->gone) {
    if (!impl_->read_pending) impl_->start_read();
    if (!impl_->run_until([&] { return !impl_->events.empty(); })) {
      timed_out = true;
      return WsEvent{};
    }
  }
  if (impl_->events.empty()) return WsEvent{};
  WsEvent e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

// Each skipped pong starts a fresh timeout, so the whole wait can be longer than one.
WsEvent WsTestClient::next_non_pong() {
  for (;;) {
    WsEvent e = next();
    if (e.kind != WsEvent::Kind::pong) return e;
  }
}

}  // namespace hm::test
