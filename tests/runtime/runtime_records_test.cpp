/*
 * Pins the JSON form of the capability records: how an invoke body becomes fields, the exact text
 * of a rejection, and the keys of provenance and answers. Bodies go through read_payload, which
 * wraps them in an in-memory request and hands it to the JSON body reader with the payload's
 * record description, so no server is needed. Answers are built by calling the builder functions
 * directly, and a provenance object made by one builder is passed into the next. Values that
 * depend on the clock are checked against bounds.
 */
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/http/route_types.hpp"
#include "core/runtime/capability_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Returns nothing when the body is accepted and out has been filled, or the rejection response
// when it is refused. The JSON content type is always set, so a refusal here comes from the body
// itself.
std::optional<http::Response> read_payload(const std::string& body, CapabilityInvokePayload& out) {
  http::Request request;
  request.method = "POST";
  request.path = "/v1/capabilities/invoke";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  return http::read_json_body(request, capability_invoke_payload_record(), out);
}

// executionMode, securityMode and security_mode all fill execution_mode, which is "local-only"
// when none is given. Strings are kept as sent: " Text " keeps its spaces, and an empty
// executionMode stays empty and doesn't fall back to the default. For the optional strings and
// input, null reads the same as an absent key.
TEST(CapabilityInvokePayload, BodiesReadIntoFields) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string body;
    std::string capability;
    std::string mode;
    bool cloud_authorized;
    Opt preferred, endpoint, key, model, adapter, trace;
    nlohmann::json input;
  };
  const auto none = std::nullopt;
  // Each row gives the body, then capability, mode and cloud flag, then preferred model, endpoint,
  // key, model, adapter and trace, and last the input. A nullptr input means JSON null.
  const std::vector<Case> cases = {
      {R"({"capability":"text.generate"})", "text.generate", "local-only", false, none, none, none, none, none, none,
       nullptr},
      {R"({"capability":"x","securityMode":"cloud-only"})", "x", "cloud-only", false, none, none, none, none, none,
       none, nullptr},
      {R"({"capability":"x","security_mode":"hybrid-ai"})", "x", "hybrid-ai", false, none, none, none, none, none, none,
       nullptr},
      {R"({"capability":" Text ","executionMode":"","cloudAuthorized":true})", " Text ", "", true, none, none, none,
       none, none, none, nullptr},
      {R"({"capability":"x","preferredModelId":" m ","cloudEndpoint":"   ","cloudApiKey":"k","cloudModel":"gpt",)"
       R"("adapter_endpoint":"http://127.0.0.1:1","traceId":"t-1","input":{"prompt":"hi"}})",
       "x",
       "local-only",
       false,
       " m ",
       "   ",
       "k",
       "gpt",
       "http://127.0.0.1:1",
       "t-1",
       {{"prompt", "hi"}}},
      {R"({"capability":"x","cloudApiKey":null,"preferredModelId":null,"adapterEndpoint":null,"input":null})", "x",
       "local-only", false, none, none, none, none, none, none, nullptr},
      {R"({"capability":"x","input":"text"})", "x", "local-only", false, none, none, none, none, none, none, "text"},
      {R"({"capability":"x","input":-5})", "x", "local-only", false, none, none, none, none, none, none, -5},
      {R"({"capability":"x","input":[1,"a",null]})", "x", "local-only", false, none, none, none, none, none, none,
       nlohmann::json::array({1, "a", nullptr})},
      {R"({"unknown":{"deep":[1,{"x":null}]},"capability":"x","other":[true]})", "x", "local-only", false, none, none,
       none, none, none, none, nullptr},
      // The positional form: fields in declared order.
      {R"(["x","private-ai",true,null,"http://127.0.0.1:9",null,null,null,"t",{"a":1}])",
       "x",
       "private-ai",
       true,
       none,
       "http://127.0.0.1:9",
       none,
       none,
       none,
       "t",
       {{"a", 1}}},
      // `input` has a default: the positional form may end before it.
      {R"(["x","cloud-only",false,"m",null,null,null,null,null])", "x", "cloud-only", false, "m", none, none, none,
       none, none, nullptr},
      {R"(["x","local-only",false,null,null,null,null,null,null,null])", "x", "local-only", false, none, none, none,
       none, none, none, nullptr},
  };
  for (const auto& c : cases) {
    // A new payload for each case, so a value left by an earlier body can't pass for a default.
    CapabilityInvokePayload p;
    auto rejected = read_payload(c.body, p);
    // The streamed text is evaluated only when the assertion fails, so rejected->body is never
    // read from an empty optional.
    ASSERT_FALSE(rejected.has_value()) << c.body << " -> " << rejected->body;
    SCOPED_TRACE(c.body);
    EXPECT_EQ(p.capability, c.capability);
    EXPECT_EQ(p.execution_mode, c.mode);
    EXPECT_EQ(p.cloud_authorized, c.cloud_authorized);
    EXPECT_EQ(p.preferred_model_id, c.preferred);
    EXPECT_EQ(p.cloud_endpoint, c.endpoint);
    EXPECT_EQ(p.cloud_api_key, c.key);
    EXPECT_EQ(p.cloud_model, c.model);
    EXPECT_EQ(p.adapter_endpoint, c.adapter);
    EXPECT_EQ(p.trace_id, c.trace);
    EXPECT_EQ(p.input, c.input);
  }
}

