#include "core/runtime/memory_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::vector<std::string>;

TEST(MemoryBudget, FollowsTheTierTextExactly) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"standard-16gb", 9500}, {"pro-32gb", 20000}, {"studio-64gb", 44000},   {"lite-8gb", 4500}, {"", 4500},
      {"Standard-16GB", 4500}, {"light", 4500},     {"standard-16gb ", 4500},
  };
  for (const auto& [tier, budget] : cases) {
    auto m = MemoryManager::for_tier(tier);
    EXPECT_EQ(m->budget_mb(), budget) << tier;
    EXPECT_EQ(m->snapshot().budget_mb, budget) << tier;
    EXPECT_EQ(m->snapshot().tier, tier);
  }
}

// One step of a scenario: the clock is set to `at`, then the model is acquired.
struct Step {
  std::uint64_t at;
  std::string id;
  std::uint64_t mb;
  std::string policy;
  bool granted;
  Ids evicted;
  std::uint64_t allocated;
};

struct Scenario {
  std::string name;
  std::string tier;
  std::vector<Step> steps;
  Ids table_after;  // ids left, in table order
};

TEST(MemoryManagerAcquire, Scenarios) {
  const std::vector<Scenario> scenarios = {
      {"fits exactly, no eviction",
       "standard-16gb",
       {{10, "a", 3800, "keep-warm", true, {}, 3800},
        {11, "b", 900, "keep-warm", true, {}, 4700},
        {12, "c", 4800, "on-demand", true, {}, 9500}},
       {"a", "b", "c"}},
      {"one MB over evicts the least recently used",
       "standard-16gb",
       {{10, "a", 3800, "keep-warm", true, {}, 3800},
        {11, "b", 900, "keep-warm", true, {}, 4700},
        {12, "c", 4801, "on-demand", true, {"a"}, 5701}},
       {"b", "c"}},
      {"a touch makes the entry recent again",
       "standard-16gb",
       {{10, "a", 3800, "keep-warm", true, {}, 3800},
        {11, "b", 900, "keep-warm", true, {}, 4700},
        {12, "a", 1, "other", true, {}, 4700},
        {13, "c", 4801, "on-demand", true, {"b"}, 8601}},
       {"a", "c"}},
      {"eviction continues until the model fits",
       "lite-8gb",
       {{1, "a", 2000, "on-demand", true, {}, 2000},
        {2, "b", 2000, "keep-warm", true, {}, 4000},
        {3, "c", 4000, "on-demand", true, {"a", "b"}, 4000}},
       {"c"}},
      {"equal last-used times evict in table order",
       "lite-8gb",
       {{5, "a", 2000, "on-demand", true, {}, 2000},
        {5, "b", 2000, "on-demand", true, {}, 4000},
        {6, "c", 2000, "on-demand", true, {"a"}, 4000}},
       {"b", "c"}},
      {"exclusive policy empties the table even when the model fits",
       "pro-32gb",
       {{1, "a", 1000, "keep-warm", true, {}, 1000},
        {2, "b", 1000, "on-demand", true, {}, 2000},
        {3, "flux", 5200, "exclusive-gpu", true, {"a", "b"}, 5200}},
       {"flux"}},
      // A refusal leaves the working models where they are.
      {"exclusive model larger than the budget is refused and evicts nothing",
       "lite-8gb",
       {{1, "a", 900, "keep-warm", true, {}, 900},
        {2, "b", 300, "on-demand", true, {}, 1200},
        {3, "flux", 5200, "exclusive-gpu", false, {}, 1200}},
       {"a", "b"}},
      {"a model larger than the budget is refused and evicts nothing",
       "lite-8gb",
       {{1, "a", 900, "keep-warm", true, {}, 900}, {2, "big", 4501, "on-demand", false, {}, 900}},
       {"a"}},
      {"one MB under the budget on a full table evicts everything and is granted",
       "lite-8gb",
       {{1, "a", 900, "keep-warm", true, {}, 900},
        {2, "b", 300, "on-demand", true, {}, 1200},
        {3, "big", 4499, "on-demand", true, {"a", "b"}, 4499}},
       {"big"}},
      {"a present model is granted even above the budget",
       "lite-8gb",
       {{1, "a", 900, "keep-warm", true, {}, 900}, {2, "a", 999999, "exclusive-gpu", true, {}, 900}},
       {"a"}},
      {"a request near the top of the number range is refused, not wrapped",
       "lite-8gb",
       {{1, "a", 900, "keep-warm", true, {}, 900}, {2, "huge", UINT64_MAX, "on-demand", false, {}, 900}},
       {"a"}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::uint64_t now = 0;
    auto m = MemoryManager::for_tier(sc.tier, [&now] { return now; });
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      now = st.at;
      const auto r = m->acquire(st.id, st.mb, st.policy);
      EXPECT_EQ(r.granted, st.granted);
      EXPECT_EQ(r.evicted_models, st.evicted);
      EXPECT_EQ(r.allocated_mb, st.allocated);
      EXPECT_EQ(r.budget_mb, m->budget_mb());
    }
    Ids left;
    for (const auto& s : m->snapshot().loaded_models) left.push_back(s.model_id);
    EXPECT_EQ(left, sc.table_after);
  }
}

