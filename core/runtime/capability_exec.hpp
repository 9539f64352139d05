// Capability execution: on this machine (Ollama, the in-process rerank, the sidecar
// adapters), on an OpenAI-compatible endpoint, and the dispatch by execution mode.
#pragma once
#include "core/runtime/capability_records.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/native_adapters.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

namespace http {
class HttpClient;
}
struct CoreConfig;

// Local execution's answer: the whole success answer, or the failure for the dispatcher.
using LocalExecOutcome = std::expected<nlohmann::json, LocalExecFailure>;

// Runs a capability on this machine: catalog, tier and model, the memory reservation,
// then Ollama, the in-process rerank or the capability's sidecar adapter. Every
// `latencyMs` counts from `started`.
boost::asio::awaitable<LocalExecOutcome> invoke_local_capability(std::chrono::steady_clock::time_point started,
                                                                 http::HttpClient& client,
                                                                 const std::string& ollama_base, MemoryManager& memory,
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
