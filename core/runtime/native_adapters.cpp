#include "core/runtime/native_adapters.hpp"

#include "core/base/digest.hpp"
#include "core/base/env.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/config/config.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"

#include <unicode/utf8.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace hm {

// ---------------------------------------------------------------------------------
// Registry

std::string_view to_text(NativeBackendKind kind) {
  switch (kind) {
    case NativeBackendKind::MistralRs: return "mistral-rs";
    case NativeBackendKind::Ort: return "ort";
    case NativeBackendKind::SherpaOnnx: return "sherpa-onnx";
    case NativeBackendKind::DedicatedFlux2: return "dedicated-flux2";
    case NativeBackendKind::Ollama: return "ollama";
  }
  return "ort";
}

nlohmann::json to_json(const NativeAdapterSpec& s) {
  return nlohmann::json{{"modelId", s.model_id},          {"backend", std::string(to_text(s.backend))},
                        {"capabilities", s.capabilities}, {"memoryBudgetMb", s.memory_budget_mb},
                        {"loadPolicy", s.load_policy},    {"lgplFree", s.lgpl_free}};
}

std::vector<NativeAdapterSpec> native_adapter_registry() {
  using K = NativeBackendKind;
  return {
      {"qwen3.5:4b",
       K::MistralRs,
       {"text.generate", "text.structure", "text.translate", "vision.analyze"},
       3200,
       "keep-warm",
       true},
      {"flux-2-klein-4b", K::DedicatedFlux2, {"image.generate", "image.edit"}, 6200, "exclusive-gpu", true},
      {"pp-ocrv5-mobile", K::Ort, {"document.ocr", "vision.ocr"}, 256, "on-demand", true},
      {"sam-2.1-tiny", K::Ort, {"vision.segment"}, 512, "on-demand", true},
      {"depth-anything-v2-small", K::Ort, {"vision.depth"}, 384, "on-demand", true},
      {"chronos-2", K::Ort, {"forecast.predict"}, 512, "on-demand", true},
      {"qwen3-asr:0.6b", K::SherpaOnnx, {"audio.transcribe", "audio.diarize"}, 768, "on-demand", true},
      {"qwen3-tts:0.6b", K::SherpaOnnx, {"audio.synthesize", "audio.tts"}, 768, "on-demand", true},
  };
}

// ---------------------------------------------------------------------------------
// Adapter kinds

std::optional<LocalAdapterKind> LocalAdapterKind::from_capability(std::string_view c) {
  if (c == "audio.transcribe" || c == "audio.diarize") return LocalAdapterKind{Asr};
  if (c == "vision.ocr" || c == "document.ocr" || c == "document.parse") return LocalAdapterKind{Ocr};
  if (c == "image.generate" || c == "image.edit") return LocalAdapterKind{ImageGeneration};
  if (c == "audio.tts" || c == "audio.synthesize") return LocalAdapterKind{Tts};
  return std::nullopt;
}

std::string_view LocalAdapterKind::label() const {
  switch (value) {
    case Asr: return "ASR";
    case Ocr: return "OCR";
    case ImageGeneration: return "image generation";
    case Tts: return "TTS";
  }
  return "";
}

std::string_view LocalAdapterKind::backend_name() const {
  switch (value) {
    case Asr: return "sherpa-onnx-asr";
    case Ocr: return "ort-pp-ocrv5";
    case ImageGeneration: return "flux2-local-http";
    case Tts: return "sherpa-onnx-tts";
  }
  return "";
}

SidecarAdapter LocalAdapterKind::sidecar() const {
  switch (value) {
    case Asr: return SidecarAdapter::asr;
    case Ocr: return SidecarAdapter::ocr;
    case ImageGeneration: return SidecarAdapter::image;
    case Tts: return SidecarAdapter::tts;
  }
  return SidecarAdapter::asr;
}

std::string_view LocalAdapterKind::env_var() const { return sidecar_url_variable(sidecar()); }

std::string_view LocalAdapterKind::default_base_url() const {
  switch (value) {
    case Asr: return "http://127.0.0.1:18101";
    case Ocr: return "http://127.0.0.1:18102";
    case ImageGeneration: return "http://127.0.0.1:18103";
    case Tts: return "http://127.0.0.1:18104";
  }
  return "";
}

