/*
 * Serves scripted HTTP/1.1 answers on a loopback port, plain or over TLS, including broken ones:
 * late, cut short, held at a gate or wrongly sized. One background thread runs an io_context on
 * which an accept loop starts a coroutine for each connection; that coroutine reads a request,
 * looks up its answer, writes it and repeats until the connection has to close. Test threads
 * script answers and read the record of requests through a mutex. Large bodies come from a
 * repeating pattern computable at any offset, so they need not be stored whole. A certificate can
 * be made on the spot for the TLS form.
 */
#include "support/fake_http_server.hpp"

#include "core/http/http_parser.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace hm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Makes asynchronous calls return their error as a value instead of throwing, so a client that
// goes away ends its coroutine by a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The casts matter: tolower is undefined for a negative char, which bytes above 0x7f can be.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the first match, pointing into the headers passed in, so the pointer lasts only as long as
// they stay unchanged.
const std::string* lookup(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return &v;
  return nullptr;
}

std::string reason_of(unsigned status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason.empty() ? std::string("Status") : std::string(reason);
}

// Produces the body bytes [offset, offset + n) of an answer.
void body_piece(const FakeResponse& r, std::uint64_t offset, std::size_t n, std::string& out) {
  // The caller keeps offset + n within the body's length; nothing is checked here. A generated
  // length wins over a scripted body.
  out.resize(n);
  if (r.generated_length > 0) {
    generated_bytes(offset, out);
  } else {
    std::copy_n(r.body.data() + offset, n, out.data());
  }
}

// Three less than 2^20, so data misplaced by exactly 1 MiB lands three positions along in the
// pattern instead of on the same bytes.
constexpr std::size_t generated_period = 1'048'573;  // prime

const std::string& generated_block() {
  // Built on first use. Initialising a static local is thread-safe, which is needed because the
  // server thread and test threads can both get here first.
  static const std::string block = [] {
    std::string out(generated_period, '\0');
    // The divisions shift the alphabet from row to row: i = 25 gives 'z', but i = 26 gives (26 +
    // 1) % 26 = 1, a 'b' and not an 'a'.
    for (std::uint64_t i = 0; i < generated_period; ++i) out[i] = static_cast<char>('a' + (i + i / 26 + i / 4099) % 26);
    return out;
  }();
  return block;
}

// Calls `step(position in the block, bytes done so far, length)` for each stretch of
// [offset, offset + n) that lies within one repetition of the block.
template <class Step>
bool for_each_stretch(std::uint64_t offset, std::size_t n, Step step) {
  // For offset 1048570 and n = 10, the first stretch is 3 bytes at position 1048570 and the second
  // is 7 bytes at position 0. A step that returns false ends the walk.
  for (std::size_t done = 0; done < n;) {
    const auto at = static_cast<std::size_t>((offset + done) % generated_period);
    const std::size_t len = std::min(n - done, generated_period - at);
    if (!step(at, done, len)) return false;
    done += len;
  }
  return true;
}

}  // namespace

const std::string* FakeRequest::header(std::string_view name) const { return lookup(headers, name); }

char generated_byte(std::uint64_t i) { return generated_block()[i % generated_period]; }

void generated_bytes(std::uint64_t offset, std::span<char> out) {
  const char* block = generated_block().data();
  for_each_stretch(offset, out.size(), [&](std::size_t at, std::size_t done, std::size_t len) {
    std::memcpy(out.data() + done, block + at, len);
    return true;
  });
}

// Compares in place without building the expected bytes, and stops at the first stretch that
// differs. Empty input counts as a match.
bool is_generated(std::uint64_t offset, std::string_view bytes) {
  const char* block = generated_block().data();
  return for_each_stretch(offset, bytes.size(), [&](std::size_t at, std::size_t done, std::size_t len) {
    return std::memcmp(bytes.data() + done, block + at, len) == 0;
  });
}

std::string generated_body(std::uint64_t length) {
  std::string out(length, '\0');
  generated_bytes(0, out);
  return out;
}

