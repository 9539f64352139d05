#include "core/blocking.hpp"

#include <algorithm>
#include <thread>

namespace hm {
BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}
}  // namespace hm
