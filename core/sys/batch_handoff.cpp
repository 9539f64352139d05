/*
 * Supplies the signal's waking side: notify() costs one load unless a sleeper is registered, and
 * pause() eases the watching loop.
 */
#include "core/sys/batch_handoff.hpp"

namespace hm {

void WakeSignal::notify() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  epoch_.notify_all();
}

void WakeSignal::pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace hm
