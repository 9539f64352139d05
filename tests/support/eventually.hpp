// Waiting for something another thread or process does: polls a condition until it holds.
// The limit is one no loaded machine reaches; it only keeps a broken test from hanging.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace hm::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hm::test
