// GET /v1/canvas/templates on a gateway running in process, with a filled template store
// handed to it: the Authorization header, the query string and the answers.
#include "core/stores/canvas_templates.hpp"
#include "support/test_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hm {
namespace {

using ::testing::StartsWith;

// The parts of a response the tests compare. An empty `content_type` means that the answer carried
// no Content-Type header.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

std::shared_ptr<SqliteCanvasTemplateStore> seeded_store() {
  auto opened = SqliteCanvasTemplateStore::open_in_memory();
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  auto store = *opened;
  EXPECT_TRUE(store->insert_session("tok-alice", "alice", "o1").has_value());
  // Dave's session names o1, yet his membership is in o2. His request for o2 gets past the
  // membership check, so it is the requested organization that counts and not the one in the
  // session.
  EXPECT_TRUE(store->insert_session("tok-dave", "dave", "o1").has_value());
  EXPECT_TRUE(store->insert_membership("alice", "o1", "member", "t1").has_value());
  EXPECT_TRUE(store->insert_membership("alice", "o2", "member", std::nullopt).has_value());
  EXPECT_TRUE(store->insert_membership("dave", "o2", "member", std::nullopt).has_value());
  TemplateRow r;
  r.org_id = "o1";
  r.template_key = "retro";
  r.display_name = "Retro";
  r.version = 2;
  r.status = "published";
  r.visibility = "org-wide";
  r.underlying_type = "board";
  // The stored section differs from its written form on purpose: `layout` is unsorted, `fontSize`
  // is an integer, `key` is null and `style` is unknown. The exact listing below shows what
  // becomes of each.
  r.sections_json = R"([{"sectionId":"s1","key":null,"name":"Went well","order":0,"required":true,"fontSize":14,)"
                    R"("layout":{"w":4,"h":2},"style":"ignored"}])";
  r.tags_json = R"(["team"])";
  EXPECT_TRUE(store->insert_template(r).has_value());
  TemplateRow broken = r;
  broken.org_id = "o2";
  // Well-formed JSON, but the section lacks its required fields. The row is published, so a
  // default listing of o2 wants it and fails as a whole.
  broken.sections_json = "[{}]";
  EXPECT_TRUE(store->insert_template(broken).has_value());
  return store;
}

class CanvasTemplatesEndpointTest : public ::testing::Test {
 protected:
  // One gateway serves the whole suite, which works because the tests send nothing but GET
  // requests. If it does not start, `SetUp` fails each test before `get` can use the null pointer.
  static void SetUpTestSuite() { gateway_ = test::TestGateway::start(test::test_config(), seeded_store()); }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override { ASSERT_NE(gateway_, nullptr); }

  // One GET of the listing with the given query and Authorization header lines.
  static Answer get(const std::string& query, const std::vector<std::string>& authorization = {},
                    test::TestGateway* gateway = nullptr) {
    http::Headers headers;
    // One header line per value, in the given order, so that a test can repeat the header. An
    // empty list sends none.
    for (const auto& value : authorization) headers.emplace_back("Authorization", value);
    // The query goes out as given, so callers write the percent escapes themselves.
    const std::string target = "/v1/canvas/templates" + (query.empty() ? "" : "?" + query);
    auto result = test::http_request((gateway ? gateway : gateway_.get())->port(), "GET", target, headers);
    const std::string* type = result.header("Content-Type");
    return {result.status, result.body, type ? *type : ""};
  }

