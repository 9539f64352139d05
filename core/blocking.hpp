// One pool for blocking work (store operations, process runs, file work). Handlers
// await it, so such work never occupies a network thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hm {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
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
};

// The process-wide pool that handlers use.
BlockingPool& blocking_pool();

}  // namespace hm