std::string_view LocalAdapterKind::path(std::string_view capability) const {
  switch (value) {
    case Asr: return "/v1/audio/transcriptions";
    case Ocr: return "/v1/ocr";
    case ImageGeneration: return capability == "image.edit" ? "/v1/images/edits" : "/v1/images/generations";
    case Tts: return "/v1/audio/speech";
  }
  return "";
}

std::chrono::seconds LocalAdapterKind::timeout() const {
  switch (value) {
    case Asr: return std::chrono::seconds(120);
    case Ocr: return std::chrono::seconds(60);
    case ImageGeneration: return std::chrono::seconds(180);
    case Tts: return std::chrono::seconds(60);
  }
  return std::chrono::seconds(60);
}

// ---------------------------------------------------------------------------------
// Base URLs

namespace {

// Not blank after trimming: the trimmed text without trailing "/" (which may be empty).
std::optional<std::string> cleaned_base_url(const std::optional<std::string>& value) {
  auto trimmed = env::non_empty_trimmed(value);
  if (!trimmed) return std::nullopt;
  return strip_trailing_slashes(*trimmed);
}

}  // namespace

LocalAdapterEndpoints LocalAdapterEndpoints::from_env() {
  LocalAdapterEndpoints e;
  e.asr = cleaned_base_url(sidecar_url_setting(SidecarAdapter::asr));
  e.ocr = cleaned_base_url(sidecar_url_setting(SidecarAdapter::ocr));
  e.image = cleaned_base_url(sidecar_url_setting(SidecarAdapter::image));
  e.tts = cleaned_base_url(sidecar_url_setting(SidecarAdapter::tts));
  return e;
}

const std::optional<std::string>& LocalAdapterEndpoints::for_kind(LocalAdapterKind kind) const {
  switch (kind.value) {
    case LocalAdapterKind::Asr: return asr;
    case LocalAdapterKind::Ocr: return ocr;
    case LocalAdapterKind::ImageGeneration: return image;
    case LocalAdapterKind::Tts: return tts;
  }
  return asr;
}

std::string LocalAdapterEndpoints::resolve_base_url(LocalAdapterKind kind,
                                                    const std::optional<std::string>& override_url) const {
  if (auto v = cleaned_base_url(override_url)) return *v;
  if (auto v = cleaned_base_url(for_kind(kind))) return *v;
  if (auto v = cleaned_base_url(sidecar_url_setting(kind.sidecar()))) return *v;
  return std::string(kind.default_base_url());
}

// ---------------------------------------------------------------------------------
// Bodies and answers

nlohmann::json build_adapter_request_body(LocalAdapterKind kind, std::string_view capability, std::string_view model_id,
                                          const nlohmann::json& input) {
  nlohmann::json body = input.is_object() ? input : nlohmann::json::object();
  body.erase("adapterEndpoint");
  body["model"] = std::string(model_id);
  body["capability"] = std::string(capability);

  // The kind's main field and the input members it is filled from, in order.
  struct MainField {
    std::string_view field;
    std::vector<std::string_view> sources;
  };
  const MainField main = [&]() -> MainField {
    switch (kind.value) {
      case LocalAdapterKind::Asr: return {"audio", {"audioBase64", "audioUrl", "audioPath"}};
      case LocalAdapterKind::Ocr: return {"image", {"imageBase64", "imageUrl", "document"}};
      case LocalAdapterKind::ImageGeneration: return {"prompt", {"text"}};
      case LocalAdapterKind::Tts: return {"text", {"input", "prompt"}};
    }
    return {};
  }();
  const std::string main_field(main.field);
  if (!body.contains(main_field) && input.is_object()) {
    for (auto source : main.sources) {
      auto it = input.find(std::string(source));
      if (it != input.end()) {
        body[main_field] = *it;
        break;
      }
    }
  }
  return body;
}

