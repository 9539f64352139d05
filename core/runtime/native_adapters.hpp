// The fixed registry of native adapter models, and the HTTP calls to the four local
// sidecar adapters (speech recognition, OCR, image generation and editing, speech
// synthesis) with the normalisation of their answers.
#pragma once
#include "core/config/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

namespace http {
class HttpClient;
struct ClientError;
}  // namespace http

enum class NativeBackendKind { MistralRs, Ort, SherpaOnnx, DedicatedFlux2, Ollama };

std::string_view to_text(NativeBackendKind kind);

struct NativeAdapterSpec {
  std::string model_id;
  NativeBackendKind backend = NativeBackendKind::Ort;
  std::vector<std::string> capabilities;
  std::uint64_t memory_budget_mb = 0;
  std::string load_policy;
  bool lgpl_free = true;
};

nlohmann::json to_json(const NativeAdapterSpec& spec);

// A new list of the eight registry rows, in registry order.
std::vector<NativeAdapterSpec> native_adapter_registry();

// The sidecar adapter that serves a capability, with everything fixed per kind.
struct LocalAdapterKind {
  enum Value { Asr, Ocr, ImageGeneration, Tts };
  Value value = Asr;

  // The kind whose capability list holds the capability (exact), or none.
  static std::optional<LocalAdapterKind> from_capability(std::string_view capability);

  std::string_view label() const;         // used in messages: "ASR", "OCR", ...
  std::string_view backend_name() const;  // used in failures and provenance
  std::string_view env_var() const;       // the base URL setting
  SidecarAdapter sidecar() const;         // which of the configuration's settings that is
  std::string_view default_base_url() const;
  std::string_view path(std::string_view capability) const;
  std::chrono::seconds timeout() const;

  friend bool operator==(LocalAdapterKind a, LocalAdapterKind b) { return a.value == b.value; }
};

// Base URLs read from the settings, one per kind (trimmed, trailing "/" removed).
struct LocalAdapterEndpoints {
  std::optional<std::string> asr;
  std::optional<std::string> ocr;
  std::optional<std::string> image;
  std::optional<std::string> tts;

  static LocalAdapterEndpoints from_env();

  // The override, else the stored value, else the setting read now, else the default.
  std::string resolve_base_url(LocalAdapterKind kind, const std::optional<std::string>& override_url) const;

  const std::optional<std::string>& for_kind(LocalAdapterKind kind) const;
};

nlohmann::json build_adapter_request_body(LocalAdapterKind kind, std::string_view capability, std::string_view model_id,
                                          const nlohmann::json& input);

nlohmann::json normalize_adapter_output(LocalAdapterKind kind, const nlohmann::json& answer);

struct LocalAdapterExecutionResult {
  nlohmann::json output;
  std::string backend;
  std::string endpoint;  // the full URL that was called
  bool simulated = false;
};

struct LocalAdapterError {
  std::string code;  // ADAPTER_UNAVAILABLE, LOCAL_BACKEND_ERROR or MEMORY_BUDGET_EXCEEDED
  std::string message;
  std::string backend;
};

// The most of an answer body the runtime reads from Ollama's generation, chat and
// embeddings, the sidecar adapters and the remote endpoints; a longer body fails the call
// as an unreadable answer.
inline constexpr std::uint64_t reply_body_limit = 64ull << 20;

// The client's description of a failed call to `url`, without the URL's user-info; a
// refused URL also says why.
std::string client_error_text(const http::ClientError& error, std::string_view url);
// The client's description of a body that could not be read whole, with its cause
// ("error decoding response body: connection closed before the end of the body").
std::string body_error_text(const http::ClientError& error);

// Whether a URL names this machine: a host in 127.0.0.0/8, [::1] or "localhost" (any
// letter case). A URL that does not parse names nothing, and the client refuses it.
// Returns the host as written when the URL names another machine.
std::optional<std::string> non_loopback_host(std::string_view url);

// An adapter endpoint named by a request (not the configured one) is called only on this
// machine, so a request cannot send its data elsewhere: the refusal of one that names
// another host, or none. The message names the host, never a user-info or a path.
std::optional<LocalAdapterError> refuse_requested_endpoint(LocalAdapterKind kind,
                                                           const std::optional<std::string>& endpoint_override);

boost::asio::awaitable<std::expected<LocalAdapterExecutionResult, LocalAdapterError>> execute_local_http_adapter(
    http::HttpClient& client, LocalAdapterKind kind, std::string capability, std::string model_id, nlohmann::json input,
    std::optional<std::string> trace_id, std::optional<std::string> endpoint_override, LocalAdapterEndpoints endpoints);

}  // namespace hm
