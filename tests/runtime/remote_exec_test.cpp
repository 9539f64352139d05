// Execution modes and remote OpenAI-compatible calls through a real gateway: fake
// endpoints on 127.0.0.1 (one named by requests, one configured as the cloud, one as the
// private endpoint) record what reaches them, the Authorization header above all.
#include "core/runtime/capability_exec.hpp"

#include "support/capability_gateway.hpp"
#include "support/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using test::CapabilityGateway;
using test::FakeHttpServer;
using test::FakeResponse;
using test::keys_of;

// The two keys differ so that the Authorization header a fake records shows which origin was used.
// Answers are also searched for both texts, so neither may occur in an expected output or message.
constexpr const char* kConfiguredKey = "sk-configured-0123";
constexpr const char* kRequestKey = "sk-request-4567";
// No local model serves it, so local execution always fails without a network call.
constexpr const char* kNoLocalModel = "text.summarize";

// The reply names a model that no request asks for, so a provenance modelId of "served-model" can
// only have been read from the reply.
const char* kChatReply =
    R"({"choices":[{"message":{"role":"assistant","content":"remote text"}}],"model":"served-model"})";

// Which configuration a gateway runs with.
enum class Configured { everything, cloud_only, nothing };

// GoogleTest builds a new fixture for each TEST_F, so servers, recorded requests and cached
// gateways last for one test and are shared by the rows of its table.
class RemoteExecution : public ::testing::Test {
 protected:
  // All three fakes answer both paths, so a call routed to the wrong endpoint still succeeds and
  // is caught by name in reached(), not hidden behind a 404 or a refused connection.
  void SetUp() override {
    for (auto* server : {&requested_, &configured_, &private_}) {
      server->on("/v1/chat/completions", {.body = kChatReply});
      server->on("/v1/embeddings", {.body = R"({"data":[{"embedding":[0.25,0.5]}]})"});
    }
  }

  // Builds the gateway on first use and returns the same one afterwards, so rows that ask for the
  // same configuration share a gateway. The reference stays valid until the fixture is destroyed.
  CapabilityGateway& gateway(Configured which) {
    // The enumerator's value is the index, so gateways_ needs as many slots as Configured has
    // enumerators.
    auto& slot = gateways_[static_cast<int>(which)];
    if (!slot) {
      auto config = test::test_config();
      config.ollama_host = "http://127.0.0.1:1";  // local attempts that reach Ollama fail at once
      // With nothing, the remote settings stay as test_config() returns them, and the tests below
      // expect no endpoint to be found then.
      if (which != Configured::nothing) {
        config.cloud_base_url = configured_.url();
        // There is one configured key for both remote kinds: the private-ai row that names no
        // endpoint expects this same key at the private fake.
        config.cloud_api_key = kConfiguredKey;
      }
      // cloud_only leaves the private URL out, which lets a test show that private-ai does not
      // borrow the cloud endpoint.
      if (which == Configured::everything) config.private_ai_base_url = private_.url();
      slot = std::make_unique<CapabilityGateway>(16, std::move(config));
    }
    return *slot;
  }

  // Run before each row whose calls are counted, because reached() accepts exactly one request in
  // total. Replies registered with on() stay in place.
  void clear() {
    for (auto* server : {&requested_, &configured_, &private_}) server->clear_requests();
  }

  // The one request that reached any of the three endpoints, and which one got it.
  std::string reached(const test::FakeRequest** request = nullptr) {
    // Stays empty until a server with requests is found, and the result is then "none". That makes
    // "nothing was sent" an ordinary value to compare in a table.
    std::string who;
    for (auto [name, server] : {std::pair{"requested", &requested_}, std::pair{"configured", &configured_},
                                std::pair{"private", &private_}}) {
      if (server->request_count() == 0) continue;
      // These checks are not fatal: if two endpoints were called, the test is marked failed, the
      // loop goes on and the later name is returned.
      EXPECT_TRUE(who.empty()) << "more than one endpoint called";
      EXPECT_EQ(server->request_count(), 1u);
      who = name;
      // When nothing was reached the caller's pointer is left untouched, so callers start it at
      // nullptr and test it before use.
      if (request) {
        // The request is copied into the fixture, so the pointer handed out does not depend on the
        // server's own list. It refers to this request until the next call that passes a pointer.
        last_ = server->requests().at(0);
        *request = &last_;
      }
    }
    return who.empty() ? "none" : who;
  }