TEST(CapabilityInvokePayload, BadBodiesGetTheExactRejection) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // The column is where reading stopped. For a duplicate it is the closing quote of the second
  // key: in the first body that key ends at character 52. For a missing field it is the closing
  // brace, character 30 of the fourth body. A duplicate is reported under the declared name
  // whichever spelling was sent, and a wrong type inside a field is prefixed with the field's
  // name. In the positional form the length is the index of the first absent element without a
  // default: ["x"] gives 3, as the mode and the cloud flag may be left out but the preferred model
  // may not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"capability":"x","executionMode":"a","securityMode":"b"})",
       "duplicate field `executionMode` at line 1 column 52"},
      {R"({"capability":"x","security_mode":"a","securityMode":"b"})",
       "duplicate field `executionMode` at line 1 column 52"},
      {R"({"capability":"x","adapterEndpoint":"a","adapter_endpoint":"b"})",
       "duplicate field `adapterEndpoint` at line 1 column 58"},
      {R"({"executionMode":"local-only"})", "missing field `capability` at line 1 column 30"},
      {R"({"capability":"x","cloudAuthorized":null})",
       "cloudAuthorized: invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"capability":null})", "capability: invalid type: null, expected a string at line 1 column 18"},
      {R"({"capability":"x","executionMode":null})",
       "executionMode: invalid type: null, expected a string at line 1 column 38"},
      {R"({"capability":"x","traceId":7})",
       "traceId: invalid type: integer `7`, expected a string at line 1 column 29"},
      {R"("text.generate")",
       "invalid type: string \"text.generate\", expected struct CapabilityInvokePayload at line 1 column 15"},
      {"null", "invalid type: null, expected struct CapabilityInvokePayload at line 1 column 4"},
      {R"(["x"])", "invalid length 3, expected struct CapabilityInvokePayload with 10 elements at line 1 column 5"},
      {R"(["x","local-only",false,null,null,null,null,null])",
       "invalid length 8, expected struct CapabilityInvokePayload with 10 elements at line 1 column 49"},
  };
  for (const auto& [body, message] : cases) {
    CapabilityInvokePayload p;
    auto rejected = read_payload(body, p);
    ASSERT_TRUE(rejected.has_value()) << body;
    // Even a body that is null or a bare string gets 422, because it is valid JSON of the wrong
    // shape.
    EXPECT_EQ(rejected->status, 422u) << body;
    EXPECT_EQ(rejected->body, prefix + message) << body;
  }
}

