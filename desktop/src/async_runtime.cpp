#include "desktop/src/async_runtime.hpp"

#include "core/sys/io_threads.hpp"

#include <system_error>

namespace hm::desktop {

std::expected<std::unique_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(unsigned threads) {
  // The processors the program may run on, not all the machine has: no more threads
  // than can run at once.
  if (threads == 0) threads = static_cast<unsigned>(usable_processors());
  std::unique_ptr<AsyncRuntime> runtime(new AsyncRuntime());
  try {
    for (unsigned i = 0; i < threads; ++i) runtime->threads_.emplace_back([io = &runtime->io_] { io->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  // Handlers still queued are dropped, not run.
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace hm::desktop