nlohmann::json normalize_adapter_output(LocalAdapterKind kind, const nlohmann::json& answer) {
  nlohmann::json out = answer.is_object() ? answer : nlohmann::json{{"raw", answer}};
  switch (kind.value) {
    case LocalAdapterKind::ImageGeneration: {
      if (out.contains("images")) break;
      if (auto data = out.find("data"); data != out.end() && data->is_array()) {
        nlohmann::json images = nlohmann::json::array();
        for (const auto& item : *data) {
          if (!item.is_object()) continue;
          for (const char* key : {"b64_json", "imageBase64", "url", "imageUrl"}) {
            if (auto v = item.find(key); v != item.end()) {
              images.push_back(*v);
              break;
            }
          }
        }
        out["images"] = std::move(images);
      } else if (out.contains("imageBase64")) {
        out["images"] = nlohmann::json::array({out["imageBase64"]});
      } else if (out.contains("imageUrl")) {
        out["images"] = nlohmann::json::array({out["imageUrl"]});
      }
      break;
    }
    case LocalAdapterKind::Tts: {
      if (out.contains("audioBase64")) break;
      if (auto audio = out.find("audio"); audio != out.end() && audio->is_string()) out["audioBase64"] = *audio;
      break;
    }
    case LocalAdapterKind::Ocr: {
      if (out.contains("text")) break;
      std::string text;
      if (auto blocks = out.find("blocks"); blocks != out.end() && blocks->is_array()) {
        bool first = true;
        for (const auto& block : *blocks) {
          if (!block.is_object()) continue;
          auto t = block.find("text");
          if (t == block.end() || !t->is_string()) continue;
          if (!first) text += '\n';
          text += t->get<std::string>();
          first = false;
        }
      }
      out["text"] = std::move(text);
      break;
    }
    case LocalAdapterKind::Asr: {
      if (out.contains("text")) break;
      auto transcript = out.find("transcript");
      out["text"] = transcript != out.end() && transcript->is_string() ? transcript->get<std::string>() : std::string();
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// The call

namespace {

// The Content-Type value lower-cased; empty when missing or not visible ASCII.
std::string content_type_of(const http::Headers& headers) {
  const auto* value = http::find_header(headers, "content-type");
  if (!value || !text::visible_ascii_or_tab(*value)) return {};
  std::string out(*value);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < count && i < n; ++k) U8_FWD_1(p, i, n);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

using Outcome = std::expected<LocalAdapterExecutionResult, LocalAdapterError>;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string client_error_text(const http::ClientError& error, std::string_view url) {
  const auto shown = http::url_without_userinfo(url);
  std::string text = error.message;
  if (error.kind == http::ClientError::Kind::invalid_url) text += ": " + error.detail;
  replace_all(text, url, shown);
  return text;
}

std::string body_error_text(const http::ClientError& error) {
  if (error.detail.empty()) return error.message;
  return error.message + ": " + error.detail;
}

std::optional<std::string> non_loopback_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      if ((u.host_ipv4_address().to_uint() >> 24) == 127) return std::nullopt;
      break;
    case boost::urls::host_type::ipv6:
      if (u.host_ipv6_address().is_loopback()) return std::nullopt;
      break;
    case boost::urls::host_type::name:
      if (text::ascii_iequals(u.host_name(), "localhost")) return std::nullopt;
      break;
    default:
      // No host, or a form the client does not call: nothing goes out.
      return std::nullopt;
  }
  return std::string(u.encoded_host());
}

std::optional<LocalAdapterError> refuse_requested_endpoint(LocalAdapterKind kind,
                                                           const std::optional<std::string>& endpoint_override) {
  const auto base = cleaned_base_url(endpoint_override);
  if (!base) return std::nullopt;
  const auto host = non_loopback_host(*base);
  if (!host) return std::nullopt;
  return LocalAdapterError{
      "ADAPTER_UNAVAILABLE",
      fmt::format("Local {} adapter endpoint refused: host {} is not on this machine; a request may name only a "
                  "loopback adapter (127.0.0.0/8, [::1] or localhost)",
                  kind.label(), *host),
      std::string(kind.backend_name())};
}

namespace {

// At most the first `limit` bytes of a body, the rest left unread; the empty text when
// the body breaks off before that.
boost::asio::awaitable<std::string> read_prefix(http::StreamedResponse& response, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::string();
    if (piece->empty()) break;
    out.append(*piece, 0, std::min(piece->size(), limit - out.size()));
  }
  co_return out;
}

// Enough of an error answer for its 240 characters, after blanks of any sensible length.
constexpr std::size_t error_detail_read_limit = 64 * 1024;

}  // namespace

boost::asio::awaitable<Outcome> execute_local_http_adapter(http::HttpClient& client, LocalAdapterKind kind,
                                                           std::string capability, std::string model_id,
                                                           nlohmann::json input, std::optional<std::string> trace_id,
                                                           std::optional<std::string> endpoint_override,
                                                           LocalAdapterEndpoints endpoints) {
  if (auto refused = refuse_requested_endpoint(kind, endpoint_override)) co_return std::unexpected(std::move(*refused));
  const std::string backend(kind.backend_name());
  const std::string url = endpoints.resolve_base_url(kind, endpoint_override) + std::string(kind.path(capability));
  const std::string shown = http::url_without_userinfo(url);  // the URL in messages
  const auto body = build_adapter_request_body(kind, capability, model_id, input);

  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("content-type", "application/json");
  if (auto trace = env::non_empty_trimmed(trace_id)) {
    // A trace id that cannot stand on a header line is refused before anything is sent.
    if (!http::is_valid_header_value(*trace))
      co_return std::unexpected(LocalAdapterError{
          "ADAPTER_UNAVAILABLE",
          fmt::format("Local {} adapter unreachable at {}: invalid x-trace-id header value", kind.label(), shown),
          backend});
    request.headers.emplace_back("x-trace-id", *trace);
  }
  request.body = json::write(body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kind.timeout());

  auto sent = co_await client.send_streamed(std::move(request));
  if (!sent)
    co_return std::unexpected(LocalAdapterError{"ADAPTER_UNAVAILABLE",
                                                fmt::format("Local {} adapter unreachable at {}: {}", kind.label(),
                                                            shown, client_error_text(sent.error(), url)),
                                                backend});
  auto& response = **sent;
  const unsigned status = response.status();

  if (http::is_success(status)) {
    const auto content_type = content_type_of(response.headers());
    auto bytes = co_await http::read_rest(response, reply_body_limit);
    if (kind.value == LocalAdapterKind::Tts &&
        (content_type.starts_with("audio/") || content_type.starts_with("application/octet-stream"))) {
      if (!bytes)
        co_return std::unexpected(LocalAdapterError{
            "LOCAL_BACKEND_ERROR",
            fmt::format("Failed to read TTS audio bytes from {}: {}", shown, body_error_text(bytes.error())), backend});
      nlohmann::json output{
          {"audioBase64", base64_encode(*bytes)}, {"mimeType", content_type}, {"bytes", bytes->size()}};
      co_return LocalAdapterExecutionResult{std::move(output), backend, url, false};
    }
    nlohmann::json answer;
    json::ReadError error;
    if (!bytes)
      co_return std::unexpected(LocalAdapterError{"LOCAL_BACKEND_ERROR",
                                                  fmt::format("Local {} adapter at {} returned invalid JSON: {}",
                                                              kind.label(), shown, body_error_text(bytes.error())),
                                                  backend});
    if (!json::parse_value(*bytes, answer, error))
      co_return std::unexpected(LocalAdapterError{
          "LOCAL_BACKEND_ERROR",
          fmt::format("Local {} adapter at {} returned invalid JSON: {}", kind.label(), shown, error.full()), backend});
    std::string answered_backend = backend;
    if (answer.is_object()) {
      if (auto b = answer.find("backend"); b != answer.end() && b->is_string()) {
        if (auto t = env::non_empty_trimmed(b->get<std::string>())) answered_backend = *t;
      }
    }
    co_return LocalAdapterExecutionResult{normalize_adapter_output(kind, answer), answered_backend, url, false};
  }

  const auto bytes = co_await read_prefix(response, error_detail_read_limit);
  const auto body_text = text::trim(text::lossy_utf8(bytes));
  const std::string detail = body_text.empty() ? std::string() : ": " + first_chars(body_text, 240);
  const bool unavailable = status == 502 || status == 503 || status == 504;
  co_return std::unexpected(LocalAdapterError{
      unavailable ? "ADAPTER_UNAVAILABLE" : "LOCAL_BACKEND_ERROR",
      fmt::format("Local {} adapter at {} returned HTTP {}{}", kind.label(), shown, status, detail), backend});
}

}  // namespace hm