TEST(MemoryManagerAcquire, TouchKeepsFirstMemoryAndPolicy) {
  std::uint64_t now = 100;
  MemoryManager m("standard-16gb", [&now] { return now; });
  m.acquire("qwen", 3800, "keep-warm");
  now = 250;
  m.acquire("qwen", 10, "exclusive-gpu");
  const auto snap = m.snapshot();
  ASSERT_EQ(snap.loaded_models.size(), 1u);
  EXPECT_EQ(snap.loaded_models[0].memory_mb, 3800u);
  EXPECT_EQ(snap.loaded_models[0].load_policy, "keep-warm");
  EXPECT_EQ(snap.loaded_models[0].last_used_at, 250u);
}

TEST(MemoryManagerUnload, OneAllAndAbsent) {
  MemoryManager m("standard-16gb", [] { return std::uint64_t{7}; });
  EXPECT_THAT(m.unload(std::nullopt), IsEmpty());
  EXPECT_THAT(m.unload(std::string("missing")), IsEmpty());
  m.acquire("a", 100, "on-demand");
  m.acquire("b", 200, "on-demand");
  m.acquire("c", 300, "on-demand");
  EXPECT_THAT(m.unload(std::string("missing")), IsEmpty());
  EXPECT_THAT(m.unload(std::string("b")), ElementsAre("b"));
  EXPECT_EQ(m.snapshot().allocated_mb, 400u);
  EXPECT_THAT(m.unload(std::nullopt), ElementsAre("a", "c"));
  EXPECT_THAT(m.snapshot().loaded_models, IsEmpty());
}

TEST(MemorySnapshotRecord, EmptyTableAndKeyOrders) {
  MemoryManager m("pro-32gb", [] { return std::uint64_t{42}; });
  const auto empty = m.snapshot();
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.allocated_mb, 0u);
  EXPECT_EQ(empty.available_mb, 20000u);
  EXPECT_THAT(empty.loaded_models, IsEmpty());

  m.acquire("qwen3.5:4b", 3800, "keep-warm");
  const auto snap = m.snapshot();
  EXPECT_EQ(to_ordered_json(snap).dump(),
            R"({"ok":true,"tier":"pro-32gb","budgetMb":20000,"allocatedMb":3800,"availableMb":16200,)"
            R"("loadedModels":[{"modelId":"qwen3.5:4b","memoryMb":3800,"loadPolicy":"keep-warm","lastUsedAt":42}]})");
  EXPECT_EQ(to_json(snap).dump(),
            R"({"allocatedMb":3800,"availableMb":16200,"budgetMb":20000,)"
            R"("loadedModels":[{"lastUsedAt":42,"loadPolicy":"keep-warm","memoryMb":3800,"modelId":"qwen3.5:4b"}],)"
            R"("ok":true,"tier":"pro-32gb"})");
  const auto r = m.acquire("x", 100, "on-demand");
  EXPECT_EQ(to_json(r).dump(), R"({"allocatedMb":3900,"budgetMb":20000,"evictedModels":[],"granted":true})");
}

TEST(MemoryManagerConcurrency, ParallelAcquiresKeepTheBooksConsistent) {
  MemoryManager m("lite-8gb");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) {
        m.acquire("m" + std::to_string((t * 7 + i) % 12), 700, i % 5 == 0 ? "exclusive-gpu" : "on-demand");
        if (i % 13 == 0) m.unload(std::string("m3"));
      }
    });
  for (auto& th : threads) th.join();
  const auto snap = m.snapshot();
  std::uint64_t sum = 0;
  for (const auto& s : snap.loaded_models) sum += s.memory_mb;
  EXPECT_EQ(sum, snap.allocated_mb);
  EXPECT_LE(snap.allocated_mb, snap.budget_mb);
}

}  // namespace
}  // namespace hm
