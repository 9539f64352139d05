// The core gateway without a window, started as the desktop program starts it: the
// configuration from the environment, one io_context served by a pool of worker
// threads (the core runtime), the gateway started from the main thread. Prints
// "listening <url> threads <n> pid <pid>" once it serves, n being the gateway's network
// threads (one per processor this process may run on), and on SIGTERM or SIGINT shuts it
// down gracefully (at most 3 s) and exits.
//
//   gateway_bench_core [--threads N]   the core runtime's threads, by default one per
//                                      processor this process may run on
#include "core/config/config.hpp"
#include "core/gateway/gateway.hpp"
#include "core/sys/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  // Under taskset the bench gives the gateway a share of the machine; one thread per
  // processor then means one per processor of that share.
  auto threads = static_cast<unsigned>(hm::usable_processors());
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));

  // Blocked before any thread starts, so every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

  hm::CoreConfig config = hm::CoreConfig::from_env();
  auto gateway = hm::start_gateway_blocking(io.get_executor(), std::move(config));
  if (!gateway) {
    std::fprintf(stderr, "gateway start failed: %s: %s\n", gateway.error().kind.c_str(),
                 gateway.error().message.c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  std::printf("listening %s threads %zu pid %d\n", gateway->gateway_url().c_str(), hm::io_threads().size(),
              static_cast<int>(getpid()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  hm::shutdown_gateway_blocking(io.get_executor(), std::move(*gateway), std::chrono::seconds(3));
  // Bridged WebSockets outlive the shutdown; like the desktop program, end with the process.
  std::fflush(nullptr);
  _exit(0);
}
