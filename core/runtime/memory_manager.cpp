/*
 * Keeps a table of admitted models within a memory budget fixed by the tier, and drops the least
 * recently used ones to make room. acquire, unload and snapshot each hold the one mutex for their
 * whole run, and the total is summed from the table each time, so it cannot drift from the slots.
 * Since acquire refuses or evicts before it adds, the sum stays within the budget. This is
 * bookkeeping only: no model is loaded or freed here, and callers learn from the returned ids
 * which ones have left the table.
 */
#include "core/runtime/memory_manager.hpp"

#include <algorithm>
#include <chrono>

namespace hm {

namespace {

std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Cast to unsigned, a time before 1970 would become a huge number and make its model look the
  // most recently used.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

nlohmann::json to_json(const LoadedModelSlot& s) {
  return nlohmann::json{{"modelId", s.model_id},
                        {"memoryMb", s.memory_mb},
                        {"loadPolicy", s.load_policy},
                        {"lastUsedAt", s.last_used_at}};
}

nlohmann::json to_json(const AcquireResult& r) {
  return nlohmann::json{{"granted", r.granted},
                        {"evictedModels", r.evicted_models},
                        {"allocatedMb", r.allocated_mb},
                        {"budgetMb", r.budget_mb}};
}

nlohmann::json to_json(const MemorySnapshot& s) {
  nlohmann::json slots = nlohmann::json::array();
  for (const auto& slot : s.loaded_models) slots.push_back(to_json(slot));
  return nlohmann::json{{"ok", s.ok},
                        {"tier", s.tier},
                        {"budgetMb", s.budget_mb},
                        {"allocatedMb", s.allocated_mb},
                        {"availableMb", s.available_mb},
                        {"loadedModels", std::move(slots)}};
}

// Same keys as to_json above, but written in this fixed order where the plain json type sorts
// them. A field added to one has to be added to the other.
nlohmann::ordered_json to_ordered_json(const MemorySnapshot& s) {
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  for (const auto& slot : s.loaded_models) {
    nlohmann::ordered_json o;
    o["modelId"] = slot.model_id;
    o["memoryMb"] = slot.memory_mb;
    o["loadPolicy"] = slot.load_policy;
    o["lastUsedAt"] = slot.last_used_at;
    slots.push_back(std::move(o));
  }
  nlohmann::ordered_json o;
  o["ok"] = s.ok;
  o["tier"] = s.tier;
  o["budgetMb"] = s.budget_mb;
  o["allocatedMb"] = s.allocated_mb;
  o["availableMb"] = s.available_mb;
  o["loadedModels"] = std::move(slots);
  return o;
}

std::uint64_t memory_budget_for_tier(std::string_view tier) {
  if (tier == "standard-16gb") return 9500;
  if (tier == "pro-32gb") return 20000;
  if (tier == "studio-64gb") return 44000;
  // Every other name, "lite-8gb" as well as an unknown or empty one, gets the smallest budget.
  return 4500;
}

// The budget is computed from the member `tier_` because the parameter has been moved from by
// then. That relies on `tier_` being declared before `budget_mb_`, as members initialise in
// declaration order. An empty clock is replaced by wall time in whole seconds.
MemoryManager::MemoryManager(std::string tier, Clock clock)
    : tier_(std::move(tier)),
      budget_mb_(memory_budget_for_tier(tier_)),
      clock_(clock ? std::move(clock) : Clock(wall_seconds)) {}

std::shared_ptr<MemoryManager> MemoryManager::for_tier(std::string tier, Clock clock) {
  return std::make_shared<MemoryManager>(std::move(tier), std::move(clock));
}

// The caller must already hold mutex_.
std::uint64_t MemoryManager::allocated_locked() const {
  std::uint64_t sum = 0;
  for (const auto& s : table_) sum += s.memory_mb;
  return sum;
}

AcquireResult MemoryManager::acquire(const std::string& model_id, std::uint64_t memory_mb,
                                     const std::string& load_policy) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so a call that had to wait is stamped with the time it got in.
  const auto now = clock_();
  AcquireResult result;
  result.budget_mb = budget_mb_;

  auto present = std::find_if(table_.begin(), table_.end(), [&](const auto& s) { return s.model_id == model_id; });
  // This returns before the policy is looked at, so repeating an admitted model with
  // "exclusive-gpu" evicts nothing.
  if (present != table_.end()) {
    // Already admitted: only touched, with its first memory and policy, no budget test.
    present->last_used_at = now;
    result.granted = true;
    result.allocated_mb = allocated_locked();
    return result;
  }

  // A model larger than the whole budget cannot fit even in an empty table: it is
  // refused before anything is evicted, so working models stay for nothing. Every
  // eviction below therefore ends in a grant.
  if (memory_mb > budget_mb_) {
    result.granted = false;
    result.allocated_mb = allocated_locked();
    return result;
  }
  // memory_mb is at most the budget here, so the subtraction cannot wrap.
  const auto fits = [&](std::uint64_t allocated) { return allocated <= budget_mb_ - memory_mb; };

  // Everything goes, even when the new model would have fitted beside the rest. The policy acts
  // only at this moment: later models may join an exclusive one if the budget allows.
  if (load_policy == "exclusive-gpu") {
    for (const auto& s : table_) result.evicted_models.push_back(s.model_id);
    table_.clear();
  } else {
    // With a budget of 9500, slots of 4000 (older) and 3000, and a request for 5000, at most 4500
    // may remain: 7000 is too much, the older slot goes, 3000 fits, and the total becomes 8000.
    while (!table_.empty() && !fits(allocated_locked())) {
      // Least recently used first; among equals the first in table order.
      auto oldest = std::min_element(table_.begin(), table_.end(),
                                     [](const auto& a, const auto& b) { return a.last_used_at < b.last_used_at; });
      // The id is copied out before erase destroys the slot it belongs to.
      result.evicted_models.push_back(oldest->model_id);
      table_.erase(oldest);
    }
  }

  const auto allocated = allocated_locked();
  table_.push_back(LoadedModelSlot{model_id, memory_mb, load_policy, now});
  result.granted = true;
  result.allocated_mb = allocated + memory_mb;
  return result;
}

// Without an id the whole table is emptied. An id that is not in the table is no error and gives
// an empty list.
std::vector<std::string> MemoryManager::unload(const std::optional<std::string>& model_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> removed;
  if (model_id) {
    auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& s) { return s.model_id == *model_id; });
    if (it != table_.end()) {
      removed.push_back(it->model_id);
      table_.erase(it);
    }
    return removed;
  }
  for (const auto& s : table_) removed.push_back(s.model_id);
  table_.clear();
  return removed;
}

MemorySnapshot MemoryManager::snapshot() const {
  std::lock_guard lock(mutex_);
  MemorySnapshot s;
  s.ok = true;
  s.tier = tier_;
  s.budget_mb = budget_mb_;
  s.loaded_models = table_;
  s.allocated_mb = allocated_locked();
  // The comparison keeps the unsigned subtraction from wrapping if the sum ever exceeded the
  // budget.
  s.available_mb = s.allocated_mb > s.budget_mb ? 0 : s.budget_mb - s.allocated_mb;
  return s;
}

}  // namespace hm
