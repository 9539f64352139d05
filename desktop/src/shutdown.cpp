/*
 * Stops the stack, then the gateway. Each is swapped out of the shared state under its own lock
 * and stopped after the lock is released, so a slow stop holds up no other user of that lock.
 */
#include "desktop/src/shutdown.hpp"

#include "desktop/src/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace hm::desktop {

void shutdown_core_resources(AppCoreState& state, boost::asio::any_io_executor core_executor) {
  std::optional<LocalStackOrchestrator> stack;
  {
    std::lock_guard lock(state.stack_lock);
    stack.swap(state.stack);
  }
  if (stack) {
    try {
      auto stopped = boost::asio::co_spawn(
          core_executor, LocalStackOrchestrator::stop_with_timeout(std::move(*stack), stack_stop_limit),
          boost::asio::use_future);
      // wait() does not rethrow the coroutine's exception, as get() would.
      stopped.wait();
    } catch (...) {
      // A failed stop changes nothing about the exit.
    }
  }

  std::optional<GatewayHandle> gateway;
  {
    std::lock_guard lock(state.gateway_lock);
    gateway.swap(state.gateway);
  }
  if (gateway) {
    try {
      shutdown_gateway_blocking(core_executor, std::move(*gateway), gateway_shutdown_limit);
    } catch (...) {
    }
  }
}

ShutdownOnce::ShutdownOnce(std::shared_ptr<AppCoreState> state, boost::asio::any_io_executor core_executor)
    : state_(std::move(state)),
      core_executor_(std::move(core_executor)),
      flag_(std::make_shared<std::atomic<bool>>()) {}

void ShutdownOnce::operator()() {
  // exchange returns the old value, so just one caller sees false and goes on; copies share the
  // flag.
  if (flag_->exchange(true)) return;
  shutdown_core_resources(*state_, core_executor_);
}

}  // namespace hm::desktop