  // Members are destroyed in reverse order, so the servers, declared first, outlive the gateways
  // that hold their URLs.
  FakeHttpServer requested_, configured_, private_;
  std::unique_ptr<CapabilityGateway> gateways_[3];
  test::FakeRequest last_;
};

// Each row fixes the mode, the consent and the origin of endpoint and key, then checks the
// outcome, the endpoint called, the header it received and the provenance. The capability has no
// local model, so hybrid rows always get past the local step.
TEST_F(RemoteExecution, ModeConsentEndpointAndKeyOrigins) {
  struct Case {
    std::string name;
    Configured configured;
    std::string mode;
    bool consent;
    std::optional<std::string> endpoint;  // "requested": the request names the fake; other texts as given
    std::optional<std::string> key;
    std::string code;  // empty: success
    std::string called;
    // Empty means that the request arrived without the header. In rows where no endpoint is
    // called, this field is not checked.
    std::optional<std::string> authorization;
    // provenance
    std::string target, backend, version, model;
    // True only where a hybrid request really went on to the cloud. A hybrid request refused for
    // lack of consent or endpoint still reports the local target and no fallback.
    bool fallback;
  };
  // Used in two places: as the name reached() gives when nobody was called, and as the provenance
  // text for a version or model that was never settled.
  const std::string none = "none";
  // The key follows the endpoint. A request that names its own endpoint gets its own key or no
  // Authorization header at all, never the configured key. A request that uses the configured
  // endpoint gets the configured key unless it brings one. Endpoint and key made of blanks count
  // as absent, so " \t " with "  " ends at the configured pair. For local-only, consent changes
  // the error code: CAPABILITY_UNSUPPORTED without it, LOCAL_ONLY_CLOUD_BLOCKED with it.
  const std::vector<Case> cases = {
      {"local-only without consent reports the local failure",
       Configured::everything,
       "local-only",
       false,
       {},
       {},
       "CAPABILITY_UNSUPPORTED",
       none,
       {},
       "local",
       "local",
       none,
       none,
       false},
      {"local-only with consent is blocked",
       Configured::everything,
       "local-only",
       true,
       {},
       {},
       "LOCAL_ONLY_CLOUD_BLOCKED",
       none,
       {},
       "local",
       "local",
       none,
       none,
       false},
      {"hybrid without consent",
       Configured::everything,
       "hybrid-ai",
       false,
       {},
       {},
       "CLOUD_AUTHORIZATION_REQUIRED",
       none,
       {},
       "local",
       "local",
       none,
       none,
       false},
      {"hybrid with consent and no endpoint",
       Configured::nothing,
       "hybrid-ai",
       true,
       {},
       kRequestKey,
       "CLOUD_ENDPOINT_UNCONFIGURED",
       none,
       {},
       "local",
       "local",
       none,
       none,
       false},
      {"hybrid falls back to the configured endpoint with its key",
       Configured::everything,
       "hybrid-ai",
       true,
       {},
       {},
       "",
       "configured",
       std::string("Bearer ") + kConfiguredKey,
       "cloud",
       "cloud-openai-compat",
       "cloud",
       "served-model",
       true},
      {"hybrid to a requested endpoint sends no configured key",
       Configured::everything,
       "hybrid-ai",
       true,
       "requested",
       {},
       "",
       "requested",
       {},
       "cloud",
       "cloud-openai-compat",
       "cloud",
       "served-model",
       true},
      {"cloud-only without consent",
       Configured::everything,
       "cloud-only",
       false,
       "requested",
       kRequestKey,
       "CLOUD_AUTHORIZATION_REQUIRED",
       none,
       {},
       "cloud",
       "cloud-openai-compat",
       none,
       none,
       false},
      {"cloud-only with no endpoint anywhere",
       Configured::nothing,
       "cloud-only",
       true,
       {},
       kRequestKey,
       "CLOUD_ENDPOINT_UNCONFIGURED",
       none,
       {},
       "cloud",
       "cloud-openai-compat",
       none,
       none,
       false},
      {"cloud-only, configured endpoint, the request's key",
       Configured::everything,
       "cloud-only",
       true,
       {},
       kRequestKey,
       "",
       "configured",
       std::string("Bearer ") + kRequestKey,
       "cloud",
       "cloud-openai-compat",
       "cloud",
       "served-model",
       false},
      {"cloud-only, requested endpoint with its key", Configured::everything, "cloud-only", true, "requested",
       kRequestKey, "", "requested", std::string("Bearer ") + kRequestKey, "cloud", "cloud-openai-compat", "cloud",
       "served-model", false},
      {"cloud-only, requested endpoint without a key",
       Configured::everything,
       "cloud-only",
       true,
       "requested",
       {},
       "",
       "requested",
       {},
       "cloud",
       "cloud-openai-compat",
       "cloud",
       "served-model",
       false},
      {"cloud-only, blank endpoint and key: the configured pair", Configured::everything, "cloud-only", true, " \t ",
       "  ", "", "configured", std::string("Bearer ") + kConfiguredKey, "cloud", "cloud-openai-compat", "cloud",
       "served-model", false},
      {"private-ai needs no consent and uses the configured key",
       Configured::everything,
       "private-ai",
       false,
       {},
       {},
       "",
       "private",
       std::string("Bearer ") + kConfiguredKey,
       "private",
       "private-ai",
       "private",
       "served-model",
       false},
      {"private-ai, requested endpoint without a key",
       Configured::everything,
       "private-ai",
       true,
       "requested",
       {},
       "",
       "requested",
       {},
       "private",
       "private-ai",
       "private",
       "served-model",
       false},
      {"private-ai with only a cloud endpoint configured",
       Configured::cloud_only,
       "private-ai",
       true,
       {},
       {},
       "CLOUD_ENDPOINT_UNCONFIGURED",
       none,
       {},
       "private",
       "private-ai",
       none,
       none,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a request left from the row before would be counted again and could be taken
    // for this row's call.
    clear();
    Json payload{{"capability", kNoLocalModel},
                 {"executionMode", c.mode},
                 {"cloudAuthorized", c.consent},
                 {"input", {{"prompt", "p"}}}};
    // The table is written with the marker "requested" and the fake's real URL is put in here.
    // Other texts, such as the blank one, go to the gateway as they stand.
    if (c.endpoint) payload["cloudEndpoint"] = *c.endpoint == "requested" ? requested_.url() : *c.endpoint;
    // A missing key is left out of the payload, so the rows test an absent field and not a null
    // one.
    if (c.key) payload["cloudApiKey"] = *c.key;
    auto answer = gateway(c.configured).invoke(payload);
    const test::FakeRequest* request = nullptr;
    EXPECT_EQ(reached(&request), c.called);
    if (c.code.empty()) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(answer["output"], Json({{"text", "remote text"}}));
      // Compares the complete key set, so an extra field in a successful answer fails as well as a
      // missing one.
      EXPECT_THAT(keys_of(answer), ElementsAre("capability", "latencyMs", "ok", "output", "provenance"));
    } else {
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["errorCode"], c.code) << answer.dump();
      // contains() is needed here: operator[] on a non-const Json object would insert the missing
      // key as null.
      EXPECT_FALSE(answer.contains("output"));
    }
    if (request) {
      const auto* auth = request->header("authorization");
      // The header pointer becomes an optional so that a header that was not sent differs from one
      // sent with an empty value.
      EXPECT_EQ(auth ? std::optional<std::string>(*auth) : std::nullopt, c.authorization);
    }
    // If provenance were missing, operator[] would insert null, and the comparisons below would
    // fail instead of ending the test run.
    auto& p = answer["provenance"];
    EXPECT_EQ(p["executionMode"], c.mode);
    EXPECT_EQ(p["actualTarget"], c.target);
    EXPECT_EQ(p["backend"], c.backend);
    EXPECT_EQ(p["modelVersion"], c.version);
    EXPECT_EQ(p["modelId"], c.model);
    EXPECT_EQ(p["fallbackTriggered"], c.fallback);
    EXPECT_EQ(p["cloudAuthorized"], c.consent);
    // The whole answer is searched as text, so a key would be found in an error message or in
    // provenance as well as in the output.
    const auto text = answer.dump();
    EXPECT_THAT(text, Not(HasSubstr(kConfiguredKey)));
    EXPECT_THAT(text, Not(HasSubstr(kRequestKey)));
  }
}