  static inline std::unique_ptr<test::TestGateway> gateway_;
};

// Two different refusals: this one when no token can be read from the header, the next one when a
// token was read but belongs to no session.
const std::string required_body = R"({"error":"UNAUTHENTICATED","message":"Bearer authorization token is required"})";
const std::string invalid_body = R"({"error":"UNAUTHENTICATED","message":"Invalid or expired bearer token"})";

TEST_F(CanvasTemplatesEndpointTest, ReadsTheBearerTokenFromTheFirstAuthorizationHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    unsigned status;
    std::string body;  // empty: a listing
  };
  // The query is valid throughout, so the header alone decides. The body tells how far a value
  // got: the injection text is read as a token and looked up, while `Basic abc` in front of a good
  // header ends the reading at once. Of the three spellings of the scheme, `BEARER` is the one
  // refused.
  const std::vector<Case> cases{
      {"none", {}, 401, required_body},
      {"scheme and spaces only", {"Bearer    "}, 401, required_body},
      {"scheme alone", {"Bearer"}, 401, required_body},
      {"no space after the scheme", {"Bearertok-alice"}, 401, required_body},
      {"another scheme", {"Basic abc"}, 401, required_body},
      {"upper-case scheme", {"BEARER tok-alice"}, 401, required_body},
      {"byte above 0x7E", {"Bearer tok-alice\xC3\xA9"}, 401, required_body},
      {"unknown token", {"Bearer tok-nobody"}, 401, invalid_body},
      {"token with an injection", {"Bearer ' OR '1'='1"}, 401, invalid_body},
      {"later header ignored", {"Basic abc", "Bearer tok-alice"}, 401, required_body},
      {"first header used", {"Bearer tok-alice", "Basic abc"}, 200, ""},
      {"lower-case scheme", {"bearer tok-alice"}, 200, ""},
      {"tabs and spaces trimmed", {"Bearer \t tok-alice \t"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get("orgId=o1", c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(CanvasTemplatesEndpointTest, ReadsTheQueryDecodedWithTheLastOfARepeatedKey) {
  struct Case {
    const char* name;
    std::string query;
    unsigned status;
    std::string message;  // the INVALID_QUERY_PARAMETER message, or for 200 the listed keys
  };
  // `o%31` decodes to `o1`, and `+o1+` to ` o1 `, which is trimmed later. A pair is split at its
  // raw `=` before decoding, so `x%3Dy=1` has the key `x=y`. `%50ublished` becomes `Published`,
  // which fails because filter values are case-sensitive.
  const std::vector<Case> cases{
      {"percent-decoded value", "orgId=o%31", 200, "retro"},
      {"last of a repeated key", "orgId=o9&orgId=o1", 200, "retro"},
      {"plus as a space, then trimmed", "orgId=+o1+", 200, "retro"},
      {"no query", "", 400, "orgId is required"},
      {"percent-decoded key", "orgId=o1&x%3Dy=1", 400, "unexpected query parameter: x=y"},
      {"plus in a value", "orgId=o1&forBinding=a+b", 400, "forBinding must be literal \"true\" or \"false\", got: a b"},
      {"decoded filter", "orgId=o1&filter=%50ublished", 400, "invalid filter value: Published"},
      {"injection in orgId", "orgId=o1'%20OR%20'1'%3D'1", 403,
       "Requester is not a member of the requested organization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get(c.query, {"Bearer tok-alice"});
    EXPECT_EQ(answer.status, c.status);
    auto body = nlohmann::json::parse(answer.body);
    if (c.status == 200) {
      // Stops here on an empty list, before element 0 is read.
      ASSERT_EQ(body["templates"].size(), 1u);
      EXPECT_EQ(body["templates"][0]["key"], c.message);
    } else {
      EXPECT_EQ(body["message"], c.message);
    }
  }
}

TEST(BearerTokenTest, RefusesAValueWithAControlByte) {
  // The HTTP layer already refuses such a header on the wire; the reader does not rely on it.
  for (std::string value : {"Bearer tok-\x01"
                            "alice",
                            "Bearer tok-alice\x7f", "Bearer tok\r\n"}) {
    EXPECT_EQ(bearer_token_of(&value), std::nullopt);
  }
  // Tab is the control byte that is let through. The reader removes the scheme and one space and
  // keeps the tabs; trimming is left to the listing use case.
  const std::string tabbed = "bearer \ttok\t";
  EXPECT_EQ(bearer_token_of(&tabbed), "\ttok\t");
}

TEST_F(CanvasTemplatesEndpointTest, RefusesAnUndecodableQueryBeforeAnyOtherCheck) {
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"Bearer tok-alice"}}) {
    // `%FF` decodes to a byte that cannot occur in UTF-8. Without a token a readable query would
    // get 401, so 400 in both rounds proves that decoding comes before authentication.
    auto answer = get("orgId=%FF", headers);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_THAT(answer.body, StartsWith("Failed to deserialize query string: "));
  }
}

TEST_F(CanvasTemplatesEndpointTest, WritesListingsAndErrorsAsSortedJson) {
  auto listed = get("orgId=o1", {"Bearer tok-alice"});
  EXPECT_EQ(listed.status, 200u);
  EXPECT_THAT(listed.content_type, StartsWith("application/json"));
  // Compared as text, not as parsed JSON, because the key order and the number format are under
  // test: `fontSize` 14 comes out as 14.0, and `layout` with `w` before `h` is written `h` first.
  // Columns the seed left unset show their defaults, such as 12 by 8 for the grid.
  EXPECT_EQ(listed.body,
            R"({"templates":[{"builtin":false,"displayName":"Retro","footer":"","gridCols":12,"gridRows":8,)"
            R"("key":"retro","platform":false,"promptText":"","recommendAfter":[],"sections":[{"capacity":null,)"
            R"("fontSize":14.0,"layout":{"h":2,"w":4},"name":"Went well","order":0,"required":true,)"
            R"("sectionId":"s1"}],"size":"A1","status":"published","tags":["team"],"title":"",)"
            R"("underlyingType":"board","usageCount":0,"version":2,"visibility":"org-wide"}]})");

  // Drafts and bindable templates have no status in common, so nothing can match. That is a
  // successful empty listing, not an error.
  auto empty = get("orgId=o1&filter=draft&forBinding=true", {"Bearer tok-alice"});
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"templates":[]})");

  auto forbidden = get("orgId=o3", {"Bearer tok-alice"});
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.body,
            R"({"error":"NO_ORG_MEMBERSHIP","message":"Requester is not a member of the requested organization"})");

  auto bad = get("orgId=o1&forBinding=1", {"Bearer tok-alice"});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(
      bad.body,
      R"({"error":"INVALID_QUERY_PARAMETER","message":"forBinding must be literal \"true\" or \"false\", got: 1"})");

  // The store's message about the unreadable row stays inside.
  auto internal = get("orgId=o2", {"Bearer tok-dave"});
  EXPECT_EQ(internal.status, 500u);
  EXPECT_EQ(internal.body, R"({"error":"INTERNAL_ERROR"})");
}

TEST(CanvasTemplatesStartTest, TheStoreTheGatewayOpensItselfRefusesEveryToken) {
  // No store is handed over here. The token that lists templates in the suite above is unknown to
  // this gateway, but the route still answers, with 401.
  auto gateway = test::TestGateway::start(test::test_config());
  ASSERT_NE(gateway, nullptr);
  auto answer = test::http_request(gateway->port(), "GET", "/v1/canvas/templates?orgId=o1",
                                   {{"Authorization", "Bearer tok-alice"}});
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, invalid_body);
}

}  // namespace
}  // namespace hm