TEST(NonEmptyTrimmed, BlankCountsAsNotGiven) {
  // The ideographic space takes three bytes in UTF-8, so trimming has to know Unicode white space;
  // a test for ASCII blanks would keep it.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\u3000", std::nullopt},  // ideographic space
      {"  https://x.example  ", "https://x.example"},
      {"k", "k"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(non_empty_trimmed(in), out) << in.value_or("<none>");
  EXPECT_EQ(default_execution_mode(), "local-only");
  EXPECT_EQ(default_security_mode(), "local-only");
}

// nlohmann::json keeps object members sorted by key, so the lists compared with this result are
// alphabetical. They prove which keys are present, not the order in which a builder added them.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(Provenance, KeysValuesAndTimestamp) {
  // The two readings enclose the call, so the timestamp can be checked without a fixed clock, even
  // when the second changes in between.
  const auto before = unix_seconds_now();
  const auto p = build_provenance("hybrid-ai", "cloud", true, true, "gpt", "cloud", "cloud-openai-compat");
  const auto after = unix_seconds_now();
  EXPECT_THAT(keys_of(p), ElementsAre("actualTarget", "backend", "cloudAuthorized", "executionMode",
                                      "fallbackTriggered", "modelId", "modelVersion", "simulated", "timestamp"));
  EXPECT_EQ(p["executionMode"], "hybrid-ai");
  EXPECT_EQ(p["actualTarget"], "cloud");
  EXPECT_EQ(p["fallbackTriggered"], true);
  EXPECT_EQ(p["cloudAuthorized"], true);
  EXPECT_EQ(p["modelId"], "gpt");
  EXPECT_EQ(p["modelVersion"], "cloud");
  EXPECT_EQ(p["backend"], "cloud-openai-compat");
  // The shorter builder takes no such argument and reports false; the one with an endpoint takes
  // the value as its last argument.
  EXPECT_EQ(p["simulated"], false);
  ASSERT_TRUE(p["timestamp"].is_string());
  const auto ts = p["timestamp"].get<std::string>();
  EXPECT_THAT(ts, MatchesRegex("[0-9]+"));
  EXPECT_GE(std::stoull(ts), before);
  EXPECT_LE(std::stoull(ts), after);

  const auto e = build_provenance_with_endpoint("local-only", "local", false, false, "pp-ocrv5-mobile", "v5-mobile",
                                                "ort-pp-ocrv5", "http://127.0.0.1:18102/v1/ocr", true);
  EXPECT_THAT(keys_of(e), ElementsAre("actualTarget", "backend", "cloudAuthorized", "endpoint", "executionMode",
                                      "fallbackTriggered", "modelId", "modelVersion", "simulated", "timestamp"));
  EXPECT_EQ(e["endpoint"], "http://127.0.0.1:18102/v1/ocr");
  EXPECT_EQ(e["simulated"], true);
}

TEST(CapabilityAnswer, KeyOrderOfSuccessAndFailure) {
  const auto prov = build_provenance("local-only", "local", false, false, "m", "v", "ollama");
  // A braced list of pairs that start with a string becomes an object. The empty list is spelled
  // json::array() so that it is written as [] and not null.
  const nlohmann::json memory = {
      {"granted", false}, {"evictedModels", nlohmann::json::array()}, {"allocatedMb", 0}, {"budgetMb", 4500}};
  const auto failure = capability_error_answer("text.generate", "MEMORY_BUDGET_EXCEEDED", "too big", prov, memory, 3);
  EXPECT_THAT(keys_of(failure),
              ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "memory", "ok", "provenance"));
  EXPECT_EQ(failure["ok"], false);
  // True only if the number is stored as unsigned; a signed 3 would fail although it is positive.
  EXPECT_TRUE(failure["latencyMs"].is_number_unsigned());

  // Absent provenance and memory leave their keys out of the answer and don't appear as null.
  const auto invalid = capability_error_answer("x", "INVALID_EXECUTION_MODE", "Unsupported executionMode: X",
                                               std::nullopt, std::nullopt, 0);
  EXPECT_THAT(keys_of(invalid), ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "ok"));

  const auto success = capability_success_answer("text.generate", {{"text", "hi"}}, prov, memory, 12);
  EXPECT_THAT(keys_of(success), ElementsAre("capability", "latencyMs", "memory", "ok", "output", "provenance"));
  EXPECT_EQ(success["ok"], true);
  EXPECT_EQ(success["latencyMs"], 12);
  // The members were given with granted first, yet the written text has them in alphabetical
  // order.
  EXPECT_EQ(json::write(success["memory"]), R"({"allocatedMb":0,"budgetMb":4500,"evictedModels":[],"granted":false})");
}

// Time goes on between reading now and each call, so the first two checks can set only a lower
// bound: 2999 microseconds hold 2 whole milliseconds, and 3 seconds hold 3000.
TEST(Latency, WholeMillisecondsRoundedDown) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(latency_ms_since(now - std::chrono::microseconds(2999)), 2u);
  EXPECT_GE(latency_ms_since(now - std::chrono::seconds(3)), 3000u);
  // The result is unsigned, so a negative difference that wasn't cut off at 0 would turn into a
  // huge latency.
  EXPECT_EQ(latency_ms_since(now + std::chrono::hours(1)), 0u);  // a start in the future counts as none
}

}  // namespace
}  // namespace hm
