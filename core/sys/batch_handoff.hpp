// Batches handed from one producing thread to the threads that consume them, through a
// few fixed slots: the producer fills one slot while the others wait or are consumed.
// Whoever is free consumes the oldest batch not yet taken, the producer included, so the
// work gets done even when no other thread ever comes.
//
// Built only from acquire/release and sequentially consistent atomics and atomic
// wait/notify, with no fences, so the race detector checks every step of it.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hm {

// Lets threads wait for a condition that other threads make true. A waiter watches
// for a while before it sleeps: the awaited step is usually a few microseconds away, and
// waking a sleeping thread costs the waker more than that.
//
// The condition must read its atomics with sequentially consistent loads, and the threads
// that make it true must change them with sequentially consistent stores or
// read-modify-writes before they call notify(): then either the waiter sees the change
// before it sleeps, or notify() sees the sleeper and wakes it.
class WakeSignal {
 public:
  static constexpr std::chrono::microseconds kWatch{200};

  template <class Ready>
  void wait_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return;
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    sleeps_.fetch_add(1, std::memory_order_release);
    for (;;) {
      const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      if (ready()) break;
      epoch_.wait(seen, std::memory_order_seq_cst);  // until a notify() moves the epoch on
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Call after changing what a waiter's condition reads. A plain load when nobody sleeps.
  void notify();

  // How often a waiter went to sleep: for tests of the sleeping path (what the waiter did
  // before it slept is visible to a thread that sees the count).
  std::uint32_t sleeps() const { return sleeps_.load(std::memory_order_acquire); }

 private:
  static void pause();

  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleeps_{0};
};

// One producer and any number of consumers; Slots batches at most in flight. Batch is
// reused slot by slot: the producer clears and fills what filling() gives it.
//
// A batch's contents are published by the store that counts it handed over (release) and
// read after the load that sees that count (acquire); a slot is refilled only after the
// load that sees its consumer's release of it. A consumer runs consume(batch, index), index
// being the batch's number in handing-over order.
template <class Batch, std::size_t Slots = 2>
class BatchHandoff {
  static_assert(Slots >= 2, "one slot to fill while another is consumed");
  static constexpr std::size_t kLine = 64;  // a cache line on most processors

 public:
  BatchHandoff() {
    for (auto& free : free_) free.store(true, std::memory_order_relaxed);
  }
  BatchHandoff(const BatchHandoff&) = delete;
  BatchHandoff& operator=(const BatchHandoff&) = delete;

  // --- the producer only

  // The slot to fill next: nobody else reads it until publish().
  Batch& filling() { return slots_[published_.load(std::memory_order_relaxed) % Slots]; }

  // Hands the filled batch over to the consumers.
  void publish() {
    const std::uint64_t p = published_.load(std::memory_order_relaxed);
    free_[p % Slots].store(false, std::memory_order_relaxed);  // only the producer reads it, after this
    published_.store(p + 1, std::memory_order_seq_cst);
    work_.notify();
  }

  // Returns once filling() is free again, consuming waiting batches meanwhile.
  template <class Consume>
  void make_room(Consume& consume) {
    const std::atomic<bool>& next = free_[published_.load(std::memory_order_relaxed) % Slots];
    while (!next.load(std::memory_order_seq_cst)) {
      // The slot's batch is being consumed elsewhere: take a newer one or wait for it.
      if (!consume_one(consume)) room_.wait_until([&] { return next.load(std::memory_order_seq_cst); });
    }
  }

  // No batch follows: consumers leave once every batch is taken.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    work_.notify();
  }

  // After close(): consumes what is left, and returns once no batch is being consumed
  // anywhere, so nothing a consumer reads is in use afterwards.
  template <class Consume>
  void drain(Consume& consume) {
    while (consume_one(consume)) {
    }
    room_.wait_until([&] { return all_free(); });
  }

  // --- any thread

  // Takes the oldest batch nobody has taken, consumes it and frees its slot (also when
  // consume throws); false when there is none.
  template <class Consume>
  bool consume_one(Consume& consume) {
    std::uint64_t c = claimed_.load(std::memory_order_acquire);
    do {
      if (c >= published_.load(std::memory_order_acquire)) return false;
    } while (!claimed_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    struct Release {
      BatchHandoff& handoff;
      std::size_t slot;
      ~Release() {
        handoff.free_[slot].store(true, std::memory_order_seq_cst);
        handoff.room_.notify();
      }
    } release{*this, static_cast<std::size_t>(c % Slots)};
    consume(static_cast<const Batch&>(slots_[release.slot]), c);
    return true;
  }

  // A helper's loop: consumes batches until close() and every batch is taken. A helper
  // that starts late finds nothing to do and returns.
  template <class Consume>
  void serve(Consume& consume) {
    for (;;) {
      if (consume_one(consume)) continue;
      if (closed_.load(std::memory_order_seq_cst) && !waiting()) return;
      work_.wait_until([&] { return waiting() || closed_.load(std::memory_order_seq_cst); });
    }
  }

  // Batches handed over so far.
  std::uint64_t published() const { return published_.load(std::memory_order_acquire); }

  // The two signals, for tests of the sleeping paths: consumers wait on work, the producer
  // on room.
  const WakeSignal& work_signal() const { return work_; }
  const WakeSignal& room_signal() const { return room_; }

 private:
  bool waiting() const { return claimed_.load(std::memory_order_seq_cst) < published_.load(std::memory_order_seq_cst); }

  bool all_free() const {
    for (const auto& free : free_)
      if (!free.load(std::memory_order_seq_cst)) return false;
    return true;
  }

  // What the producer writes and what the consumers write sit on lines of their own, so
  // that neither side's writes evict what the other only reads.
  std::array<Batch, Slots> slots_;
  alignas(kLine) std::atomic<std::uint64_t> published_{0};  // batches handed over; only the producer writes
  std::atomic<bool> closed_{false};
  alignas(kLine) std::atomic<std::uint64_t> claimed_{0};      // batches taken by consumers, oldest first
  alignas(kLine) std::array<std::atomic<bool>, Slots> free_;  // neither waiting nor being consumed
  alignas(kLine) WakeSignal work_;                            // a batch waits, or closed
  alignas(kLine) WakeSignal room_;                            // a slot was freed
};

}  // namespace hm
