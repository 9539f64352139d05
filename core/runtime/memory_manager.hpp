// The books of which local models count as loaded and how much of the tier's model
// budget they take. Nothing here loads or releases an engine; it only keeps the table.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

struct LoadedModelSlot {
  std::string model_id;
  std::uint64_t memory_mb = 0;
  std::string load_policy;
  std::uint64_t last_used_at = 0;
};

struct AcquireResult {
  bool granted = false;
  std::vector<std::string> evicted_models;
  std::uint64_t allocated_mb = 0;
  std::uint64_t budget_mb = 0;
};

struct MemorySnapshot {
  bool ok = true;
  std::string tier;
  std::uint64_t budget_mb = 0;
  std::uint64_t allocated_mb = 0;
  std::uint64_t available_mb = 0;
  std::vector<LoadedModelSlot> loaded_models;
};

// Generic values, keys sorted when written: for records placed inside other answers.
nlohmann::json to_json(const LoadedModelSlot& slot);
nlohmann::json to_json(const AcquireResult& result);
nlohmann::json to_json(const MemorySnapshot& snapshot);
// The snapshot in declared field order, for the memory answer written as it is.
nlohmann::ordered_json to_ordered_json(const MemorySnapshot& snapshot);

// The budget in MB of a tier label (exact comparison; unknown labels get the smallest).
std::uint64_t memory_budget_for_tier(std::string_view tier);

class MemoryManager {
 public:
  // Whole UNIX seconds; replaceable so tests can step time.
  using Clock = std::function<std::uint64_t()>;

  explicit MemoryManager(std::string tier, Clock clock = {});

  static std::shared_ptr<MemoryManager> for_tier(std::string tier, Clock clock = {});

  const std::string& tier() const { return tier_; }
  std::uint64_t budget_mb() const { return budget_mb_; }

  // Admits the model, evicting least recently used entries (every entry for
  // "exclusive-gpu") to make room. A model already present is only touched; one larger
  // than the whole budget is refused and evicts nothing.
  AcquireResult acquire(const std::string& model_id, std::uint64_t memory_mb, const std::string& load_policy);
  // Removes one entry, or every entry when no id is given; answers the removed ids.
  std::vector<std::string> unload(const std::optional<std::string>& model_id);
  MemorySnapshot snapshot() const;

 private:
  std::uint64_t allocated_locked() const;

  std::string tier_;
  std::uint64_t budget_mb_;
  Clock clock_;
  mutable std::mutex mutex_;
  // Kept in admission order; the table is small (one entry per catalog model).
  std::vector<LoadedModelSlot> table_;
};

}  // namespace hm
