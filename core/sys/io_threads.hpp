// The gateway's network threads: one single-threaded io_context per processor the
// process may run on, each run by its own thread for the life of the process. A
// connection is given to one of them when it is accepted and everything for it runs
// there: no other thread touches its sockets, so it needs no strand, and each context's
// scheduler is only ever contended by work handed in from outside (the blocking pool's
// answers, shutdown signals).
#pragma once
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

namespace hm {

class IoThreads {
 public:
  explicit IoThreads(std::size_t count);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index) { return *contexts_[index]; }
  // The contexts in turn, for spreading connections over them.
  boost::asio::io_context& next();

  // Returns once every thread has finished the work it was running when called. An owner
  // of another executor that these threads may have woken (a serve task's executor) calls
  // it before destroying that executor. Never call it from one of these threads.
  void drain();

  // The context the calling thread runs and its index, or null when the caller is not
  // one of these threads.
  static boost::asio::io_context* current();
  static std::size_t current_index();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<std::size_t> turn_{0};
};

// The process-wide network threads, started on first use and never stopped: bridged
// WebSockets and the clients' idle connections may outlive every gateway.
IoThreads& io_threads();

// How many processors the process may run on (its CPU affinity), at least 1.
std::size_t usable_processors();

// Writes one line to standard error: "hollowmere-core: <what> failed: <the error's text>".
// The running core's only report of a failure nothing else can answer (a handler that
// throws, work that throws on a network thread).
void report_failure(std::string_view what, std::exception_ptr error);

}  // namespace hm
