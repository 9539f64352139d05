#include "core/sys/blocking.hpp"
#include "core/sys/io_threads.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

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
  io.run();
  auto [size, elsewhere] = fut.get();
  EXPECT_EQ(size, 66u);
  EXPECT_TRUE(elsewhere);
}

// Polls until done() holds; false after a minute (a broken build, not a slow machine).
template <class Done>
bool eventually(Done done) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Posts `count` jobs straight to the pool that each wait for all the others to have
// started; answers how many met them all (every one, when the pool has that many free
// threads).
std::size_t jobs_that_meet(hm::BlockingPool& pool, std::size_t count) {
  std::mutex mutex;
  std::condition_variable all_arrived;
  std::size_t arrived = 0;
  std::atomic<std::size_t> met{0};
  std::vector<std::future<void>> jobs;
  for (std::size_t i = 0; i < count; ++i) {
    auto meet = [&] {
      std::unique_lock lock(mutex);
      if (++arrived == count) all_arrived.notify_all();
      if (all_arrived.wait_for(lock, 60s, [&] { return arrived == count; })) ++met;
    };
    jobs.push_back(boost::asio::post(pool.executor(), boost::asio::use_future(std::move(meet))));
  }
  for (auto& f : jobs) f.get();
  return met.load();
}

TEST(SerialQueue, RunsJobsOneAtATimeInArrivalOrder) {
  hm::SerialQueue queue(hm::blocking_pool());
  constexpr int kJobs = 40;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> ran_on_caller{0};
  std::atomic<int> resumed_elsewhere{0};
  std::vector<int> results(kJobs, -1);
  const auto caller = std::this_thread::get_id();
  boost::asio::io_context io;  // one network thread, this one: the awaits begin in spawn order
  for (int i = 0; i < kJobs; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto job = [&, i, owned = std::string(64, 'x')] {
            const int now = ++running;
            for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
            }
            if (std::this_thread::get_id() == caller) ++ran_on_caller;
            std::this_thread::sleep_for(200us);  // jobs that overlapped would show here
            {
              std::lock_guard lock(mutex);
              order.push_back(i);
            }
            --running;
            return i + static_cast<int>(owned.size());
          };
          results[i] = co_await queue.run(std::move(job));
          if (std::this_thread::get_id() != caller) ++resumed_elsewhere;
        },
        boost::asio::detached);
  io.run();
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_EQ(ran_on_caller.load(), 0);
  EXPECT_EQ(resumed_elsewhere.load(), 0);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i], i + 64) << i;
}

TEST(SerialQueue, VoidJobsAndExceptionsReachTheCaller) {
  hm::SerialQueue queue(hm::blocking_pool());
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        std::string log;
        auto first = [&log] { log += "void;"; };
        co_await queue.run(std::move(first));
        auto throws = []() -> int { throw std::runtime_error("boom"); };
        try {
          co_await queue.run(std::move(throws));
          log += "no exception;";
        } catch (const std::runtime_error& e) {
          log += std::string("caught ") + e.what() + ";";
        }
        // A job that threw does not stop the queue.
        auto after = [] { return std::string("after"); };
        log += co_await queue.run(std::move(after));
        co_return log;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(answer.get(), "void;caught boom;after");
}

