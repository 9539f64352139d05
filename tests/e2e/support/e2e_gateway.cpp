// The real gateway without a window, for the browser tests: the configuration from the
// environment, a few worker threads, the gateway started from the main thread. The
// machine it reports is given on the command line, so the recommended models do not
// depend on the machine the tests run on:
//
//   hm_e2e_gateway [--chip TEXT] [--memsize BYTES]
//
// Prints "listening <url>" once it serves; on SIGTERM or SIGINT shuts down (at most 3 s)
// and exits.
#include "core/config/config.hpp"
#include "core/gateway/gateway.hpp"
#include "core/runtime/hardware_profile.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::optional<std::string> chip;
  std::optional<std::string> memsize;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--chip") == 0) chip = argv[i + 1];
    if (std::strcmp(argv[i], "--memsize") == 0) memsize = argv[i + 1];
  }
  if (chip || memsize) {
    hm::set_hardware_probe([chip, memsize](std::string_view key) -> std::optional<std::string> {
      if (key == "machdep.cpu.brand_string") return chip ? chip : hm::platform_hardware_probe(key);
      if (key == "hw.memsize") return memsize ? memsize : hm::platform_hardware_probe(key);
      return std::nullopt;
    });
  }

  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  auto gateway = hm::start_gateway_blocking(io.get_executor(), hm::CoreConfig::from_env());
  if (!gateway) {
    std::fprintf(stderr, "gateway start failed: %s: %s\n", gateway.error().kind.c_str(),
                 gateway.error().message.c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  std::printf("listening %s\n", gateway->gateway_url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  hm::shutdown_gateway_blocking(io.get_executor(), std::move(*gateway), std::chrono::seconds(3));
  std::fflush(nullptr);
  _exit(0);
}
