// The exit routine: the supervised stack first, then the gateway, each within its bound.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace hm::desktop {

struct AppCoreState;

inline constexpr std::chrono::milliseconds stack_stop_limit{5000};
inline constexpr std::chrono::milliseconds gateway_shutdown_limit{3000};

// Takes the stack and the gateway out of the state (each lock held only for the take)
// and stops them in that order, blocking the calling thread on the core runtime. Every
// failure is ignored; nothing is written anywhere.
void shutdown_core_resources(AppCoreState& state, boost::asio::any_io_executor core_executor);

// Runs shutdown_core_resources on the first call only (the exit-requested event or the
// exit event, whichever comes first); later calls do nothing.
class ShutdownOnce {
 public:
  ShutdownOnce(std::shared_ptr<AppCoreState> state, boost::asio::any_io_executor core_executor);
  void operator()();
  bool done() const { return flag_->load(); }

 private:
  std::shared_ptr<AppCoreState> state_;
  boost::asio::any_io_executor core_executor_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace hm::desktop
