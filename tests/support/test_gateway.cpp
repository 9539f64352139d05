/*
 * Runs a gateway inside the test program and talks to it over real loopback connections.
 * test_config makes a temporary directory and registers it with a gtest listener, which deletes it
 * once the test, suite or program that asked for it ends. TestGateway::start runs the gateway on
 * four threads of its own, and the destructor takes gateway and threads down in a fixed order. The
 * HTTP client uses a separate context on the calling thread, so it shares no state with the
 * gateway's runtime.
 */
#include "support/test_gateway.hpp"

#include "core/base/text.hpp"
#include "core/gateway/gateway.hpp"
#include "core/sys/io_threads.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Removes the directories test_config() made when the test that asked for them ends;
// those made outside a test (a suite's set-up) go when their suite ends, any others
// when the program's tests end.
class TempDirSweeper : public ::testing::EmptyTestEventListener {
 public:
  static TempDirSweeper& instance() {
    // gtest owns its listeners and keeps them to the end of the program.
    static TempDirSweeper* sweeper = [] {
      auto* s = new TempDirSweeper();
      ::testing::UnitTest::GetInstance()->listeners().Append(s);
      return s;
    }();
    return *sweeper;
  }

  // The scope comes from what gtest is running now: in a test body both pointers are set and the
  // test wins, in SetUpTestSuite only the suite is current, and outside both the directory stays
  // until the program's tests end.
  void add(std::filesystem::path dir) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const Scope scope = unit->current_test_info()    ? Scope::test
                        : unit->current_test_suite() ? Scope::suite
                                                     : Scope::program;
    std::lock_guard lock(mutex_);
    dirs_.push_back({std::move(dir), scope});
  }

  // gtest destroys the fixture before this event, so a gateway held by the test body or its
  // fixture has shut down before its directory goes.
  void OnTestEnd(const ::testing::TestInfo&) override { sweep(Scope::test); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { sweep(Scope::suite); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { sweep(Scope::program); }

 private:
  enum class Scope { test, suite, program };  // each sweep takes its own and the narrower ones

  void sweep(Scope up_to) {
    std::vector<std::filesystem::path> doomed;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(dirs_, [&](auto& entry) {
        // Relies on the enumerators' order: a suite sweep (1) takes test (0) and suite (1) entries
        // and leaves program (2) ones.
        if (entry.second > up_to) return false;
        doomed.push_back(std::move(entry.first));
        return true;
      });
    }
    // Deletion runs outside the lock, so slow file work does not hold up add(); an error is
    // dropped rather than thrown into gtest.
    for (const auto& dir : doomed) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, Scope>> dirs_;
};

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hm-test-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  TempDirSweeper::instance().add(tmpl);
  return tmpl;
}

}  // namespace

CoreConfig test_config() {
  CoreConfig c;
  c.host = "127.0.0.1";
  c.port = 0;
  // Port 1 is never listening here: the upstreams refuse at once.
  c.api_upstream = "http://127.0.0.1:1";
  c.web_upstream = "http://127.0.0.1:1";
  c.knowledge_db_path = (make_temp_dir() / "knowledge.sqlite").string();
  return c;
}