// Pins the exact wording for refusals. The gateway has no endpoint configured and the payload
// names none, so consent alone still leads to a refusal.
TEST_F(RemoteExecution, DispatcherMessages) {
  auto& gw = gateway(Configured::nothing);
  // This local failure text is returned alone for local-only, and inside parentheses when a hybrid
  // request fails after its local attempt.
  const std::string local = "No local model registered for capability text.summarize";
  struct Case {
    std::string mode;
    bool consent;
    std::string message;
  };
  // The same mode gives different texts by consent: hybrid-ai without it asks for
  // cloudAuthorized=true, and with it gets as far as the endpoint lookup and reports that none is
  // configured. The private-ai row has no consent and still reports only the missing endpoint.
  const std::vector<Case> cases = {
      {"local-only", true, local},
      {"hybrid-ai", false,
       "Local execution failed (" + local + ") and hybrid cloud fallback requires cloudAuthorized=true"},
      {"hybrid-ai", true, "Local execution failed (" + local + ") and no cloud endpoint is configured for fallback"},
      {"cloud-only", false, "cloud-only mode requires explicit cloudAuthorized=true"},
      {"cloud-only", true, "No cloud endpoint configured (set cloudEndpoint or HOLLOWMERE_CLOUD_BASE_URL)"},
      {"private-ai", false, "No private-ai endpoint configured (set cloudEndpoint or HOLLOWMERE_PRIVATE_AI_BASE_URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto answer = gw.invoke({{"capability", kNoLocalModel}, {"executionMode", c.mode}, {"cloudAuthorized", c.consent}});
    EXPECT_EQ(answer["errorMessage"], c.message);
  }
}

TEST_F(RemoteExecution, LocalFailureMemoryTravelsWithTheHybridRefusal) {
  // text.generate reserves its model, then Ollama (port 1) refuses the connection.
  auto answer = gateway(Configured::nothing).invoke({{"capability", "text.generate"}, {"executionMode", "hybrid-ai"}});
  // The payload has no cloudAuthorized field, and a missing one counts as no consent.
  EXPECT_EQ(answer["errorCode"], "CLOUD_AUTHORIZATION_REQUIRED");
  // Only the start is compared, because the rest comes from the failed connection.
  EXPECT_THAT(answer["errorMessage"].get<std::string>(),
              StartsWith("Local execution failed (Local engine unavailable: "));
  // The memory grant belongs to the local attempt and must survive when the hybrid refusal
  // replaces the local error.
  EXPECT_EQ(answer["memory"]["granted"], true);
  // A local model was chosen before the failure, so provenance names it, unlike the refusals for a
  // capability without a local model, which report "none".
  EXPECT_EQ(answer["provenance"]["modelId"], "qwen3.5:4b");
  EXPECT_EQ(answer["provenance"]["backend"], "ollama");
  EXPECT_THAT(keys_of(answer),
              ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "memory", "ok", "provenance"));
}

