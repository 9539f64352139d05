#include "core/runtime/native_adapters.hpp"
#include "core/base/digest.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/closed_port.hpp"
#include "support/env_scope.hpp"
#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

namespace hm {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;
using K = LocalAdapterKind;

using ScopedEnv = test::EnvScope;

TEST(NativeAdapterRegistry, EightRowsWithSortedKeys) {
  const auto rows = native_adapter_registry();
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.model_id);
    EXPECT_TRUE(r.lgpl_free);
  }
  EXPECT_THAT(ids, ElementsAre("qwen3.5:4b", "flux-2-klein-4b", "pp-ocrv5-mobile", "sam-2.1-tiny",
                               "depth-anything-v2-small", "chronos-2", "qwen3-asr:0.6b", "qwen3-tts:0.6b"));
  EXPECT_EQ(json::write(to_json(rows[1])),
            R"({"backend":"dedicated-flux2","capabilities":["image.generate","image.edit"],"lgplFree":true,)"
            R"("loadPolicy":"exclusive-gpu","memoryBudgetMb":6200,"modelId":"flux-2-klein-4b"})");
  EXPECT_EQ(to_json(rows[0])["backend"], "mistral-rs");
  EXPECT_EQ(to_json(rows[2])["memoryBudgetMb"], 256);
  EXPECT_EQ(to_json(rows[7])["backend"], "sherpa-onnx");
  EXPECT_EQ(to_text(NativeBackendKind::Ollama), "ollama");
}