HttpResult http_request(std::uint16_t port, std::string method, std::string target, http::Headers headers,
                        std::string body, std::chrono::milliseconds timeout) {
  HttpResult result;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return result;
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  bool has_length = false;
  for (auto& [name, value] : headers) {
    if (text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding"))
      has_length = true;
    req.insert(name, value);
  }
  req.body() = std::move(body);
  // An empty POST or PUT still gets "Content-Length: 0", while an empty GET gets no length.
  // Framing headers given by the caller are left alone, so a test can send a length that differs
  // from the body.
  if (!has_length && (!req.body().empty() || method == "POST" || method == "PUT")) req.prepare_payload();
  req.keep_alive(false);
  bhttp::write(stream, req, ec);
  if (ec) return result;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  bhttp::read(stream, buffer, parser, ec);
  if (ec && ec != bhttp::error::end_of_stream) return result;
  auto& res = parser.get();
  result.status = res.result_int();
  for (const auto& f : res) result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  result.body = std::move(res.body());
  return result;
}

HttpResult post_json(std::uint16_t port, std::string target, std::string body) {
  return http_request(port, "POST", std::move(target), {{"content-type", "application/json"}}, std::move(body));
}

// io is declared first and so destroyed last, after the handle and state that were made on it. An
// empty handle means that no gateway is left to shut down.
struct TestGateway::Impl {
  asio::io_context io{4};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::optional<GatewayHandle> handle;
  std::shared_ptr<GatewayState> state;
  std::uint16_t port = 0;
  std::string url;
  std::string address;
  std::filesystem::path temp_dir;
};

std::unique_ptr<TestGateway> TestGateway::start(CoreConfig config, std::shared_ptr<CanvasTemplateReadPort> store,
                                                http::ServerLimits limits) {
  auto gw = std::unique_ptr<TestGateway>(new TestGateway());
  gw->impl_ = std::make_unique<Impl>();
  auto& impl = *gw->impl_;
  // Read here because config is moved into the start call below.
  if (config.knowledge_db_path) impl.temp_dir = std::filesystem::path(*config.knowledge_db_path).parent_path();
  // Without the guard, run() would return at once on a context that has no work yet, and the
  // threads would end.
  impl.work.emplace(impl.io.get_executor());
  for (int i = 0; i < 4; ++i) impl.threads.emplace_back([&io = impl.io] { io.run(); });
  // Taken before the call, since the order in which arguments are evaluated is unspecified and
  // store is moved in one of them.
  const bool with_store = store != nullptr;
  auto started =
      start_gateway_blocking(impl.io.get_executor(), std::move(config), std::move(store), with_store, limits);
  if (!started) {
    // The test is marked failed but goes on, so callers get a null pointer. Destroying gw then
    // skips the gateway shutdown and still joins the threads.
    ADD_FAILURE() << "gateway start failed: " << started.error().kind << ": " << started.error().message;
    return nullptr;
  }
  impl.port = started->addr().port();
  impl.address = started->addr().address().to_string();
  impl.url = started->gateway_url();
  impl.state = gateway_state_for_testing(*started);
  impl.handle.emplace(std::move(*started));
  return gw;
}

bool TestGateway::shutdown_gateway(std::chrono::milliseconds limit) {
  if (!impl_->handle) return true;
  // The coroutine shares ownership of the handle, so it stays valid if the wait times out and this
  // function returns first. The emptied optional makes later calls, the destructor's included,
  // return at once.
  auto handle = std::make_shared<GatewayHandle>(std::move(*impl_->handle));
  impl_->handle.reset();
  auto done = asio::co_spawn(
      impl_->io, [handle]() -> asio::awaitable<void> { co_await handle->shutdown(); }, asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

TestGateway::~TestGateway() {
  if (!impl_) return;
  shutdown_gateway();
  impl_->state.reset();
  // The connections' threads outlive the gateway and may have just woken this runtime
  // (the serve task's end): they finish that before it goes.
  io_threads().drain();
  impl_->work.reset();
  // Dropping the guard alone would let run() return only when all pending work is done; stop()
  // ends it with operations still outstanding. The joins must follow, as destroying a joinable
  // std::thread terminates the program.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t TestGateway::port() const { return impl_->port; }
const std::string& TestGateway::url() const { return impl_->url; }
std::string TestGateway::listen_address() const { return impl_->address; }
std::shared_ptr<GatewayState> TestGateway::state() const { return impl_->state; }
// Empty when the configuration had no knowledge database path.
const std::filesystem::path& TestGateway::temp_dir() const { return impl_->temp_dir; }

}  // namespace hm::test