FakeTlsIdentity FakeTlsIdentity::self_signed(const std::string& host) {
  auto fail = [](const char* what) { throw std::runtime_error(std::string("self-signed certificate: ") + what); };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key generation");
  X509* cert = X509_new();
  // Version numbers start at 0, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Valid from an hour ago, which tolerates a small clock difference, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const bool is_ip = !host.empty() && std::isdigit(static_cast<unsigned char>(host[0]));
  const std::string san = (is_ip ? "IP:" : "DNS:") + host;
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert, key, EVP_sha256())) fail("signing");

  // Copies the text out before freeing the BIO, which owns the memory that data points to. The BIO
  // passed in is used up.
  auto to_string = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  FakeTlsIdentity identity;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  identity.certificate_pem = to_string(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  identity.private_key_pem = to_string(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

// State shared by the server thread and the test threads. Only one thread runs io, so the
// coroutines never run at the same time as each other; the mutex is for the callers outside.
struct FakeHttpServer::Impl {
  // Connections being served; outlives `io`, whose destruction ends the last of them.
  std::atomic<std::size_t> open{0};
  // Destroyed after all but `open`: destroying it destroys the connection coroutines.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Whether this is set decides between TLS and plain connections, so it must be filled before
  // start().
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  // Guards the four members below. The port needs no lock: it is written before the thread starts
  // and not changed afterwards.
  mutable std::mutex mutex;
  std::map<std::string, FakeResponse> scripted;
  std::function<FakeResponse(const FakeRequest&)> handler;
  std::vector<FakeRequest> received;
  std::size_t connections = 0;

  std::thread thread;

  // Port 0 lets the system choose a free port, which is read back after the bind. Listening begins
  // before the constructor returns, so a client can connect right away. The accept loop is spawned
  // before the thread starts, since run() returns at once when there is no work.
  void start() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Records the request first, so it shows up even if its answer is delayed or never sent. An
  // answer scripted for the path wins over the handler, and 404 is the last resort.
  FakeResponse answer_for(const FakeRequest& request) {
    std::function<FakeResponse(const FakeRequest&)> h;
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
      if (auto it = scripted.find(request.path); it != scripted.end()) return it->second;
      // Copied so that it runs without the lock: a handler may then call requests() or on()
      // without a deadlock. It runs on the server's only thread, so while it blocks, all
      // connections wait.
      h = handler;
    }
    if (h) return h(request);
    return FakeResponse{.status = 404, .body = "no scripted answer"};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1 and are reported in each request, which lets a test tell a reused
        // connection from a new one.
        number = ++connections;
      }
      error_code ignored;
      // Without this, small pieces could be held back and merged, blurring the scripted pauses
      // between them.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(io, serve(std::make_unique<beast::tcp_stream>(std::move(socket)), number), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t number) {
    auto stream = std::make_unique<ssl::stream<beast::tcp_stream>>(std::move(socket), *tls);
    // The handshake runs in the connection's own coroutine, so a slow client does not hold up the
    // accept loop. If it fails, the connection has been numbered but was never counted as open.
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(std::move(stream), number);
  }

  // Counts a connection open while its serving coroutine lasts.
  struct OpenCount {
    std::atomic<std::size_t>& open;
    explicit OpenCount(std::atomic<std::size_t>& n) : open(n) { ++open; }
    ~OpenCount() { --open; }
  };

  // Whether the client has closed its side (a pipelined byte does not count).
  template <class Stream>
  static bool client_closed(Stream& stream) {
    char byte = 0;
    // Peeking leaves any byte in place for the parser, and the call does not block. A result of 0
    // means the client closed; EAGAIN only means that nothing has arrived.
    const auto n = ::recv(beast::get_lowest_layer(stream).socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Waits `duration` in short steps, or until `done`; false when the client closed meanwhile.
  template <class Stream, class Done>
  asio::awaitable<bool> wait_watching(Stream& stream, std::chrono::milliseconds duration, Done done) {
    // A wait of 12 ms is split into steps of about 5, 5 and 2 ms, with a look at the socket before
    // each. The result is true both when the time is up and when done() holds.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (client_closed(stream)) co_return false;
      asio::steady_timer timer(io, std::min<std::chrono::steady_clock::duration>(
                                       std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
      co_await timer.async_wait(use_tuple);
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> serve(std::unique_ptr<Stream> stream, std::size_t number) {
    OpenCount count{open};
    // The connection closes before the count drops: one counted ended has sent its close.
    struct CloseFirst {
      std::unique_ptr<Stream>& stream;
      // Needed because a coroutine's parameters outlive its locals: left alone, the stream would
      // close only after the count had dropped.
      ~CloseFirst() { stream.reset(); }
    } close_first{stream};
    // Kept across requests, since one read may already bring in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      http::OrderedParser<true> parser;
      parser.body_limit(boost::none);
      parser.header_limit(1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(*stream, buffer, parser, use_tuple);
      (void)n;
      if (ec) co_return;
      FakeRequest request;
      request.method = std::move(parser.method);
      request.target = std::move(parser.target);
      // "/a?b=1" gives "/a". Without a '?', find returns npos and the whole target is kept.
      request.path = request.target.substr(0, request.target.find('?'));
      request.headers = std::move(parser.headers);
      request.body = parser.take_body();
      request.connection = number;
      const bool keep_alive = parser.keep_alive();

      FakeResponse response = answer_for(request);
      if (response.delay.count() > 0 && !co_await wait_watching(*stream, response.delay, [] { return false; }))
        co_return;
      if (response.close_before_answer) co_return;
      if (!co_await answer(*stream, request, response)) co_return;
      if (!response.after_answer.empty()) {
        // Reached only when the answer went out in full and the connection stays up, so these
        // bytes arrive where the client expects the next response. The gate opens after the write,
        // telling the test that they were sent.
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(response.after_answer), use_tuple);
        (void)n;
        if (ec) co_return;
        if (response.after_answer_sent) response.after_answer_sent->open();
      }
      if (!keep_alive || response.until_close || response.close_after_answer) co_return;
    }
  }

  // Writes one answer; false when the connection must close afterwards.
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, const FakeRequest& request, const FakeResponse& r) {
    // Raw: the scripted bytes stand for head and framing, the generated ones follow
    // unframed, and the connection closes after them.
    const bool raw = !r.raw.empty();
    const bool chunked = r.chunked && !raw;
    // For a raw answer only generated bytes count as body; the scripted body is ignored.
    const std::uint64_t length = r.generated_length > 0 ? r.generated_length : raw ? 0 : r.body.size();
    std::string head = raw ? r.raw : fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_of(r.status));
    if (!raw) {
      // Scripted headers go first, and the framing headers below are added only where the script
      // has not set them, so a test can send a wrong one on purpose.
      for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
      if (r.chunked) {
        if (!lookup(r.headers, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
      } else if (r.until_close) {
        if (!lookup(r.headers, "connection")) head += "Connection: close\r\n";
      } else if (!lookup(r.headers, "content-length")) {
        head += fmt::format("Content-Length: {}\r\n", r.declared_length.value_or(length));
      }
      head += "\r\n";
    }
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple); ec) co_return false;
    // These answers end with their head, even if it announces a length. Sending body bytes would
    // make the client read them as the next response.
    const bool no_body = !raw && (request.method == "HEAD" || r.status == 204 || r.status == 304);
    if (no_body) co_return true;

    // With a length of 100 and cut_after 10, ten bytes go out, and the check after the loop then
    // closes the connection.
    const std::uint64_t limit = std::min(length, r.cut_after.value_or(length));
    std::string piece;
    for (std::uint64_t offset = 0; offset < limit;) {
      std::uint64_t room = limit - offset;
      // The break relies on holds being in ascending order of position. With a hold at 100 and
      // pieces of 64, the pieces are 64 and 36 bytes, and then the gate is awaited. A hold at 0
      // stops after the head; one at or past the limit is not waited for.
      for (const auto& hold : r.holds) {
        if (!hold.gate) continue;
        if (offset < hold.after) {
          room = std::min(room, hold.after - offset);
          break;
        }
        const auto& gate = *hold.gate;
        // The hour is only the length of one round: the loop waits until the gate opens or the
        // client closes.
        while (!gate.is_open())
          if (!co_await wait_watching(stream, std::chrono::hours(1), [&gate] { return gate.is_open(); }))
            co_return false;
      }
      // A piece size of 0 is raised to 1, so that the offset always moves on.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(r.piece_size, 1), room));
      body_piece(r, offset, n, piece);
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      const std::string chunk_size = chunked ? fmt::format("{:x}\r\n", n) : std::string();
      const std::string_view chunk_end = chunked ? "\r\n" : "";
      // Sent as one write without joining the parts. They are locals of the coroutine, so they
      // stay valid while it is suspended.
      const std::array<asio::const_buffer, 3> framed{asio::buffer(chunk_size), asio::buffer(piece),
                                                     asio::buffer(chunk_end)};
      if (auto [ec, w] = co_await asio::async_write(stream, framed, use_tuple); ec) co_return false;
      offset += n;
      if (r.piece_delay.count() > 0 && offset < limit &&
          !co_await wait_watching(stream, r.piece_delay, [] { return false; }))
        co_return false;
    }
    if (raw || limit < length) co_return false;  // cut short: the close tells the client
    // Announcing 100 bytes and sending 40 leaves the client waiting for 60 more; closing is what
    // ends its wait.
    if (r.declared_length && !r.chunked && *r.declared_length > length) co_return false;
    if (r.chunked) {
      static const std::string last = "0\r\n\r\n";
      // The zero-size chunk marks a complete body. A cut answer has returned before this, so the
      // client can tell the two apart.
      if (auto [ec, w] = co_await asio::async_write(stream, asio::buffer(last), use_tuple); ec) co_return false;
    }
    co_return !r.until_close;
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_shared<Impl>()) { impl_->start(); }

FakeHttpServer::FakeHttpServer(FakeTlsIdentity identity) : impl_(std::make_shared<Impl>()) {
  // The context is completed before start(), because the accept loop may take a connection as soon
  // as the thread runs.
  impl_->tls.emplace(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
  impl_->tls->use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem);
  impl_->start();
}

// Stopping makes run() return without waiting for open connections. After the join no coroutine
// can be running, so their frames can be destroyed along with io.
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view target) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, target);
}

std::string FakeHttpServer::localhost_url(std::string_view target) const {
  return fmt::format("{}://localhost:{}{}", impl_->tls ? "https" : "http", impl_->port, target);
}

// Replaces an earlier answer for the same path, from the next request on. The path must come
// without a query.
void FakeHttpServer::on(std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[std::move(path)] = std::move(response);
}

void FakeHttpServer::handle(std::function<FakeResponse(const FakeRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Returns a copy, so the caller can go through it while more requests arrive.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

// Counts every accepted connection since the start, closed ones included; clear_requests() does
// not reset it.
std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Falls only after the stream is closed. The counter is atomic, so a test can poll it without the
// lock.
std::size_t FakeHttpServer::open_connections() const { return impl_->open.load(); }

}  // namespace hm::test
