// One pool for blocking work (store operations, process runs, file work). Handlers
// await it, so such work never occupies a network thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::co_spawn(
          pool_, [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
            f();
            co_return;
          },
          boost::asio::use_awaitable);
    } else {
      // Wrapped in optional: the completion needs a default-constructible value.
      auto out = co_await boost::asio::co_spawn(
          pool_, [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> {
            co_return std::optional<R>(f());
          },
          boost::asio::use_awaitable);
      co_return std::move(*out);
    }
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

// The process-wide pool that handlers use.
BlockingPool& blocking_pool();

}  // namespace hm
