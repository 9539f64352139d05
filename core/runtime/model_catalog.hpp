// The model catalog compiled into the program (model_catalog.inc), how it is read, and
// which model runs a capability.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

struct StorageEngineConfig {
  std::string cloud;
  std::string local_metadata;
  std::string local_vector;
};

struct ModelIdentity {
  std::string id;
  std::string display_name;
  std::string version;
  std::string source;
  std::string quantization;
  std::string sha256;
  std::uint64_t size_mb = 0;
};

struct ModelBackends {
  std::string preferred;
  std::vector<std::string> fallbacks;
  std::uint64_t min_ram_gb = 0;
  std::vector<std::string> supported_tiers;
};

struct ModelExecution {
  std::uint64_t memory_budget_mb = 0;
  std::string load_policy;
  bool allow_network = false;
};

struct ModelValidation {
  std::string license;
  bool lgpl_free = false;
  bool macos_tested = false;
  bool windows_tested = false;
};

struct ModelManifestEntry {
  ModelIdentity identity;
  std::vector<std::string> capabilities;
  ModelBackends backends;
  ModelExecution execution;
  ModelValidation validation;
};

struct ModelCatalog {
  std::string schema_version;
  StorageEngineConfig storage_engine;
  std::vector<ModelManifestEntry> models;
};

// Generic values (keys sorted when written).
nlohmann::json to_json(const ModelManifestEntry& entry);
nlohmann::json to_json(const ModelCatalog& catalog);

// The catalog text compiled into the program.
std::string_view embedded_catalog_text();

// Parses a catalog text and applies the licence rule; the message on failure.
std::expected<ModelCatalog, std::string> load_catalog_text(std::string_view text);
// The same for the compiled-in text; a fresh record on every call.
std::expected<ModelCatalog, std::string> load_embedded_catalog();

// Whether the list covers the capability or its accepted alternative name.
bool model_supports_capability(const std::vector<std::string>& capabilities, std::string_view capability);

// The entry that runs the capability: the preferred model when it supports it, else
// the first that supports it on the tier, else the first that supports it at all.
const ModelManifestEntry* select_model_for_capability(const ModelCatalog& catalog, std::string_view capability,
                                                      std::string_view tier,
                                                      const std::optional<std::string>& preferred_model_id);

}  // namespace hm