// Uses its own gateway because the fixture's point Ollama at a port that refuses, while this case
// needs a local answer.
TEST(RemoteExecutionHybrid, LocalSuccessNeverCallsTheCloud) {
  // Both servers are declared before the gateway and so outlive it.
  FakeHttpServer ollama, cloud;
  ollama.on("/api/generate", {.body = R"({"response":"local"})"});
  auto config = test::test_config();
  config.ollama_host = ollama.url();
  // The cloud is configured and the request consents, so the local success is the one thing left
  // that keeps the call from going out.
  config.cloud_base_url = cloud.url();
  CapabilityGateway gw(16, std::move(config));
  auto answer = gw.invoke({{"capability", "text.generate"}, {"executionMode", "hybrid-ai"}, {"cloudAuthorized", true}});
  EXPECT_EQ(answer["output"]["text"], "local");
  EXPECT_EQ(answer["provenance"]["fallbackTriggered"], false);
  EXPECT_EQ(answer["provenance"]["actualTarget"], "local");
  EXPECT_EQ(cloud.request_count(), 0u);
}

// Endpoints, keys, model names and trace ids are trimmed or ignored when blank, but a mode is not:
// "cloud-only " with a trailing space is refused, as is a change of case.
TEST_F(RemoteExecution, ModesAreComparedExactly) {
  for (const std::string mode : {"LOCAL-ONLY", " local-only", "", "cloud-only ", "private"}) {
    // The brackets make leading and trailing spaces visible in a failure report.
    SCOPED_TRACE("[" + mode + "]");
    clear();
    auto answer = gateway(Configured::everything)
                      .invoke({{"capability", "text.generate"}, {"executionMode", mode}, {"cloudAuthorized", true}});
    EXPECT_EQ(answer["errorCode"], "INVALID_EXECUTION_MODE");
    // The message repeats the mode exactly as sent, spaces included.
    EXPECT_EQ(answer["errorMessage"], "Unsupported executionMode: " + mode);
    // There is no provenance here, unlike in other refusals: the request fails before any target
    // is chosen.
    EXPECT_THAT(keys_of(answer), ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "ok"));
    EXPECT_EQ(reached(), "none");
  }
}

