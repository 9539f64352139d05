// Installer download through UpdateManager::start_download from a local server on
// loopback: time, rate and the process's resident memory while each download runs, for
// several sizes, to show that memory stays flat whatever the installer's size.
//
//   updater_download_bench [MiB ...]     sizes in MiB, default 64 256 1024
#include "core/http/http_client.hpp"
#include "core/updater/updater.hpp"

#include <boost/asio.hpp>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Resident memory in KiB, from /proc/self/status.
long resident_kib() {
  // atol skips the blanks after the six-character label and stops at the unit, so "VmRSS:   5120
  // kB" gives 5120. Without such a line the result is -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Answers every connection with `bytes` bytes of a repeating block, then closes it.
class Source {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is already
  // listening before the thread starts, so an early client waits in the queue instead of being
  // refused.
  explicit Source(std::uint64_t bytes)
      : bytes_(bytes), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Source() {
    // A blocking accept does not notice a close from another thread: wake it with a connection.
    stop_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    // stop_ is set before this connection, so serve() sees it when accept returns; the other way
    // round it could take the wake-up for a request and go on.
    wake.connect(acceptor_.local_endpoint(), ignored);
    // The thread uses the acceptor and io_, so it must end before the members are destroyed.
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/installer.dmg";
  }

 private:
  // Handles one connection at a time with blocking calls, so io_ is never run.
  void serve() {
    std::string block(256 * 1024, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) continue;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      for (std::uint64_t sent = 0; !ec && sent < bytes_;) {
        // The last piece is cut to what remains; 64 MiB is exactly 256 full blocks. A failed write
        // sets ec and ends the loop, and the socket closes as it leaves scope.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes_ - sent));
        asio::write(socket, asio::buffer(block.data(), n), ec);
        sent += n;
      }
    }
  }
  std::uint64_t bytes_;
  std::atomic<bool> stop_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each row as soon as it is done, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::uint64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mib.empty()) sizes_mib = {64, 256, 1024};

  asio::io_context io;
  // Without the guard, run() would return at once for lack of work and both threads would end
  // before the first download.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto client = std::make_shared<hm::http::HttpClient>(io.get_executor(), hm::http::update_client_config("bench"));

  const auto dir = std::filesystem::temp_directory_path() / ("hm-download-bench-" + std::to_string(::getpid()));
  std::printf("%10s %10s %10s %14s %14s\n", "MiB", "seconds", "MiB/s", "RSS before KiB", "RSS peak KiB");
  for (auto mib : sizes_mib) {
    // The shift turns MiB into bytes: 64 becomes 67,108,864.
    Source source(mib << 20);
    hm::UpdateManager manager(dir, dir / "hotfix");
    const long before = resident_kib();
    const auto start = std::chrono::steady_clock::now();
    // The future covers just the start of the download; its progress is polled below. Blocking in
    // get() works because other threads run io.
    auto begun =
        asio::co_spawn(io, manager.start_download(client, {source.url(), std::nullopt, std::nullopt, std::nullopt}),
                       asio::use_future)
            .get();
    if (!begun) {
      std::fprintf(stderr, "start failed: %s\n", begun.error().c_str());
      return 1;
    }
    long peak = before;
    hm::UpdateDownloadState state;
    for (;;) {
      state = manager.download_state();
      // Sampled about every 5 ms, so a shorter spike between two samples can go unseen.
      peak = std::max(peak, resident_kib());
      if (state.status != hm::DownloadStatus::downloading && state.status != hm::DownloadStatus::verifying) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.status != hm::DownloadStatus::ready) {
      std::fprintf(stderr, "download failed: %s\n", state.error.value_or("?").c_str());
      return 1;
    }
    std::printf("%10llu %10.2f %10.1f %14ld %14ld\n", static_cast<unsigned long long>(mib), seconds,
                static_cast<double>(mib) / seconds, before, peak);
    // Clears the finished installer so that the next size starts from an empty place.
    std::filesystem::remove_all(dir);
  }
  work.reset();
  // Ends run() even if handlers are still queued, so the joins below do not wait for them.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
