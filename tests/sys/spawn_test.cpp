// Starting children with descriptors of ours handed over on purpose: a pipe as standard
// output, a pipe's write end as descriptor 3, and nothing else above standard error.
#include "core/sys/spawn.hpp"
#include "core/sys/files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace hm {
namespace {

struct Ends {
  int read = -1;
  int write = -1;
  Ends() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Ends() {
    close_write();
    ::close(read);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    files::for_each_line(read, 1024, [&](std::string_view line) {
      out.emplace_back(line);
      return true;
    });
    return out;
  }
};

int wait_for(ChildProcess& child) {
  boost::asio::io_context io;
  auto waited = boost::asio::co_spawn(io, child.wait(std::nullopt), boost::asio::use_future);
  io.run();
  const auto status = waited.get();
  return status && *status && WIFEXITED(**status) ? WEXITSTATUS(**status) : -1;
}

TEST(Spawn, HandsOverStandardOutputAndDescriptorThreeOnly) {
  Ends output;
  Ends watched;
  Ends kept;  // a descriptor of ours that is not handed over
  const std::string probe =
      "for fd in 3 4 " + std::to_string(kept.write) +
      "; do if ( : >&$fd ) 2>/dev/null; then echo \"$fd open\"; else echo \"$fd closed\"; fi; done; "
      "echo to-three >&3";
  ProcessSpec spec{"probe", "/bin/sh", {"-c", probe}, {}, {}};
  auto child = spawn_process(spec, SpawnOptions{.output_fd = output.write, .inherited_fd = watched.write});
  ASSERT_TRUE(child) << child.error().message();
  output.close_write();
  watched.close_write();
  EXPECT_EQ(wait_for(*child), 0);
  EXPECT_EQ(output.lines(), (std::vector<std::string>{"3 open", "4 closed", std::to_string(kept.write) + " closed"}));
  // Once the child has ended, the other end sees the end of what it wrote.
  EXPECT_EQ(watched.lines(), std::vector<std::string>{"to-three"});
}

TEST(Spawn, WithoutHandedDescriptorsNothingAboveStandardErrorIsOpen) {
  Ends output;
  ProcessSpec spec{
      "probe", "/bin/sh", {"-c", "if ( : >&3 ) 2>/dev/null; then echo open; else echo closed; fi"}, {}, {}};
  auto child = spawn_process(spec, SpawnOptions{.output_fd = output.write});
  ASSERT_TRUE(child) << child.error().message();
  output.close_write();
  EXPECT_EQ(wait_for(*child), 0);
  EXPECT_EQ(output.lines(), std::vector<std::string>{"closed"});
}

}  // namespace
}  // namespace hm
