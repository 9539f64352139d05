// A multi-threaded asynchronous runtime: one io_context served by worker threads for
// the life of the owner. The core runtime (one thread per processor) runs the gateway
// and the stack's driver; the host's own runtime (one thread) runs the asynchronous IPC
// commands.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hm::desktop {

class AsyncRuntime {
 public:
  // threads == 0: one per processor the program may run on.
  static std::expected<std::unique_ptr<AsyncRuntime>, std::string> create(unsigned threads = 0);
  ~AsyncRuntime();  // stops the loop and joins the workers
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

 private:
  AsyncRuntime() = default;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace hm::desktop
