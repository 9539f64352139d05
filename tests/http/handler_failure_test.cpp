// A route handler or the fallback that throws, whatever it throws: the client gets a 500
// with a JSON body when nothing of the answer had gone out, standard error gets one line
// naming the route and the error, and the server's shutdown still completes.
#include "core/http/http_server.hpp"
#include "core/sys/io_threads.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hm::test::raw_request;
using hm::test::RawConnection;

// Standard error goes to a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture and gives what was written.
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

struct NotAnException {};

asio::awaitable<hm::http::Response> fails_with(int which) {
  if (which == 0) throw std::runtime_error("the store\nbroke");
  if (which == 1) throw NotAnException{};
  co_return hm::http::Response::text(200, "fine");
}

// A server with failing routes and a fallback that fails, served on its own context.
struct FailingServer {
  asio::io_context io{1};
  std::thread thread;
  std::shared_ptr<hm::http::Server> server;
  std::future<void> served;
  std::uint16_t port = 0;

  FailingServer() {
    std::vector<hm::http::Route> routes = {
        {"GET", "/std", [](hm::http::Request) { return fails_with(0); }},
        {"POST", "/other", [](hm::http::Request) { return fails_with(1); }},
        {"GET", "/fine", [](hm::http::Request) { return fails_with(2); }},
    };
    auto fallback = [](hm::http::FallbackContext&) -> asio::awaitable<hm::http::FallbackOutcome> {
      throw NotAnException{};
      co_return hm::http::FallbackOutcome::close;
    };
    server = std::make_shared<hm::http::Server>(std::move(routes), fallback, [](std::string_view) { return false; });
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    served = asio::co_spawn(io, server->serve(std::move(acceptor)), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~FailingServer() {
    server->shutdown();
    served.wait_for(30s);
    hm::io_threads().drain();
    io.stop();
    thread.join();
  }
};

TEST(HandlerFailure, AnswersInternalErrorAndSaysWhereOnStandardError) {
  hm::test::TempDir dir;
  std::string written;
  {
    FailingServer s;
    CapturedStderr captured(dir.path() / "stderr.txt");
    RawConnection conn(s.port);
    struct Case {
      std::string method, target;
    };
    // One connection throughout: after a handler's failure it goes on serving.
    for (const Case& c : std::vector<Case>{{"GET", "/std"}, {"POST", "/other"}}) {
      SCOPED_TRACE(c.target);
      ASSERT_TRUE(conn.send(raw_request(c.method, c.target, {{"Host", "127.0.0.1"}, {"Content-Length", "0"}})));
      const auto answer = conn.read_answer();
      EXPECT_EQ(answer.status, 500u);
      ASSERT_NE(answer.header("content-type"), nullptr);
      EXPECT_EQ(*answer.header("content-type"), "application/json");
      EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"error", "INTERNAL_ERROR"}}));
    }
    ASSERT_TRUE(conn.send(raw_request("GET", "/fine", {{"Host", "127.0.0.1"}})));
    EXPECT_EQ(conn.read_answer().body, "fine");

    // The fallback may have begun its answer: its connection ends without one.
    RawConnection other(s.port);
    ASSERT_TRUE(other.send(raw_request("GET", "/elsewhere", {{"Host", "127.0.0.1"}})));
    EXPECT_TRUE(other.closed_by_peer());
    written = captured.text();

    // Nothing was left on the server's books: its shutdown ends with the open connection.
    s.server->shutdown();
    EXPECT_EQ(s.served.wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(written,
            "hollowmere-core: handler for GET /std failed: the store broke\n"
            "hollowmere-core: handler for POST /other failed: an exception of unknown type\n"
            "hollowmere-core: fallback for GET /elsewhere failed: an exception of unknown type\n");
}

}  // namespace