// ---------------------------------------------------------------------------------
// What a remote call sends

TEST_F(RemoteExecution, RequestBodiesAndHeaders) {
  const std::string chat_path = "/v1/chat/completions";
  struct Case {
    std::string name;
    Json payload;  // on top of cloud-only, consent and the requested endpoint
    std::string path;
    Json body;
    // Empty means that no x-trace-id header may be sent, which is also expected for a trace id of
    // blanks.
    std::optional<std::string> trace;
  };
  // Json::array is spelled out because nested braces around a single element can be read by the
  // library as that element itself, and the body must hold a list of one message.
  const Json default_message = Json::array({{{"content", "p"}, {"role", "user"}}});
  const std::vector<Case> cases = {
      {"prompt, default model",
       {{"capability", "text.generate"}, {"input", {{"prompt", "p"}}}},
       chat_path,
       {{"messages", default_message}, {"model", "gpt-4o-mini"}, {"stream", false}},
       {}},
      {"cloud model first, trimmed",
       {{"capability", "text.generate"},
        {"cloudModel", " m-cloud "},
        {"preferredModelId", "m-pref"},
        {"input", {{"prompt", "p"}}}},
       chat_path,
       {{"messages", default_message}, {"model", "m-cloud"}, {"stream", false}},
       {}},
      {"blank cloud model: the preferred one",
       {{"capability", "text.generate"},
        {"cloudModel", "  "},
        {"preferredModelId", "m-pref"},
        {"input", {{"prompt", "p"}}}},
       chat_path,
       {{"messages", default_message}, {"model", "m-pref"}, {"stream", false}},
       {}},
      {"both blank: the default",
       {{"capability", "text.generate"}, {"cloudModel", ""}, {"preferredModelId", " "}, {"traceId", " tr-9 "}},
       chat_path,
       {{"messages", Json::array({{{"content", ""}, {"role", "user"}}})}, {"model", "gpt-4o-mini"}, {"stream", false}},
       "tr-9"},
      {"messages sent unchanged, images then ignored",
       {{"capability", "vision.analyze"},
        {"input", {{"messages", {{{"role", "system"}, {"x", 1}}, "odd"}}, {"images", {"AAAA"}}, {"prompt", "p"}}}},
       chat_path,
       {{"messages", {{{"role", "system"}, {"x", 1}}, "odd"}}, {"model", "gpt-4o-mini"}, {"stream", false}},
       {}},
      {"vision parts",
       {{"capability", "vision.analyze"},
        {"input",
         {{"prompt", "look"},
          {"images", {"https://x/a.png", "QUJD", 5, "data:image/jpeg;base64,/9j", "HTTP://caps", "http://y/b.png"}}}}},
       chat_path,
       {{"messages",
         Json::array(
             {{{"role", "user"},
               {"content",
                Json::array({{{"text", "look"}, {"type", "text"}},
                             {{"image_url", {{"url", "https://x/a.png"}}}, {"type", "image_url"}},
                             {{"image_url", {{"url", "data:image/png;base64,QUJD"}}}, {"type", "image_url"}},
                             {{"image_url", {{"url", "data:image/jpeg;base64,/9j"}}}, {"type", "image_url"}},
                             {{"image_url", {{"url", "data:image/png;base64,HTTP://caps"}}}, {"type", "image_url"}},
                             {{"image_url", {{"url", "http://y/b.png"}}}, {"type", "image_url"}}})}}})},
        {"model", "gpt-4o-mini"},
        {"stream", false}},
       {}},
      {"vision without an image list",
       {{"capability", "vision.analyze"}, {"input", {{"prompt", "p"}, {"images", "x"}}}},
       chat_path,
       {{"messages", default_message}, {"model", "gpt-4o-mini"}, {"stream", false}},
       {}},
      {"input that is no object",
       {{"capability", "text.generate"}, {"input", "p"}},
       chat_path,
       {{"messages", Json::array({{{"content", ""}, {"role", "user"}}})}, {"model", "gpt-4o-mini"}, {"stream", false}},
       {}},
      {"embedding of text",
       {{"capability", "embedding.encode"}, {"input", {{"text", "abc"}, {"input", "no"}}}},
       "/v1/embeddings",
       {{"input", "abc"}, {"model", "gpt-4o-mini"}},
       {}},
      {"embedding of input when text is no string",
       {{"capability", "embedding.encode"}, {"cloudModel", "emb"}, {"input", {{"text", 5}, {"input", "def"}}}},
       "/v1/embeddings",
       {{"input", "def"}, {"model", "emb"}},
       {}},
      {"embedding of nothing",
       {{"capability", "embedding.encode"}, {"input", {1, 2}}, {"traceId", "   "}},
       "/v1/embeddings",
       {{"input", ""}, {"model", "gpt-4o-mini"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // The table row is const, so a copy takes the fields common to all rows.
    Json payload = c.payload;
    payload["executionMode"] = "cloud-only";
    payload["cloudAuthorized"] = true;
    // The extra slashes must be removed before the path is appended; otherwise the target checked
    // below would start with several.
    payload["cloudEndpoint"] = requested_.url() + "///";
    auto answer = gateway(Configured::everything).invoke(payload);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const test::FakeRequest* request = nullptr;
    // Fatal on purpose: the lines below dereference request, which stays null if nothing arrived.
    ASSERT_EQ(reached(&request), "requested");
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, c.path);  // one "/" before v1
    // Parsing both sides leaves key order and spacing out of the comparison, while any extra or
    // missing field still fails.
    EXPECT_EQ(Json::parse(request->body), c.body);
    ASSERT_NE(request->header("content-type"), nullptr);
    EXPECT_EQ(*request->header("content-type"), "application/json");
    const auto* trace = request->header("x-trace-id");
    EXPECT_EQ(trace ? std::optional<std::string>(*trace) : std::nullopt, c.trace);
    // The gateway has a configured key, yet the request named its own endpoint and gave no key, so
    // nothing may be sent.
    EXPECT_EQ(request->header("authorization"), nullptr);
  }
}

// Shows which field of a reply becomes the output, and that a reply with none of the expected
// fields still succeeds with empty text or an empty list.
TEST_F(RemoteExecution, ReplyShapes) {
  struct Case {
    std::string capability;
    FakeResponse reply;
    Json output;
    std::string model;  // provenance modelId
  };
  // Sent as cloudModel and expected back as modelId whenever the reply's own model is missing,
  // empty or not a string.
  const std::string sent = "asked-model";
  // Text is taken from the first choice's message content, then text, then response, skipping
  // values that are not strings: with content null, text 5 and response "r" the output is "r". For
  // embeddings, the first data entry decides if it has an embedding key, even when its value is
  // null; otherwise the top-level embedding is passed on whatever its type, so "top" stays a
  // string. Status 201 is accepted like 200.
  const std::vector<Case> cases = {
      {"text.generate", {.body = kChatReply}, {{"text", "remote text"}}, "served-model"},
      {"text.generate",
       {.body = R"({"choices":[{"message":{"content":null}}],"text":5,"response":"r"})"},
       {{"text", "r"}},
       sent},
      {"text.generate", {.body = R"({"choices":[],"text":"t","model":""})"}, {{"text", "t"}}, sent},
      {"text.generate", {.body = R"({"model":7})"}, {{"text", ""}}, sent},
      {"text.generate", {.body = R"(["not an object"])"}, {{"text", ""}}, sent},
      {"text.generate", {.status = 201, .body = R"({"text":"created"})"}, {{"text", "created"}}, sent},
      {"embedding.encode",
       {.body = R"({"data":[{"embedding":[1,2]}],"model":"other"})"},
       {{"embedding", {1, 2}}},
       sent},
      {"embedding.encode", {.body = R"({"data":[],"embedding":[3]})"}, {{"embedding", {3}}}, sent},
      {"embedding.encode", {.body = R"({"data":[{"x":1}],"embedding":"top"})"}, {{"embedding", "top"}}, sent},
      {"embedding.encode", {.body = R"({"data":[{"embedding":null}]})"}, {{"embedding", nullptr}}, sent},
      {"embedding.encode", {.body = "{}"}, {{"embedding", Json::array()}}, sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability + " " + c.reply.body);
    // Replaces the reply for this path, so each row sees its own reply and not that of the row
    // before.
    requested_.on(c.capability == "embedding.encode" ? "/v1/embeddings" : "/v1/chat/completions", c.reply);
    auto answer = gateway(Configured::everything)
                      .invoke({{"capability", c.capability},
                               {"executionMode", "private-ai"},
                               {"cloudModel", sent},
                               {"cloudEndpoint", requested_.url()}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["output"], c.output);
    EXPECT_EQ(answer["provenance"]["modelId"], c.model);
    // modelVersion names the kind of remote target. The model the endpoint reports goes to modelId
    // alone.
    EXPECT_EQ(answer["provenance"]["modelVersion"], "private");
  }
}

// The error code depends on how far the call got: without any status it is
// CLOUD_RUNTIME_UNAVAILABLE, and from the moment a status arrived it is CLOUD_BACKEND_ERROR, even
// for a 2xx answer with a bad body.
TEST_F(RemoteExecution, FailuresBeforeAndAfterAStatus) {
  // Kept as text because the messages for unreachable endpoints quote the full URL, including the
  // fake's port.
  const std::string url = requested_.url();
  struct Case {
    std::string capability;
    FakeResponse reply;
    std::string code;
    std::string message;
    // True where the message ends in detail from the connection or the parser, so only its start
    // is fixed.
    bool prefix;
  };
  // A 302 is reported as an error and not followed. A body shorter than its declared length fails
  // even though a status came: 100 bytes are announced and far fewer sent. The size limit is
  // applied to the declared length: the body is just "{}", but announcing one byte over 67108864
  // gives the "body larger" message and not the one for a connection closed early.
  const std::vector<Case> cases = {
      {"text.generate",
       {.status = 404, .body = "nope"},
       "CLOUD_BACKEND_ERROR",
       "Remote chat endpoint returned HTTP 404",
       false},
      {"text.generate",
       {.status = 302, .headers = {{"location", "/elsewhere"}}},
       "CLOUD_BACKEND_ERROR",
       "Remote chat endpoint returned HTTP 302",
       false},
      {"embedding.encode",
       {.status = 500},
       "CLOUD_BACKEND_ERROR",
       "Remote embedding endpoint returned HTTP 500",
       false},
      {"text.generate",
       {.close_before_answer = true},
       "CLOUD_RUNTIME_UNAVAILABLE",
       "Remote chat endpoint unreachable: error sending request for url (" + url + "/v1/chat/completions)",
       true},
      {"embedding.encode",
       {.close_before_answer = true},
       "CLOUD_RUNTIME_UNAVAILABLE",
       "Remote embedding endpoint unreachable: error sending request for url (" + url + "/v1/embeddings)",
       true},
      // A 2xx answer that cannot be read whole, or is not JSON, is a failure of the endpoint.
      {"text.generate",
       {.body = "<html>not json"},
       "CLOUD_BACKEND_ERROR",
       "Remote chat endpoint returned an unreadable answer: invalid JSON: expected value at line 1 column 1",
       false},
      {"text.generate",
       {.body = R"({"text":"cut short")", .declared_length = 100},
       "CLOUD_BACKEND_ERROR",
       "Remote chat endpoint returned an unreadable answer: error decoding response body: connection closed before the "
       "end of the body",
       false},
      {"text.generate",
       {.body = "{}", .declared_length = reply_body_limit + 1},
       "CLOUD_BACKEND_ERROR",
       "Remote chat endpoint returned an unreadable answer: error decoding response body: body larger than 67108864 "
       "bytes",
       false},
      {"embedding.encode",
       {.body = "embedding: 1, 2"},
       "CLOUD_BACKEND_ERROR",
       "Remote embedding endpoint returned an unreadable answer: invalid JSON: ",
       true},
      {"embedding.encode",
       {.body = R"({"data":[{"embedding":[1,2]}]})", .cut_after = 12},
       "CLOUD_BACKEND_ERROR",
       "Remote embedding endpoint returned an unreadable answer: error decoding response body: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The capability picks the path: embedding.encode goes to the embeddings path and the chat
    // capability to the completions path, so the reply has to be registered where the call will
    // land.
    requested_.on(c.capability == "embedding.encode" ? "/v1/embeddings" : "/v1/chat/completions", c.reply);
    auto answer = gateway(Configured::everything)
                      .invoke({{"capability", c.capability},
                               {"executionMode", "cloud-only"},
                               {"cloudAuthorized", true},
                               {"cloudEndpoint", url},
                               {"cloudApiKey", kRequestKey}});
    EXPECT_EQ(answer["errorCode"], c.code);
    if (c.prefix)
      EXPECT_THAT(answer["errorMessage"].get<std::string>(), StartsWith(c.message));
    else
      EXPECT_EQ(answer["errorMessage"], c.message);
    // Provenance is kept when a remote call fails. There is no memory field, since cloud-only
    // makes no local attempt that could reserve any.
    EXPECT_THAT(keys_of(answer),
                ElementsAre("capability", "errorCode", "errorMessage", "latencyMs", "ok", "provenance"));
    // Once a call was tried, provenance names the model asked for, here the default because the
    // payload gives none. Refusals before that point report "none" for both model and version.
    EXPECT_EQ(answer["provenance"]["modelId"], "gpt-4o-mini");
    EXPECT_EQ(answer["provenance"]["modelVersion"], "cloud");
    EXPECT_THAT(answer.dump(), Not(HasSubstr(kRequestKey)));
  }
}

// Endpoints and header values from the request are checked before anything goes out;
// no text names a key, a URL's credentials or a refused header's value.
TEST_F(RemoteExecution, RefusedBeforeSending) {
  // Kept without a scheme so that rows can put other schemes or credentials in front of it.
  const std::string host = "127.0.0.1:" + std::to_string(requested_.port());
  const std::string plain = "http://" + host;
  struct Case {
    std::string name;
    std::string endpoint;
    std::optional<std::string> key;
    std::optional<std::string> trace;
    std::string message;
  };
  // Messages quote the URL with its credentials removed: user and password before the host are
  // gone from the expected text. The scheme is checked first, so the gopher row, which also has
  // credentials, reports the scheme. For a header value with a line break, only the header's name
  // is given.
  const std::vector<Case> cases = {
      {"another scheme",
       "ftp://" + host,
       {},
       {},
       "Remote chat endpoint unreachable: refused URL scheme \"ftp\" for url (ftp://" + host +
           "/v1/chat/completions): only http and https are called"},
      {"a file URL",
       "file:///etc",
       {},
       {},
       "Remote chat endpoint unreachable: refused URL scheme \"file\" for url (file:///etc/v1/chat/completions): only "
       "http and https are called"},
      {"another scheme with credentials",
       "gopher://me:pw-secret@" + host,
       {},
       {},
       "Remote chat endpoint unreachable: refused URL scheme \"gopher\" for url (gopher://" + host +
           "/v1/chat/completions): only http and https are called"},
      {"credentials in the URL",
       "http://me:pw-secret@" + host,
       {},
       {},
       "Remote chat endpoint unreachable: builder error for url (" + plain +
           "/v1/chat/completions): credentials in the URL are not sent"},
      {"a key that would split the header",
       plain,
       std::string(kRequestKey) + "\r\nX-Injected: 1",
       {},
       "Remote chat endpoint unreachable: invalid authorization header value"},
      {"a trace id that would split the header", plain, kRequestKey, "t\nX-Injected: pw-secret",
       "Remote chat endpoint unreachable: invalid x-trace-id header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    Json payload{{"capability", "text.generate"},
                 {"executionMode", "cloud-only"},
                 {"cloudAuthorized", true},
                 {"cloudEndpoint", c.endpoint}};
    if (c.key) payload["cloudApiKey"] = *c.key;
    if (c.trace) payload["traceId"] = *c.trace;
    auto answer = gateway(Configured::everything).invoke(payload);
    // A refusal before sending has the same code as an endpoint that cannot be reached, so the two
    // are told apart by the message.
    EXPECT_EQ(answer["errorCode"], "CLOUD_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(answer["errorMessage"], c.message);
    const auto text = answer.dump();
    EXPECT_THAT(text, Not(HasSubstr("pw-secret")));
    EXPECT_THAT(text, Not(HasSubstr(kRequestKey)));
    // This word stands in both refused header values, so finding it would mean that part of a
    // value was copied into the answer.
    EXPECT_THAT(text, Not(HasSubstr("Injected")));
    // Counts connections and not requests: a connection opened and dropped before a full request
    // would leave the request count at zero.
    EXPECT_EQ(requested_.connection_count(), 0u);
  }
}

}  // namespace
}  // namespace hm