TEST(SerialQueue, WaitingJobsHoldNoPoolThread) {
  auto& pool = hm::blocking_pool();
  hm::SerialQueue queue(pool);
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::promise<void> holding;
  const std::size_t waiting = 3 * pool.thread_count();
  std::atomic<std::size_t> done{0};

  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The fallback only keeps a broken build from hanging; the checks below fail then.
        auto hold = [&] {
          holding.set_value();
          released.wait_for(60s);
        };
        co_await queue.run(std::move(hold));
      },
      boost::asio::detached);
  for (std::size_t i = 0; i < waiting; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto job = [&] { ++done; };
          co_await queue.run(std::move(job));
        },
        boost::asio::detached);
  std::thread network([&] { io.run(); });
  holding.get_future().wait();
  ASSERT_TRUE(eventually([&] { return queue.waiting() == waiting; })) << queue.waiting();

  // Every other thread of the pool is free: that many jobs all run at the same time.
  const std::size_t others = pool.thread_count() - 1;
  EXPECT_EQ(jobs_that_meet(pool, others), others);
  EXPECT_EQ(done.load(), 0u);
  EXPECT_EQ(queue.waiting(), waiting);

  release.set_value();
  network.join();
  EXPECT_EQ(done.load(), waiting);
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(PoolSizing, FromTheProcessorsTheProcessMayUse) {
  struct Case {
    std::size_t processors, threads, cpu_jobs;
  };
  const std::vector<Case> cases = {{0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {4, 7, 3}, {15, 18, 14}, {64, 67, 63}};
  for (const auto& c : cases) {
    const auto sizing = hm::pool_sizing_for(c.processors);
    EXPECT_EQ(sizing.threads, c.threads) << c.processors;
    EXPECT_EQ(sizing.cpu_jobs, c.cpu_jobs) << c.processors;
  }
  // The process-wide pool follows the affinity, not the machine's processor count.
  const auto own = hm::pool_sizing_for(hm::usable_processors());
  EXPECT_EQ(hm::blocking_pool().thread_count(), own.threads);
  EXPECT_EQ(hm::cpu_jobs().at_once(), own.cpu_jobs);
}

// Jobs that hold their thread until released: how many run, how many have finished.
struct Holds {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> finished{0};

  // The bound only keeps a broken build from hanging; the checks fail then.
  auto job() {
    return [this] {
      ++running;
      released.wait_for(60s);
      --running;
      ++finished;
    };
  }
};

TEST(JobQueue, RunsAtMostItsLimitAtOnceStartingInArrivalOrder) {
  constexpr int kJobs = 12;
  constexpr int kAtOnce = 3;
  hm::JobQueue queue(hm::blocking_pool(), kAtOnce);
  EXPECT_EQ(queue.at_once(), static_cast<std::size_t>(kAtOnce));
  // Each job waits for its own release; the bound only keeps a broken build from hanging.
  std::vector<std::promise<void>> releases(kJobs);
  std::vector<std::shared_future<void>> released;
  for (auto& r : releases) released.push_back(r.get_future().share());
  std::mutex mutex;
  std::set<int> started;
  const auto started_now = [&] {
    std::lock_guard lock(mutex);
    return started;
  };
  const auto first = [](int n) {
    std::set<int> out;
    for (int i = 0; i < n; ++i) out.insert(i);
    return out;
  };

  boost::asio::io_context io;
  for (int i = 0; i < kJobs; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto job = [&, i] {
            {
              std::lock_guard lock(mutex);
              started.insert(i);
            }
            released[i].wait_for(60s);
          };
          co_await queue.run(std::move(job));
        },
        boost::asio::detached);
  std::thread network([&] { io.run(); });
  ASSERT_TRUE(eventually([&] { return started_now().size() == kAtOnce && queue.waiting() == kJobs - kAtOnce; }));
  EXPECT_EQ(started_now(), first(kAtOnce));
  // Each job that ends lets exactly the next one in line start.
  for (int ending = 0; ending + kAtOnce < kJobs; ++ending) {
    SCOPED_TRACE(ending);
    releases[ending].set_value();
    ASSERT_TRUE(eventually([&] { return started_now().size() == static_cast<std::size_t>(ending + kAtOnce + 1); }));
    EXPECT_EQ(started_now(), first(ending + kAtOnce + 1));
    EXPECT_EQ(queue.waiting(), static_cast<std::size_t>(kJobs - kAtOnce - ending - 1));
  }
  for (int i = kJobs - kAtOnce; i < kJobs; ++i) releases[i].set_value();
  network.join();
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(CpuJobs, ShortJobsFindAThreadWhileCpuJobsFillTheirShare) {
  auto& pool = hm::blocking_pool();
  auto& share = hm::cpu_jobs();
  // Far more CPU-bound jobs than the pool has threads.
  const int cpu = static_cast<int>(3 * pool.thread_count());
  Holds holds;
  boost::asio::io_context io;
  for (int i = 0; i < cpu; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto job = holds.job();
          co_await share.run(std::move(job));
        },
        boost::asio::detached);
  std::thread network([&] { io.run(); });
  const auto at_once = static_cast<int>(share.at_once());
  ASSERT_TRUE(eventually(
      [&] { return holds.running.load() == at_once && share.waiting() == static_cast<std::size_t>(cpu - at_once); }));

  // Every thread the share leaves runs a short job, all of them at the same time.
  const std::size_t others = pool.thread_count() - share.at_once();
  EXPECT_EQ(jobs_that_meet(pool, others), others);
  EXPECT_EQ(holds.finished.load(), 0);  // the short jobs ran while the CPU share stayed full

  holds.release.set_value();
  network.join();
  EXPECT_EQ(holds.finished.load(), cpu);
  EXPECT_EQ(share.waiting(), 0u);
}

TEST(SerialQueue, AJobOutlivesItsQueue) {
  auto queue = std::make_unique<hm::SerialQueue>(hm::blocking_pool());
  std::promise<void> started;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        auto job = [&started, go_future] {
          started.set_value();
          go_future.wait();
          return 7;
        };
        co_return co_await queue->run(std::move(job));
      },
      boost::asio::use_future);
  std::thread network([&] { io.run(); });
  started.get_future().wait();
  queue.reset();
  go.set_value();
  network.join();
  EXPECT_EQ(answer.get(), 7);
}

}  // namespace
