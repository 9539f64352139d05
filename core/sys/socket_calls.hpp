// The socket calls of the request path, made without libc's wrappers. Those are
// cancellation points: in a process with threads each one switches the calling thread's
// cancellation state on and off around the call, two atomic updates a call (four calls a
// proxied request). No thread of this process is ever cancelled.
#pragma once
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace hm::net {

// As send(2), recv(2) and sendmsg(2): the count, or -1 with errno set.
inline ssize_t send_direct(int fd, const void* data, std::size_t size, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0));
}
inline ssize_t sendmsg_direct(int fd, const msghdr* message, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_sendmsg, fd, message, flags));
}
inline ssize_t recv_direct(int fd, void* data, std::size_t size, int flags) {
  return static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr));
}

}  // namespace hm::net
