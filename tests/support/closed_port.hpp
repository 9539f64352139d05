// A loopback port that nothing listens on, kept so while the object lives: it holds a
// socket bound to the port that never listens, so a connection there is refused at once
// and no other test can take the port meanwhile (a port bound and released at once can
// be taken by the next test that asks for any free port). Header only, so the desktop
// tests can use it too.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hm::test {

class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    // Without SO_REUSEADDR no other socket can bind the port, reusing or not.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] void fail(const char* step) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("closed port: ") + step + " failed: " + std::strerror(error));
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace hm::test
