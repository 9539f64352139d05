// The capability runtime's shared records (the invocation request, the answer, the
// provenance object), the model catalog compiled into the program with model
// selection, and the hardware profile that sizes local work.
#pragma once
#include "core/base/env.hpp"
#include "core/base/json_reader.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/native_adapters.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
}
struct CoreConfig;

// ---------------------------------------------------------------------------------
// Invocation records

// "local-only": the mode of a request that names none.
std::string default_execution_mode();
// The same default, for the local tool request.
std::string default_security_mode();

using env::non_empty_trimmed;

struct CapabilityInvokePayload {
  std::string capability;
  std::string execution_mode = default_execution_mode();
  bool cloud_authorized = false;
  std::optional<std::string> preferred_model_id;
  std::optional<std::string> cloud_endpoint;
  std::optional<std::string> cloud_api_key;
  std::optional<std::string> cloud_model;
  std::optional<std::string> adapter_endpoint;
  std::optional<std::string> trace_id;
  nlohmann::json input;  // null when absent
};

// The reader of the request body: exact keys, aliases, nulls as absent.
const json::Record<CapabilityInvokePayload>& capability_invoke_payload_record();

// What local execution hands back when it fails; never written out whole.
struct LocalExecFailure {
  std::string code;
  std::string message;
  std::string model_id = "none";
  std::string model_version = "none";
  std::string backend = "local";
  std::optional<nlohmann::json> memory;
};

// Whole UNIX seconds now; 0 when the clock reads before 1970.
std::uint64_t unix_seconds_now();

// Whole milliseconds elapsed since `start`, rounded down.
std::uint64_t latency_ms_since(std::chrono::steady_clock::time_point start);

nlohmann::json build_provenance(std::string_view execution_mode, std::string_view actual_target,
                                bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                std::string_view model_version, std::string_view backend);

nlohmann::json build_provenance_with_endpoint(std::string_view execution_mode, std::string_view actual_target,
                                              bool fallback_triggered, bool cloud_authorized,
                                              std::string_view model_id, std::string_view model_version,
                                              std::string_view backend, std::string_view endpoint, bool simulated);

// The capability answer of a success: `ok` true with the output, provenance, the
// memory result when there is one, and the latency.
nlohmann::json capability_success_answer(std::string_view capability, nlohmann::json output,
                                         nlohmann::json provenance, std::optional<nlohmann::json> memory,
                                         std::uint64_t latency_ms);

// The capability answer of a failure: `ok` false with the code and message; the
// provenance and memory where the caller has them.
nlohmann::json capability_error_answer(std::string_view capability, std::string_view error_code,
                                       std::string_view error_message, std::optional<nlohmann::json> provenance,
                                       std::optional<nlohmann::json> memory, std::uint64_t latency_ms);

// ---------------------------------------------------------------------------------
// Model catalog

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

// ---------------------------------------------------------------------------------
// Hardware profile

struct HardwareProfile {
  std::string os;
  std::string arch;
  std::string chip;
  std::uint64_t ram_gb = 16;
  std::string tier;
  std::string preferred_accelerator;
};

nlohmann::json to_json(const HardwareProfile& profile);

// "studio-64gb", "pro-32gb", "standard-16gb" or "lite-8gb".
std::string hardware_tier_for_ram_gb(std::uint64_t ram_gb);

// One system query by its sysctl key ("machdep.cpu.brand_string", "hw.memsize"): the
// raw text the query printed, or none when it could not be run at all.
using HardwareProbe = std::function<std::optional<std::string>(std::string_view key)>;

// The probe of this platform: the sysctl program on macOS; elsewhere a small layer that
// answers the same two keys from the running system.
std::optional<std::string> platform_hardware_probe(std::string_view key);

// The same probe reading the system tree under `sysfs_root` instead of "/sys" (Linux:
// the memory blocks that answer "hw.memsize"), so a test can hand it a tree of its own.
HardwareProbe platform_hardware_probe_at(std::filesystem::path sysfs_root);

// Replaces the probe that detect_hardware_profile uses (tests only); an empty probe
// restores the platform's.
void set_hardware_probe(HardwareProbe probe);

