#include "core/sys/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>

namespace hm {

namespace {
thread_local boost::asio::io_context* this_context = nullptr;
thread_local std::size_t this_index = 0;
}  // namespace

IoThreads::IoThreads(std::size_t count) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Concurrency hint 1: the context is run by one thread only.
    auto io = std::make_unique<boost::asio::io_context>(1);
    // Its services (and their descriptors: the poll set, the wake-up) are made now, by
    // the starting thread, not later by whichever thread first hands it a socket.
    boost::asio::ip::tcp::socket socket(*io);
    boost::asio::steady_timer timer(*io);
    contexts_.push_back(std::move(io));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto* io = contexts_[i].get();
    std::thread([io, i] {
      this_context = io;
      this_index = i;
      auto work = boost::asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A handler that throws loses its own work only; the thread goes on.
          report_failure("work on a network thread", std::current_exception());
        }
      }
    }).detach();
  }
}

boost::asio::io_context& IoThreads::next() {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoThreads::drain() {
  std::latch done(static_cast<std::ptrdiff_t>(contexts_.size()));
  for (auto& io : contexts_) boost::asio::post(*io, [&done] { done.count_down(); });
  done.wait();
}

boost::asio::io_context* IoThreads::current() { return this_context; }
std::size_t IoThreads::current_index() { return this_index; }

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void report_failure(std::string_view what, std::exception_ptr error) {
  std::string cause = "an exception of unknown type";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  std::string line = "hollowmere-core: ";
  line.append(what).append(" failed: ").append(cause);
  // One line, whatever the texts hold.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  line += '\n';
  // A single write, so lines from several threads do not interleave.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

IoThreads& io_threads() {
  // Never destroyed: its threads run to the end of the process.
  static IoThreads* threads = new IoThreads(usable_processors());
  return *threads;
}

}  // namespace hm