TEST(LocalAdapterKindTest, CapabilitySelectsTheKindAndItsFixedValues) {
  struct Case {
    std::string capability;
    std::optional<K::Value> kind;
    std::string label, backend, path;
    int timeout_s;
  };
  const std::vector<Case> cases = {
      {"audio.transcribe", K::Asr, "ASR", "sherpa-onnx-asr", "/v1/audio/transcriptions", 120},
      {"audio.diarize", K::Asr, "ASR", "sherpa-onnx-asr", "/v1/audio/transcriptions", 120},
      {"vision.ocr", K::Ocr, "OCR", "ort-pp-ocrv5", "/v1/ocr", 60},
      {"document.ocr", K::Ocr, "OCR", "ort-pp-ocrv5", "/v1/ocr", 60},
      {"document.parse", K::Ocr, "OCR", "ort-pp-ocrv5", "/v1/ocr", 60},
      {"image.generate", K::ImageGeneration, "image generation", "flux2-local-http", "/v1/images/generations", 180},
      {"image.edit", K::ImageGeneration, "image generation", "flux2-local-http", "/v1/images/edits", 180},
      {"audio.tts", K::Tts, "TTS", "sherpa-onnx-tts", "/v1/audio/speech", 60},
      {"audio.synthesize", K::Tts, "TTS", "sherpa-onnx-tts", "/v1/audio/speech", 60},
      {"vision.segment", std::nullopt, "", "", "", 0},
      {"Image.edit", std::nullopt, "", "", "", 0},
      {"text.generate", std::nullopt, "", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto kind = K::from_capability(c.capability);
    ASSERT_EQ(kind.has_value(), c.kind.has_value()) << c.capability;
    if (!kind) continue;
    EXPECT_EQ(kind->value, *c.kind);
    EXPECT_EQ(kind->label(), c.label);
    EXPECT_EQ(kind->backend_name(), c.backend);
    EXPECT_EQ(kind->path(c.capability), c.path);
    EXPECT_EQ(kind->timeout(), std::chrono::seconds(c.timeout_s));
  }
}

TEST(LocalAdapterEndpointsTest, BaseUrlResolution) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings_at_read;  // when from_env runs
    std::map<std::string, std::string> settings_at_call;  // when the URL is resolved
    std::optional<std::string> override_url;
    std::string expected;
  };
  const std::string var = "HOLLOWMERE_LOCAL_OCR_URL";
  const std::vector<Case> cases = {
      {"default", {}, {}, std::nullopt, "http://127.0.0.1:18102"},
      {"blank setting", {{var, "   "}}, {{var, " "}}, std::nullopt, "http://127.0.0.1:18102"},
      {"setting trimmed, slashes removed",
       {{var, " http://127.0.0.1:9000/// "}},
       {},
       std::nullopt,
       "http://127.0.0.1:9000"},
      {"override wins",
       {{var, "http://127.0.0.1:9000"}},
       {{var, "http://127.0.0.1:9001"}},
       "  http://127.0.0.1:7000/ ",
       "http://127.0.0.1:7000"},
      {"blank override passes on", {{var, "http://127.0.0.1:9000/"}}, {}, "  ", "http://127.0.0.1:9000"},
      {"setting read again at call time", {}, {{var, "http://127.0.0.1:9002/"}}, std::nullopt, "http://127.0.0.1:9002"},
      {"stored value wins over the later setting",
       {{var, "http://127.0.0.1:9000"}},
       {{var, "http://127.0.0.1:9002"}},
       std::nullopt,
       "http://127.0.0.1:9000"},
      {"only slashes leave the empty base", {{var, "///"}}, {{var, " /// "}}, std::nullopt, ""},
      {"a stored empty value counts as blank", {{var, "///"}}, {}, std::nullopt, "http://127.0.0.1:18102"},
      {"another kind's setting is not used",
       {{"HOLLOWMERE_LOCAL_ASR_URL", "http://127.0.0.1:1"}},
       {},
       std::nullopt,
       "http://127.0.0.1:18102"},
  };
  for (const auto& c : cases) {
    LocalAdapterEndpoints endpoints;
    {
      ScopedEnv env(c.settings_at_read);
      endpoints = LocalAdapterEndpoints::from_env();
    }
    ScopedEnv env(c.settings_at_call);
    EXPECT_EQ(endpoints.resolve_base_url(K{K::Ocr}, c.override_url), c.expected) << c.name;
  }
  ScopedEnv env({{"HOLLOWMERE_LOCAL_ASR_URL", "a/"},
                 {"HOLLOWMERE_LOCAL_OCR_URL", "b"},
                 {"HOLLOWMERE_LOCAL_IMAGE_URL", " c "},
                 {"HOLLOWMERE_LOCAL_TTS_URL", ""}});
  const auto e = LocalAdapterEndpoints::from_env();
  EXPECT_EQ(e.asr, "a");
  EXPECT_EQ(e.ocr, "b");
  EXPECT_EQ(e.image, "c");
  EXPECT_EQ(e.tts, std::nullopt);
  EXPECT_EQ(LocalAdapterEndpoints{}.resolve_base_url(K{K::Tts}, std::nullopt), "http://127.0.0.1:18104");
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(AdapterRequestBody, BuiltFromTheInput) {
  struct Case {
    K::Value kind;
    std::string capability;
    Json input;
    Json expected;
  };
  const std::vector<Case> cases = {
      {K::Asr,
       "audio.transcribe",
       {{"audioUrl", "u"}, {"audioPath", "p"}, {"lang", "zh"}},
       {{"audio", "u"},
        {"audioUrl", "u"},
        {"audioPath", "p"},
        {"lang", "zh"},
        {"model", "m"},
        {"capability", "audio.transcribe"}}},
      {K::Asr,
       "audio.transcribe",
       {{"audioBase64", nullptr}, {"audioUrl", "u"}},
       {{"audio", nullptr},
        {"audioBase64", nullptr},
        {"audioUrl", "u"},
        {"model", "m"},
        {"capability", "audio.transcribe"}}},
      {K::Asr,
       "audio.diarize",
       {{"audio", "keep"}, {"audioBase64", "x"}},
       {{"audio", "keep"}, {"audioBase64", "x"}, {"model", "m"}, {"capability", "audio.diarize"}}},
      {K::Ocr,
       "document.parse",
       {{"document", {{"pages", 2}}}, {"adapterEndpoint", "http://127.0.0.1:1"}},
       {{"image", {{"pages", 2}}}, {"document", {{"pages", 2}}}, {"model", "m"}, {"capability", "document.parse"}}},
      {K::Ocr,
       "vision.ocr",
       {{"imageBase64", "b"}, {"imageUrl", "u"}},
       {{"image", "b"}, {"imageBase64", "b"}, {"imageUrl", "u"}, {"model", "m"}, {"capability", "vision.ocr"}}},
      {K::ImageGeneration,
       "image.generate",
       {{"text", "a cat"}, {"model", "other"}, {"capability", "other"}},
       {{"prompt", "a cat"}, {"text", "a cat"}, {"model", "m"}, {"capability", "image.generate"}}},
      {K::Tts,
       "audio.tts",
       {{"prompt", "p"}, {"input", 5}},
       {{"text", 5}, {"prompt", "p"}, {"input", 5}, {"model", "m"}, {"capability", "audio.tts"}}},
      {K::Tts, "audio.tts", {{"voice", "a"}}, {{"voice", "a"}, {"model", "m"}, {"capability", "audio.tts"}}},
      // Not an object: only the two fixed members.
      {K::Tts, "audio.tts", "hello", {{"model", "m"}, {"capability", "audio.tts"}}},
      {K::Ocr, "vision.ocr", nullptr, {{"model", "m"}, {"capability", "vision.ocr"}}},
      {K::Asr, "audio.transcribe", Json::array({1, 2}), {{"model", "m"}, {"capability", "audio.transcribe"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_adapter_request_body(K{c.kind}, c.capability, "m", c.input), c.expected) << c.input.dump();
}

TEST(AdapterOutput, NormalisedPerKind) {
  struct Case {
    K::Value kind;
    Json answer;
    Json expected;
  };
  const std::vector<Case> cases = {
      // Image generation.
      {K::ImageGeneration,
       {{"images", nullptr}, {"data", Json::array({{{"url", "u"}}})}},
       {{"images", nullptr}, {"data", Json::array({{{"url", "u"}}})}}},
      {K::ImageGeneration,
       {{"data", Json::array({{{"b64_json", "AAA"}}, {{"url", "http://x/y.png"}}, Json::object()})}},
       {{"data", Json::array({{{"b64_json", "AAA"}}, {{"url", "http://x/y.png"}}, Json::object()})},
        {"images", Json::array({"AAA", "http://x/y.png"})}}},
      {K::ImageGeneration,
       {{"data", Json::array({{{"imageUrl", 1}, {"url", 2}}, "text", {{"imageBase64", nullptr}}})}},
       {{"data", Json::array({{{"imageUrl", 1}, {"url", 2}}, "text", {{"imageBase64", nullptr}}})},
        {"images", Json::array({2, nullptr})}}},
      {K::ImageGeneration,
       {{"data", "no list"}, {"imageBase64", "B"}, {"imageUrl", "U"}},
       {{"data", "no list"}, {"imageBase64", "B"}, {"imageUrl", "U"}, {"images", Json::array({"B"})}}},
      {K::ImageGeneration, {{"imageUrl", "U"}}, {{"imageUrl", "U"}, {"images", Json::array({"U"})}}},
      {K::ImageGeneration, {{"other", 1}}, {{"other", 1}}},
      // Speech synthesis.
      {K::Tts, {{"audio", "QUJD"}}, {{"audio", "QUJD"}, {"audioBase64", "QUJD"}}},
      {K::Tts, {{"audio", 5}}, {{"audio", 5}}},
      {K::Tts, {{"audioBase64", nullptr}, {"audio", "x"}}, {{"audioBase64", nullptr}, {"audio", "x"}}},
      // OCR.
      {K::Ocr,
       {{"blocks", Json::array({{{"text", "first line"}}, {{"score", 1}}, {{"text", "second line"}}})}},
       {{"blocks", Json::array({{{"text", "first line"}}, {{"score", 1}}, {{"text", "second line"}}})},
        {"text", "first line\nsecond line"}}},
      {K::Ocr, {{"blocks", "x"}}, {{"blocks", "x"}, {"text", ""}}},
      {K::Ocr,
       {{"text", nullptr}, {"blocks", Json::array({{{"text", "a"}}})}},
       {{"text", nullptr}, {"blocks", Json::array({{{"text", "a"}}})}}},
      {K::Ocr, Json::object(), {{"text", ""}}},
      // Speech recognition.
      {K::Asr, Json::array({1, 2}), {{"raw", Json::array({1, 2})}, {"text", ""}}},
      {K::Asr, {{"transcript", "你好"}}, {{"transcript", "你好"}, {"text", "你好"}}},
      {K::Asr, {{"transcript", 3}}, {{"transcript", 3}, {"text", ""}}},
      {K::Asr, {{"text", 1}, {"transcript", "t"}}, {{"text", 1}, {"transcript", "t"}}},
      {K::Asr, "plain", {{"raw", "plain"}, {"text", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_adapter_output(K{c.kind}, c.answer), c.expected) << c.answer.dump();
}

// ---------------------------------------------------------------------------------
// Calls against a fake sidecar on loopback

using Outcome = std::expected<LocalAdapterExecutionResult, LocalAdapterError>;

struct Call {
  K::Value kind = K::Ocr;
  std::string capability = "vision.ocr";
  Json input = Json::object();
  std::optional<std::string> trace_id;
  std::optional<std::string> override_url;
  LocalAdapterEndpoints endpoints;
};

Outcome run(const Call& c) {
  boost::asio::io_context io;
  http::HttpClient client(io.get_executor(), http::ClientConfig{});
  auto future = boost::asio::co_spawn(io,
                                      execute_local_http_adapter(client, K{c.kind}, c.capability, "model-x", c.input,
                                                                 c.trace_id, c.override_url, c.endpoints),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

class AdapterCall : public ::testing::Test {
 protected:
  Call ocr_call(Json input = Json::object()) {
    Call c;
    c.input = std::move(input);
    c.override_url = server_.url();
    return c;
  }
  test::FakeHttpServer server_;
};

TEST_F(AdapterCall, StatusAndBodyGiveCodeAndMessage) {
  const std::string long_body = std::string(100, 'a') + std::string(200, 'b');
  std::string wide_body;
  for (int i = 0; i < 300; ++i) wide_body += "语";
  std::string wide_240;
  for (int i = 0; i < 240; ++i) wide_240 += "语";
  struct Case {
    unsigned status;
    std::string body;
    std::string code;
    std::string message_tail;  // after "Local OCR adapter at {url} returned "
  };
  const std::vector<Case> cases = {
      {503, "", "ADAPTER_UNAVAILABLE", "HTTP 503"},
      {502, " bad gateway \n", "ADAPTER_UNAVAILABLE", "HTTP 502: bad gateway"},
      {504, "slow", "ADAPTER_UNAVAILABLE", "HTTP 504: slow"},
      {500, long_body, "LOCAL_BACKEND_ERROR", "HTTP 500: " + long_body.substr(0, 240)},
      {404, "\n\t ", "LOCAL_BACKEND_ERROR", "HTTP 404"},
      {400, wide_body, "LOCAL_BACKEND_ERROR", "HTTP 400: " + wide_240},
      {422, "bad \xff byte", "LOCAL_BACKEND_ERROR", "HTTP 422: bad \xef\xbf\xbd byte"},
      {302, "moved", "LOCAL_BACKEND_ERROR", "HTTP 302: moved"},
  };
  for (const auto& c : cases) {
    server_.on("/v1/ocr", {.status = c.status, .body = c.body});
    const auto out = run(ocr_call());
    ASSERT_FALSE(out.has_value()) << c.status;
    EXPECT_EQ(out.error().code, c.code) << c.status;
    EXPECT_EQ(out.error().message, "Local OCR adapter at " + server_.url("/v1/ocr") + " returned " + c.message_tail);
    EXPECT_EQ(out.error().backend, "ort-pp-ocrv5");
  }
}

TEST_F(AdapterCall, SuccessNormalisesTheAnswerAndNamesTheBackend) {
  struct Case {
    std::string body;
    std::string backend;
    Json output;
  };
  const std::vector<Case> cases = {
      {R"({"blocks":[{"text":"first"},{"score":1},{"text":"second"}]})",
       "ort-pp-ocrv5",
       {{"blocks", Json::array({{{"text", "first"}}, {{"score", 1}}, {{"text", "second"}}})},
        {"text", "first\nsecond"}}},
      {R"({"text":"t","backend":"  paddle-gpu  "})", "paddle-gpu", {{"text", "t"}, {"backend", "  paddle-gpu  "}}},
      {R"({"text":"t","backend":"   "})", "ort-pp-ocrv5", {{"text", "t"}, {"backend", "   "}}},
      {R"({"text":"t","backend":7})", "ort-pp-ocrv5", {{"text", "t"}, {"backend", 7}}},
      {R"(["a"])", "ort-pp-ocrv5", {{"raw", Json::array({"a"})}, {"text", ""}}},
  };
  for (const auto& c : cases) {
    server_.on("/v1/ocr", {.headers = {{"Content-Type", "application/json"}}, .body = c.body});
    const auto out = run(ocr_call());
    ASSERT_TRUE(out.has_value()) << c.body << ": " << out.error().message;
    EXPECT_EQ(out->backend, c.backend);
    EXPECT_EQ(out->output, c.output);
    EXPECT_EQ(out->endpoint, server_.url("/v1/ocr"));
    EXPECT_FALSE(out->simulated);
  }
}

TEST_F(AdapterCall, RequestCarriesTheBodyPathAndTraceHeader) {
  server_.handle([](const test::FakeRequest&) { return test::FakeResponse{.body = "{}"}; });
  struct Case {
    K::Value kind;
    std::string capability;
    std::optional<std::string> trace;
    std::string path;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {K::ImageGeneration, "image.edit", "  trace-1  ", "/v1/images/edits", "trace-1"},
      {K::ImageGeneration, "image.generate", "   ", "/v1/images/generations", std::nullopt},
      {K::Asr, "audio.transcribe", std::nullopt, "/v1/audio/transcriptions", std::nullopt},
      {K::Tts, "audio.synthesize", "t\tab", "/v1/audio/speech", "t\tab"},
      {K::Ocr, "document.parse", "链路-7", "/v1/ocr", "链路-7"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    Call call;
    call.kind = c.kind;
    call.capability = c.capability;
    call.trace_id = c.trace;
    call.override_url = server_.url() + "/";
    call.input = {{"text", "a cat"}, {"adapterEndpoint", "http://127.0.0.1:1"}};
    ASSERT_TRUE(run(call).has_value()) << c.capability;
    ASSERT_EQ(server_.request_count(), 1u);
    const auto req = server_.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.path);
    ASSERT_NE(req.header("content-type"), nullptr);
    EXPECT_EQ(*req.header("content-type"), "application/json");
    const auto* trace = req.header("x-trace-id");
    EXPECT_EQ(trace ? std::optional<std::string>(*trace) : std::nullopt, c.header) << c.capability;
    const auto body = Json::parse(req.body);
    EXPECT_EQ(body["model"], "model-x");
    EXPECT_EQ(body["capability"], c.capability);
    EXPECT_FALSE(body.contains("adapterEndpoint"));
  }
  // Sent with its keys sorted.
  server_.clear_requests();
  Call call;
  call.kind = K::ImageGeneration;
  call.capability = "image.generate";
  call.override_url = server_.url();
  call.input = {{"text", "a cat"}, {"size", "512"}};
  ASSERT_TRUE(run(call).has_value());
  EXPECT_EQ(server_.requests().at(0).body,
            R"({"capability":"image.generate","model":"model-x","prompt":"a cat","size":"512","text":"a cat"})");
}

TEST_F(AdapterCall, TraceIdThatCannotBeAHeaderIsRefusedBeforeSending) {
  server_.on("/v1/ocr", {.body = "{}"});
  for (const std::string& trace :
       std::vector<std::string>{"a\r\nx-injected: 1", "a\nb", std::string("a\0b", 3), "del\x7f"}) {
    Call call = ocr_call();
    call.trace_id = trace;
    const auto out = run(call);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "ADAPTER_UNAVAILABLE");
    EXPECT_EQ(out.error().message,
              "Local OCR adapter unreachable at " + server_.url("/v1/ocr") + ": invalid x-trace-id header value");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AdapterCall, TtsAudioAnswersBecomeBase64) {
  struct Case {
    std::string content_type;
    std::string body;
    Json output;
  };
  const std::vector<Case> cases = {
      {"Audio/MPEG", "ID3", {{"audioBase64", "SUQz"}, {"mimeType", "audio/mpeg"}, {"bytes", 3}}},
      {"application/octet-stream; x=1",
       std::string("\x00\x01", 2),
       {{"audioBase64", "AAE="}, {"mimeType", "application/octet-stream; x=1"}, {"bytes", 2}}},
      {"audio/wav", "", {{"audioBase64", ""}, {"mimeType", "audio/wav"}, {"bytes", 0}}},
      {"application/json", R"({"audio":"SUQz"})", {{"audio", "SUQz"}, {"audioBase64", "SUQz"}}},
  };
  for (const auto& c : cases) {
    server_.on("/v1/audio/speech", {.headers = {{"Content-Type", c.content_type}}, .body = c.body});
    Call call;
    call.kind = K::Tts;
    call.capability = "audio.tts";
    call.override_url = server_.url();
    const auto out = run(call);
    ASSERT_TRUE(out.has_value()) << c.content_type << ": " << out.error().message;
    EXPECT_EQ(out->output, c.output) << c.content_type;
    EXPECT_EQ(out->backend, "sherpa-onnx-tts");
  }
  // Audio is not read as JSON for the other kinds.
  server_.on("/v1/ocr", {.headers = {{"Content-Type", "audio/mpeg"}}, .body = "ID3"});
  const auto out = run(ocr_call());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "LOCAL_BACKEND_ERROR");
  EXPECT_THAT(out.error().message,
              ::testing::StartsWith("Local OCR adapter at " + server_.url("/v1/ocr") + " returned invalid JSON: "));
}

TEST_F(AdapterCall, BrokenBodiesAreBackendErrors) {
  server_.on("/v1/audio/speech", {.headers = {{"Content-Type", "audio/mpeg"}}, .body = "abc", .declared_length = 10});
  Call tts;
  tts.kind = K::Tts;
  tts.capability = "audio.tts";
  tts.override_url = server_.url();
  auto out = run(tts);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "LOCAL_BACKEND_ERROR");
  EXPECT_THAT(out.error().message,
              ::testing::StartsWith("Failed to read TTS audio bytes from " + server_.url("/v1/audio/speech") + ": "));
  EXPECT_EQ(out.error().backend, "sherpa-onnx-tts");

  server_.on("/v1/ocr", {.body = "{\"text\":"});
  out = run(ocr_call());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "LOCAL_BACKEND_ERROR");
  EXPECT_THAT(out.error().message,
              ::testing::StartsWith("Local OCR adapter at " + server_.url("/v1/ocr") + " returned invalid JSON: "));
}

TEST_F(AdapterCall, RepliesAreReadWithinTheirBound) {
  const std::string url = server_.url("/v1/ocr");
  const std::string too_large = "error decoding response body: body larger than 67108864 bytes";
  struct Case {
    std::string name;
    test::FakeResponse reply;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {"a JSON reply past the bound, announced",
       {.body = "{}", .declared_length = reply_body_limit + 1},
       "Local OCR adapter at " + url + " returned invalid JSON: " + too_large},
      {"a reply past the bound, chunked",
       {.chunked = true, .generated_length = reply_body_limit + 1},
       "Local OCR adapter at " + url + " returned invalid JSON: " + too_large},
      {"a reply that breaks off",
       {.body = R"({"text":"cut"})", .cut_after = 5},
       "Local OCR adapter at " + url +
           " returned invalid JSON: error decoding response body: connection closed before the end of the body"},
      // Of an error answer only its start is read, whatever its length.
      {"a long error answer",
       {.status = 500, .chunked = true, .generated_length = 8 << 20},
       "Local OCR adapter at " + url + " returned HTTP 500: " + test::generated_body(240)},
      {"an error answer that breaks off",
       {.status = 500, .body = "partial", .declared_length = 100},
       "Local OCR adapter at " + url + " returned HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/v1/ocr", c.reply);
    const auto out = run(ocr_call());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "LOCAL_BACKEND_ERROR");
    EXPECT_EQ(out.error().message, c.message);
  }
  server_.on("/v1/audio/speech",
             {.headers = {{"Content-Type", "audio/wav"}}, .body = "RIFF", .declared_length = reply_body_limit + 1});
  Call tts;
  tts.kind = K::Tts;
  tts.capability = "audio.tts";
  tts.override_url = server_.url();
  const auto out = run(tts);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "Failed to read TTS audio bytes from " + server_.url("/v1/audio/speech") + ": " + too_large);
}

TEST(LoopbackHosts, OnlyThisMachineCounts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:18102", std::nullopt},
      {"http://127.255.255.254/x", std::nullopt},
      {"https://[::1]:8443", std::nullopt},
      {"http://localhost:1", std::nullopt},
      {"http://LocalHost", std::nullopt},
      {"http://user:pw@127.0.0.1:1", std::nullopt},  // the client refuses the user-info itself
      {"not a url", std::nullopt},                   // nothing the client calls
      {"", std::nullopt},
      {"http://128.0.0.1", "128.0.0.1"},
      {"http://126.255.255.255:1", "126.255.255.255"},
      {"http://0.0.0.0:1", "0.0.0.0"},
      {"http://[::2]:1", "[::2]"},
      {"http://[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {"http://localhost.:1", "localhost."},
      // Judged as the client reads the URL, which takes the address as the host and the
      // rest as the path: it calls 127.0.0.1.
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://local%68ost:1", std::nullopt},
      {"https://user:pw-secret@sidecar.example.com/v1?key=k", "sidecar.example.com"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(non_loopback_host(url), host) << url;
}

TEST_F(AdapterCall, ARequestNamesOnlyALoopbackAdapterButTheSettingsAreKept) {
  server_.on("/v1/ocr", {.body = R"({"text":"ok"})"});
  // On Linux 0.0.0.0 reaches the listeners on 127.0.0.1: a host that is no loopback name
  // and still answers here.
  const std::string elsewhere = "http://0.0.0.0:" + std::to_string(server_.port());
  Call named = ocr_call();
  named.override_url = " " + elsewhere + "/ ";
  auto out = run(named);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "ADAPTER_UNAVAILABLE");
  EXPECT_EQ(out.error().message,
            "Local OCR adapter endpoint refused: host 0.0.0.0 is not on this machine; a request may name only a "
            "loopback adapter (127.0.0.0/8, [::1] or localhost)");
  EXPECT_EQ(out.error().backend, "ort-pp-ocrv5");
  EXPECT_EQ(server_.request_count(), 0u);

  Call configured;
  configured.endpoints.ocr = elsewhere;
  out = run(configured);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  {
    ScopedEnv env({{"HOLLOWMERE_LOCAL_OCR_URL", elsewhere}});
    out = run(Call{});
    ASSERT_TRUE(out.has_value()) << out.error().message;
  }
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(refuse_requested_endpoint(K{K::Ocr}, std::nullopt).has_value());
  EXPECT_FALSE(refuse_requested_endpoint(K{K::Ocr}, "  ").has_value());
}

TEST(AdapterCallUnreachable, NoAnswerIsAdapterUnavailable) {
  const test::ClosedPort closed;
  const std::string base = closed.url();
  struct Case {
    K::Value kind;
    std::string capability;
    std::optional<std::string> override_url;
    std::string url;
    std::string label;
    std::string backend;
  };
  const std::vector<Case> cases = {
      {K::Asr, "audio.transcribe", base, base + "/v1/audio/transcriptions", "ASR", "sherpa-onnx-asr"},
      {K::ImageGeneration, "image.generate", base, base + "/v1/images/generations", "image generation",
       "flux2-local-http"},
      {K::Ocr, "vision.ocr", "///", "/v1/ocr", "OCR", "ort-pp-ocrv5"},  // the empty base URL
  };
  for (const auto& c : cases) {
    Call call;
    call.kind = c.kind;
    call.capability = c.capability;
    call.override_url = c.override_url;
    const auto out = run(call);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "ADAPTER_UNAVAILABLE");
    EXPECT_THAT(out.error().message,
                ::testing::StartsWith("Local " + c.label + " adapter unreachable at " + c.url + ": "));
    EXPECT_GT(out.error().message.size(), ("Local " + c.label + " adapter unreachable at " + c.url + ": ").size());
    EXPECT_EQ(out.error().backend, c.backend);
  }
}

TEST_F(AdapterCall, SettingDecidesTheUrlWhenNoOverride) {
  server_.on("/v1/ocr", {.body = R"({"text":"ok"})"});
  ScopedEnv env({{"HOLLOWMERE_LOCAL_OCR_URL", " " + server_.url() + "/ "}});
  Call call;
  call.endpoints = LocalAdapterEndpoints::from_env();
  auto out = run(call);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->endpoint, server_.url("/v1/ocr"));
  // The setting is read again when nothing was stored.
  out = run(Call{});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace hm
