// The shared test helpers keep the promises other tests rely on: a closed port refuses
// and cannot be taken while it is held, and the directories of test_config() are gone
// once their test (or their suite, for a suite's set-up) has ended.
#include "core/base/env.hpp"
#include "core/sys/spawn.hpp"
#include "support/closed_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hm::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

TEST(ClosedPort, RefusesAndCannotBeTakenWhileHeld) {
  const ClosedPort closed;
  const ClosedPort other;
  EXPECT_NE(closed.port(), 0);
  EXPECT_NE(closed.port(), other.port());
  EXPECT_EQ(closed.url(), "http://127.0.0.1:" + std::to_string(closed.port()));

  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), closed.port()}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  // A listener asking for the port, address reuse on as Asio's acceptors have it, is
  // turned away while the port is held.
  tcp::acceptor taker(io);
  taker.open(tcp::v4());
  taker.set_option(tcp::acceptor::reuse_address(true));
  taker.bind({asio::ip::make_address("127.0.0.1"), closed.port()}, ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
}

// The sweep is seen from outside: this program runs again as a child with a small suite
// of its own, registered only there, that notes each directory test_config() gave it.
constexpr const char* kNotesVar = "HM_TEST_SUPPORT_SWEEP_NOTES";

fs::path config_dir() { return fs::path(test_config().knowledge_db_path.value()).parent_path(); }

void note(const std::string& what, const fs::path& dir) {
  std::ofstream(env::get(kNotesVar).value(), std::ios::app) << what << ' ' << dir.string() << '\n';
}

class Sweep : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    suite_dir = config_dir();
    note("suite", suite_dir);
  }
  static inline fs::path suite_dir;
  static inline fs::path first_dir;
};

class SweptFirst : public Sweep {
  void TestBody() override {
    first_dir = config_dir();
    note("test", first_dir);
    EXPECT_TRUE(fs::is_directory(first_dir));
    EXPECT_TRUE(fs::is_directory(suite_dir));
  }
};

class SweptSecond : public Sweep {
  void TestBody() override {
    EXPECT_FALSE(fs::exists(first_dir)) << "the first test's directory outlived its test";
    EXPECT_TRUE(fs::is_directory(suite_dir)) << "the suite's directory went before its suite ended";
    note("test", config_dir());
  }
};

class SweptAfterTheSuite : public ::testing::Test {
  void TestBody() override { EXPECT_FALSE(fs::exists(Sweep::suite_dir)) << "the suite's directory outlived its suite"; }
};

const bool sweep_child = [] {
  if (!env::get(kNotesVar)) return false;
  ::testing::RegisterTest("Sweep", "First", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> Sweep* { return new SweptFirst(); });
  ::testing::RegisterTest("Sweep", "Second", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> Sweep* { return new SweptSecond(); });
  ::testing::RegisterTest("SweepAfter", "SuiteDirectoryIsGone", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new SweptAfterTheSuite(); });
  return true;
}();

TEST(TestConfig, DirectoriesGoWhenTheirTestOrSuiteEnds) {
  const TempDir scratch("hm-sweep");
  const std::string notes = scratch.file("notes");
  ProcessSpec spec;
  spec.name = "sweep child";
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=Sweep.*:SweepAfter.*"};
  spec.env = {{kNotesVar, notes}};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  asio::io_context io;
  auto waited = asio::co_spawn(io, child->wait(std::nullopt), asio::use_future);
  io.run();
  const auto status = waited.get();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 0) << "the child's tests failed (output above)";

  std::ifstream in(notes);
  std::vector<std::string> kinds;
  std::string kind, dir;
  while (in >> kind >> dir) {
    kinds.push_back(kind);
    EXPECT_FALSE(fs::exists(dir)) << kind << " directory left behind: " << dir;
  }
  EXPECT_THAT(kinds, ::testing::ElementsAre("suite", "test", "test"));
}

}  // namespace
}  // namespace hm::test
