// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes away.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace hm::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hm-test") {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "-" +
                      std::to_string(counter++));
      // False means the directory already exists, so a taken name leads to another try with new
      // numbers. Other errors throw, which ends the loop.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would remove the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace hm::test
