#include "core/sys/batch_handoff.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hm::BatchHandoff;
using hm::test::eventually;

// Plain, unsynchronised contents: a consumer reading a slot the producer is still writing
// is a race the detector reports, and a torn or stale batch fails the checks.
struct Batch {
  std::uint64_t index = 0;
  std::vector<std::uint64_t> values;
  std::string text;

  void fill(std::uint64_t i) {
    index = i;
    values.assign(16 + i % 7, i * 31 + 7);
    text.assign(i % 40, static_cast<char>('a' + i % 26));
  }
  bool intact(std::uint64_t i) const {
    return index == i && values.size() == 16 + i % 7 &&
           std::all_of(values.begin(), values.end(), [&](std::uint64_t v) { return v == i * 31 + 7; }) &&
           text == std::string(i % 40, static_cast<char>('a' + i % 26));
  }
};

// What one consuming thread saw, in the order it took the batches.
struct Taken {
  std::vector<std::uint64_t> indices;
  std::size_t broken = 0;

  void operator()(const Batch& batch, std::uint64_t index) {
    if (!batch.intact(index)) ++broken;
    indices.push_back(index);
  }
};

// A thread waited for with a bound: a lost wake-up fails the test instead of hanging it,
// and one that never ends stops the program rather than hang in the join.
class Joined {
 public:
  template <class F>
  explicit Joined(F f)
      : thread_([this, f = std::move(f)]() mutable {
          f();
          done_.set_value();
        }) {}
  ~Joined() {
    if (!thread_.joinable()) return;
    if (done_future_.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "a thread of the test never finished\n");
      std::abort();
    }
    thread_.join();
  }
  bool finished(std::chrono::seconds limit = 60s) {
    if (done_future_.wait_for(limit) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

 private:
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread thread_;
};

// The producer's side of a run: fills and hands over `count` batches, consuming whatever
// it would otherwise wait for, then closes and drains.
template <class Handoff>
void produce(Handoff& handoff, std::uint64_t count, Taken& own) {
  for (std::uint64_t i = 0; i < count; ++i) {
    handoff.filling().fill(i);
    handoff.publish();
    if (i + 1 < count) handoff.make_room(own);
  }
  handoff.close();
  handoff.drain(own);
}

// Every batch consumed exactly once, intact, and each consumer's batches in handing-over
// order.
void expect_each_once(const std::vector<Taken>& takers, std::uint64_t count) {
  std::vector<std::uint64_t> all;
  for (const auto& t : takers) {
    EXPECT_EQ(t.broken, 0u);
    EXPECT_TRUE(std::is_sorted(t.indices.begin(), t.indices.end()));
    all.insert(all.end(), t.indices.begin(), t.indices.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(count);
  for (std::uint64_t i = 0; i < count; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);
}

TEST(BatchHandoff, AloneTheProducerConsumesEverythingInOrder) {
  BatchHandoff<Batch, 2> handoff;
  std::vector<Taken> takers(1);
  produce(handoff, 25, takers[0]);
  expect_each_once(takers, 25);
  EXPECT_EQ(handoff.published(), 25u);
  // A helper that comes after the close finds nothing and leaves.
  Taken late;
  handoff.serve(late);
  EXPECT_TRUE(late.indices.empty());
}

// Many runs of one producer and one to three helpers, started at once or late, with two
// or three slots: every batch is consumed once, intact, whoever took it.
TEST(BatchHandoff, StressOneProducerAndHelpers) {
  struct Case {
    const char* what;
    std::size_t helpers;
    bool late_helpers;
    std::uint64_t batches;
    int rounds;
  };
  const Case cases[] = {
      {"one helper", 1, false, 3000, 20},
      {"one helper, started late", 1, true, 500, 40},
      {"three helpers", 3, false, 3000, 20},
      {"three helpers, started late", 3, true, 500, 40},
  };
  std::uint64_t by_helpers = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      const auto run = [&](auto& handoff) {
        std::vector<Taken> takers(c.helpers + 1);
        std::promise<void> go;
        const auto started = go.get_future().share();
        std::vector<std::unique_ptr<Joined>> helpers;
        for (std::size_t h = 0; h < c.helpers; ++h)
          helpers.push_back(std::make_unique<Joined>([&, h] {
            if (c.late_helpers) started.wait();
            handoff.serve(takers[h + 1]);
          }));
        if (c.late_helpers) {
          // Half-way, or at the end of a short run.
          for (std::uint64_t i = 0; i < c.batches / 2; ++i) {
            handoff.filling().fill(i);
            handoff.publish();
            handoff.make_room(takers[0]);
          }
          go.set_value();
          for (std::uint64_t i = c.batches / 2; i < c.batches; ++i) {
            handoff.filling().fill(i);
            handoff.publish();
            if (i + 1 < c.batches) handoff.make_room(takers[0]);
          }
          handoff.close();
          handoff.drain(takers[0]);
        } else {
          produce(handoff, c.batches, takers[0]);
        }
        for (auto& helper : helpers) ASSERT_TRUE(helper->finished()) << c.what << ", round " << round;
        expect_each_once(takers, c.batches);
        for (std::size_t h = 1; h < takers.size(); ++h) by_helpers += takers[h].indices.size();
      };
      if (round % 2 == 0) {
        BatchHandoff<Batch, 2> handoff;
        run(handoff);
      } else {
        BatchHandoff<Batch, 3> handoff;
        run(handoff);
      }
      if (HasFatalFailure()) return;
    }
  }
  RecordProperty("batches_by_helpers", std::to_string(by_helpers));
}

TEST(BatchHandoff, ASleepingHelperWakesForTheNextBatchAndForTheClose) {
  BatchHandoff<Batch, 2> handoff;
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  auto record = [&](const Batch& batch, std::uint64_t index) {
    EXPECT_TRUE(batch.intact(index));
    std::lock_guard lock(mutex);
    seen.push_back(index);
  };
  const auto seen_count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  Joined helper([&] { handoff.serve(record); });

  // Nothing to do: the helper watches, then sleeps.
  ASSERT_TRUE(eventually([&] { return handoff.work_signal().sleeps() >= 1; }));
  handoff.filling().fill(0);
  handoff.publish();
  ASSERT_TRUE(eventually([&] { return seen_count() == 1; }));

  ASSERT_TRUE(eventually([&] { return handoff.work_signal().sleeps() >= 2; }));
  handoff.close();
  ASSERT_TRUE(helper.finished());
  EXPECT_EQ(seen, std::vector<std::uint64_t>{0});
}

// Batch 0, handed over and taken by a helper thread that keeps it until release().
class HeldBatch {
 public:
  explicit HeldBatch(BatchHandoff<Batch, 2>& handoff) {
    handoff.filling().fill(0);
    handoff.publish();
    helper_ = std::make_unique<Joined>([this, &handoff] { handoff.consume_one(*this); });
  }
  bool taken() { return taken_future_.wait_for(60s) == std::future_status::ready; }
  void release() { release_.set_value(); }
  bool done() const { return done_.load(); }
  bool finished() { return helper_->finished(); }

  void operator()(const Batch& batch, std::uint64_t index) {
    EXPECT_TRUE(batch.intact(index));
    taken_.set_value();
    released_.wait_for(60s);
    done_ = true;
  }

 private:
  std::promise<void> taken_;
  std::future<void> taken_future_ = taken_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> done_{false};
  std::unique_ptr<Joined> helper_;
};

TEST(BatchHandoff, TheProducerSleepsUntilAConsumerFreesTheSlotItNeeds) {
  BatchHandoff<Batch, 2> handoff;
  HeldBatch held(handoff);
  ASSERT_TRUE(held.taken());

  // Slot 1 is free: batch 1 goes out at once. The slot after it is batch 0's: the
  // producer consumes batch 1 itself, then has nothing to do but wait.
  handoff.filling().fill(1);
  handoff.publish();
  Taken own;
  Joined producer([&] { handoff.make_room(own); });
  ASSERT_TRUE(eventually([&] { return handoff.room_signal().sleeps() >= 1; }));
  EXPECT_EQ(own.indices, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(held.done());
  held.release();
  ASSERT_TRUE(producer.finished());
  EXPECT_TRUE(held.done());
  ASSERT_TRUE(held.finished());
  // Batch 0's slot is the one to fill next, free again.
  handoff.filling().fill(2);
  handoff.publish();
  handoff.close();
  handoff.drain(own);
  EXPECT_EQ(own.indices, (std::vector<std::uint64_t>{1, 2}));
}

TEST(BatchHandoff, DrainWaitsForABatchUnderConsumption) {
  BatchHandoff<Batch, 2> handoff;
  HeldBatch held(handoff);
  ASSERT_TRUE(held.taken());

  handoff.close();
  std::atomic<bool> drained{false};
  bool held_done_at_drain = false;
  Joined producer([&] {
    Taken own;
    handoff.drain(own);
    held_done_at_drain = held.done();
    drained = true;
  });
  EXPECT_FALSE(drained.load());
  held.release();
  ASSERT_TRUE(producer.finished());
  EXPECT_TRUE(held_done_at_drain);
  ASSERT_TRUE(held.finished());
}

TEST(BatchHandoff, AConsumerThatThrowsStillFreesItsSlot) {
  BatchHandoff<Batch, 2> handoff;
  auto throws = [](const Batch&, std::uint64_t) { throw std::runtime_error("scoring failed"); };
  handoff.filling().fill(0);
  handoff.publish();
  EXPECT_THROW(handoff.consume_one(throws), std::runtime_error);
  // The slot is free and the batches after it flow as usual.
  std::vector<Taken> takers(1);
  handoff.make_room(takers[0]);
  for (std::uint64_t i = 1; i < 6; ++i) {
    handoff.filling().fill(i);
    handoff.publish();
    handoff.make_room(takers[0]);
  }
  handoff.close();
  handoff.drain(takers[0]);
  EXPECT_EQ(takers[0].indices, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// The signal alone, many times through its sleeping path in both directions: two threads
// pass a turn back and forth, each sometimes late enough for the other to fall asleep.
TEST(WakeSignal, NoWakeUpIsLostInAPingPong) {
  hm::WakeSignal to_b;
  hm::WakeSignal to_a;
  std::atomic<std::uint64_t> turn{0};  // even: a's turn, odd: b's
  constexpr std::uint64_t kTurns = 4000;
  std::uint64_t a_count = 0;       // plain: each side's own
  std::uint64_t shared_total = 0;  // plain, handed over with the turn
  const auto late_now_and_then = [](std::mt19937& rng) {
    if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 500));
  };
  Joined b([&] {
    std::mt19937 rng(2);
    for (std::uint64_t t = 1; t < kTurns; t += 2) {
      to_b.wait_until([&] { return turn.load(std::memory_order_seq_cst) == t; });
      shared_total += 2;
      late_now_and_then(rng);
      turn.store(t + 1, std::memory_order_seq_cst);
      to_a.notify();
    }
  });
  std::mt19937 rng(1);
  for (std::uint64_t t = 0; t < kTurns; t += 2) {
    to_a.wait_until([&] { return turn.load(std::memory_order_seq_cst) == t; });
    shared_total += 1;
    ++a_count;
    late_now_and_then(rng);
    turn.store(t + 1, std::memory_order_seq_cst);
    to_b.notify();
  }
  ASSERT_TRUE(b.finished());
  EXPECT_EQ(a_count, kTurns / 2);
  EXPECT_EQ(shared_total, kTurns / 2 * 3);
  // Both sides did sleep: the path under test ran.
  EXPECT_GT(to_a.sleeps(), 0u);
  EXPECT_GT(to_b.sleeps(), 0u);
}

}  // namespace
