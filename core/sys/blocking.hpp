// One pool for blocking work (store operations, process runs, file work) and, through a
// queue of its own that bounds it, CPU-bound work. Handlers await it, so such work never
// occupies a network thread.
#pragma once
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace hm {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads), threads_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f on the pool and resumes the caller on its own executor with f's result.
  // g++ 12 destroys the captures of a lambda written inside a co_await expression
  // twice when they own memory: callers pass lambdas that capture by reference, or
  // name an owning lambda first (`auto job = [s = ...] {...}; co_await run(std::move(job));`).
  // For the same reason run itself is not a coroutine: f moves to the heap here and the
  // coroutines below carry only a shared pointer to it.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto work = std::make_shared<F>(std::move(f));
    if constexpr (std::is_void_v<R>)
      return run_void(std::move(work));
    else
      return run_value<R>(std::move(work));
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  std::size_t thread_count() const { return threads_; }

 private:
  template <class F>
  static boost::asio::awaitable<void> invoke_void(std::shared_ptr<F> f) {
    (*f)();
    co_return;
  }
  template <class R, class F>
  static boost::asio::awaitable<std::optional<R>> invoke_value(std::shared_ptr<F> f) {
    co_return std::optional<R>((*f)());
  }
  template <class F>
  boost::asio::awaitable<void> run_void(std::shared_ptr<F> f) {
    co_await boost::asio::co_spawn(pool_, invoke_void(std::move(f)), boost::asio::use_awaitable);
  }
  template <class R, class F>
  boost::asio::awaitable<R> run_value(std::shared_ptr<F> f) {
    // Wrapped in optional: the completion needs a default-constructible value.
    auto out = co_await boost::asio::co_spawn(pool_, invoke_value<R>(std::move(f)), boost::asio::use_awaitable);
    co_return std::move(*out);
  }

  boost::asio::thread_pool pool_;
  std::size_t threads_;
};

// The process-wide pool that handlers use.
BlockingPool& blocking_pool();

// Runs jobs on a pool at most `at_once` at a time, starting them in the order they were
// handed in. A job waiting for its turn is only an entry in the queue: it holds no thread
// of the pool, so long jobs delay the jobs behind them and nothing else. Awaiting run()
// from several callers keeps the order in which their awaits began.
class JobQueue {
 public:
  JobQueue(BlockingPool& pool, std::size_t at_once);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Runs f in its turn and resumes the caller on its own executor with f's result (an
  // exception f throws is rethrown there). The queue may go before the awaitable
  // completes; f is kept until it has run. Owning lambdas: as for BlockingPool::run.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return run_job<R>(state_, std::make_shared<F>(std::move(f)));
  }

  // Jobs handed in that have not started yet.
  std::size_t waiting() const;
  // How many jobs may run at once.
  std::size_t at_once() const;

 private:
  using Job = std::move_only_function<void()>;
  struct State;

  static void submit(State& state, Job job);
  static void run_next(std::shared_ptr<State> state);

  template <class R, class F>
  static boost::asio::awaitable<R> run_job(std::shared_ptr<State> state, std::shared_ptr<F> f) {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // Captures nothing that owns: this coroutine's frame keeps state and f alive until the
    // job has answered (see the g++ 12 note of BlockingPool::run).
    auto initiate = [raw_state = state.get(), &f](auto handler) {
      submit(*raw_state, make_job<R, Value>(f, std::move(handler)));
    };
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiate), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<R>)
      (void)out;
    else
      co_return std::move(*out);
  }

  template <class R, class Value, class F, class Handler>
  static Job make_job(std::shared_ptr<F> f, Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*f)();
          value.emplace();
        } else {
          value.emplace((*f)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The caller resumes on its own executor, never on the pool's thread.
      auto executor = work.get_executor();
      boost::asio::post(executor, boost::asio::append(std::move(handler), error, std::move(value)));
    };
  }

  std::shared_ptr<State> state_;
};

// The one-at-a-time queue: each job runs alone, in arrival order (a store's operations).
class SerialQueue : public JobQueue {
 public:
  explicit SerialQueue(BlockingPool& pool) : JobQueue(pool, 1) {}
};

// How the process-wide pool is sized from the processors the process may run on: CPU-
// bound jobs get at most one thread per processor but one (at least one), and a further
// few threads are left that only short I/O jobs (file reads, store work, process runs)
// can take, however many CPU-bound jobs wait.
struct PoolSizing {
  std::size_t threads = 0;
  std::size_t cpu_jobs = 0;
};
PoolSizing pool_sizing_for(std::size_t processors);

// The CPU-bound work of handlers (the in-process rerank) goes through this queue on the
// process-wide pool: at most pool_sizing_for(...).cpu_jobs of it runs at once.
JobQueue& cpu_jobs();

}  // namespace hm
