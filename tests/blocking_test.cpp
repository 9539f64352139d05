/*
 * Sends two pieces of work that own their captures from a coroutine to `hm::blocking_pool()`, and
 * checks that the captures are intact when the first one runs and that it runs on another thread.
 */
#include "core/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

TEST(BlockingPool, RunsOnThePoolAndKeepsOwnedCaptures) {
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::map<std::string, std::string> owned{{"a", std::string(100, 'x')}, {"b", "y"}};
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
        // The work owns a map and a string: both must still be alive when it runs.
        auto measure = [m = owned, s = std::string(64, 'z'), caller] {
          return std::make_pair(m.size() + s.size(), std::this_thread::get_id() != caller);
        };
        auto size = co_await hm::blocking_pool().run(std::move(measure));
        auto consume = [m = std::move(owned)] { (void)m.size(); };
        co_await hm::blocking_pool().run(std::move(consume));
        co_return size;
      },
      boost::asio::use_future);
  // Drives the coroutine on this thread, so `caller` is also the thread that awaits the pool.
  io.run();
  auto [size, elsewhere] = fut.get();
  // 2 map entries plus 64 characters.
  EXPECT_EQ(size, 66u);
  EXPECT_TRUE(elsewhere);
}

}  // namespace