// The profile from a probe's answers, with the fallbacks for each failed answer.
HardwareProfile hardware_profile_from(const HardwareProbe& probe);

// Runs both probes, one after the other, and blocks until they end. Never fails.
HardwareProfile detect_hardware_profile();

// The same on the blocking pool, so network threads never wait for the probes.
boost::asio::awaitable<HardwareProfile> detect_hardware_profile_async();

// ---------------------------------------------------------------------------------
// Ollama

// The Ollama service's base URL from OLLAMA_HOST, read afresh on every call and never
// failing: the local default when it is unset, not UTF-8 or blank; else the value read
// as the configuration reads it (ollama_base_url_from: trimmed, "http://" in front
// unless it has an http:// or https:// scheme, no trailing "/").
std::string ollama_base_url();

// ---------------------------------------------------------------------------------
// Runtime endpoints: the memory table, unloading from it, the native adapter registry

// The body of POST /v1/runtime/unload; no id unloads every model.
struct UnloadRequest {
  std::optional<std::string> model_id;
};
const json::Record<UnloadRequest>& unload_request_record();

// ---------------------------------------------------------------------------------
// Capability execution (runtime_exec.cpp)

// Local execution's answer: the whole success answer, or the failure for the dispatcher.
using LocalExecOutcome = std::expected<nlohmann::json, LocalExecFailure>;

// Runs a capability on this machine: catalog, tier and model, the memory reservation,
// then Ollama, the in-process rerank or the capability's sidecar adapter. Every
// `latencyMs` counts from `started`.
boost::asio::awaitable<LocalExecOutcome> invoke_local_capability(std::chrono::steady_clock::time_point started,
                                                                 http::HttpClient& client,
                                                                 const std::string& ollama_base,
                                                                 MemoryManager& memory,
                                                                 const CapabilityInvokePayload& payload);

// The ranking of "search.rerank": {"results": [{index, score, text}...]}, best first,
// equal scores in document order. Scores: 1.0 when the lower-cased query (untrimmed)
// occurs in the lower-cased text, else the share of its words that occur.
nlohmann::json rerank_documents(const nlohmann::json& input);

// What the exclusive image run held: the whole budget for one adapter call.
struct Flux2ExclusiveExecutionPlan {
  std::string model_id = "flux-2-klein-4b";
  AcquireResult acquired;
  bool released_after_run = false;
};
nlohmann::json to_json(const Flux2ExclusiveExecutionPlan& plan);

struct Flux2ExclusiveRun {
  LocalAdapterExecutionResult result;
  Flux2ExclusiveExecutionPlan plan;
};

using AdapterOutcome = std::expected<LocalAdapterExecutionResult, LocalAdapterError>;
// The sidecar call to make once the budget is held (not started before).
using AdapterCall = std::function<boost::asio::awaitable<AdapterOutcome>()>;

// Acquires the image model's budget as "exclusive-gpu" (emptying the table), makes the
// call, and unloads the model afterwards whatever the call's outcome, also when the
// call throws or the request goes away mid-call.
boost::asio::awaitable<std::expected<Flux2ExclusiveRun, LocalAdapterError>> run_flux2_with_exclusive_gpu_async(
    MemoryManager& memory, std::uint64_t memory_mb, AdapterCall call);

// Runs a capability on an OpenAI-compatible endpoint (chat completions, or embeddings for
// "embedding.encode"). Never fails: a failed call is an answer with `ok` false. The key
// goes only into the Authorization header; no text it answers holds it.
boost::asio::awaitable<nlohmann::json> invoke_remote_openai_compat(
    std::chrono::steady_clock::time_point started, http::HttpClient& client, const std::string& endpoint,
    const CapabilityInvokePayload& payload, std::string_view target, std::string_view backend,
    const std::optional<std::string>& key, bool fallback);

// The one entry of the capability runtime: local, hybrid, cloud or private by the
// request's mode (compared exactly). Always one capability answer.
boost::asio::awaitable<nlohmann::json> invoke_capability(CapabilityInvokePayload payload, http::HttpClient& client,
                                                         std::string ollama_base, MemoryManager& memory,
                                                         const CoreConfig& config);


}  // namespace hm
