// The standard rejections of JSON routes and the query-string map, in the order the
// routes check them, plus the answer constructors.
#include "core/base/text.hpp"
#include "core/http/route_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace http = hm::http;
namespace json = hm::json;

namespace {

struct Mode {
  std::optional<std::string> mode;
  std::optional<std::string> cloud_region;
};

const json::Record<Mode>& mode_record() {
  static const json::Record<Mode> r{"UpdateModeRequest",
                                    {json::field("mode", &Mode::mode, json::Presence::nullable),
                                     json::field("cloud_region", &Mode::cloud_region, json::Presence::nullable)}};
  return r;
}

http::Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.path = "/_core/mode";
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(HttpRejections, ContentTypes) {
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;q=1", true},
      {" application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data+json", false},
      {"application/js on", false},
      {"application/json; charset=\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    const auto request = json_request("{}", c.content_type);
    EXPECT_EQ(http::is_json_content_type(request), c.accepted) << c.content_type.value_or("(none)");
    Mode out;
    const auto rejection = http::read_json_body(request, mode_record(), out);
    if (c.accepted) {
      EXPECT_FALSE(rejection.has_value());
    } else {
      ASSERT_TRUE(rejection.has_value());
      EXPECT_EQ(rejection->status, 415u);
      EXPECT_EQ(rejection->body, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(HttpRejections, BodyFaultsInOrder) {
  struct Case {
    std::string name;
    http::Request request;
    unsigned status;
    std::string body;
  };
  auto too_large = json_request("{}");
  too_large.body_too_large = true;
  too_large.body_error = "length limit exceeded";
  auto broken = json_request("");
  broken.body_error = "connection reset";
  auto too_large_not_json = json_request("{}", "text/plain");
  too_large_not_json.body_too_large = true;

  const std::vector<Case> cases = {
      {"not json wins over size", too_large_not_json, 415, "Expected request with `Content-Type: application/json`"},
      {"too large", too_large, 413, "Failed to buffer the request body: length limit exceeded"},
      {"transport", broken, 400, "Failed to buffer the request body: connection reset"},
      {"empty", json_request(""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"trailing", json_request("{} x"), 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
      {"nested syntax", json_request(R"({"mode":tru})"), 400,
       "Failed to parse the request body as JSON: expected ident at line 1 column 12"},
      {"type", json_request(R"({"mode":5})"), 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`, expected a string "
       "at line 1 column 9"},
      {"type before eof", json_request(R"({"mode":5,)"), 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`, expected a string "
       "at line 1 column 9"},
      {"duplicate", json_request(R"({"mode":"a","mode":null})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode` at line 1 column 18"},
      {"top level", json_request("5"), 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected struct "
       "UpdateModeRequest at line 1 column 1"},
      {"positional", json_request(R"(["a"])"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct UpdateModeRequest "
       "with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    Mode out;
    const auto rejection = http::read_json_body(c.request, mode_record(), out);
    ASSERT_TRUE(rejection.has_value()) << c.name;
    EXPECT_EQ(rejection->status, c.status) << c.name;
    EXPECT_EQ(rejection->body, c.body) << c.name;
    const std::string* type = http::find_header(rejection->headers, "Content-Type");
    ASSERT_NE(type, nullptr) << c.name;
    EXPECT_EQ(*type, "text/plain; charset=utf-8") << c.name;
  }
}

TEST(HttpRejections, BodyAtLimitIsRead) {
  // A body of exactly the limit is parsed (the transport flags only larger ones).
  std::string body = R"({"mode":"local-only","pad":")";
  body += std::string(http::json_body_limit - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), http::json_body_limit);
  Mode out;
  EXPECT_FALSE(http::read_json_body(json_request(body), mode_record(), out).has_value());
  EXPECT_EQ(out.mode, "local-only");
}

TEST(HttpQuery, Map) {
  struct Case {
    std::string query;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"orgId=a", {{"orgId", "a"}}},
      {"orgId=a&orgId=b", {{"orgId", "b"}}},
      {"q=hello+world&x=%41%2b%20", {{"q", "hello world"}, {"x", "A+ "}}},
      {"flag&=v&&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name=%E4%B8%AD", {{"name", "\xE4\xB8\xAD"}}},
      {"p=100%&q=%zz", {{"p", "100%"}, {"q", "%zz"}}},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.query = c.query;
    r.has_query = !c.query.empty();
    const auto result = http::read_query_map(r);
    EXPECT_FALSE(result.rejection.has_value()) << c.query;
    EXPECT_EQ(result.values, c.values) << c.query;
  }
}

TEST(HttpQuery, UndecodableIsRejected) {
  for (const std::string query : {"orgId=%FF", "%C3=x", "a=%E4%B8"}) {
    http::Request r;
    r.query = query;
    r.has_query = true;
    const auto result = http::read_query_map(r);
    ASSERT_TRUE(result.rejection.has_value()) << query;
    EXPECT_EQ(result.rejection->status, 400u);
    EXPECT_TRUE(result.rejection->body.starts_with("Failed to deserialize query string: invalid utf-8"))
        << result.rejection->body;
  }
}

TEST(HttpResponse, Constructors) {
  const auto sorted = http::Response::json(200, nlohmann::json{{"b", 1}, {"a", 0.5}});
  EXPECT_EQ(sorted.body, R"({"a":0.5,"b":1})");
  EXPECT_EQ(*http::find_header(sorted.headers, "content-type"), "application/json");

  nlohmann::ordered_json record;
  record["ok"] = true;
  record["engine"] = "x";
  EXPECT_EQ(http::Response::json(201, record).body, R"({"ok":true,"engine":"x"})");

  const auto text = http::Response::text(404, "nope");
  EXPECT_EQ(text.status, 404u);
  EXPECT_EQ(*http::find_header(text.headers, "CONTENT-TYPE"), "text/plain; charset=utf-8");

  const auto empty = http::Response::empty(204);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_TRUE(empty.headers.empty());
}

TEST(HttpHeaders, CaseInsensitiveLookup) {
  const http::Headers headers = {{"X-One", "1"}, {"x-one", "2"}, {"Host", "h"}};
  ASSERT_NE(http::find_header(headers, "x-ONE"), nullptr);
  EXPECT_EQ(*http::find_header(headers, "x-ONE"), "1");
  EXPECT_EQ(http::find_header(headers, "missing"), nullptr);
  EXPECT_TRUE(hm::text::ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(hm::text::ascii_iequals("Content-Type", "content-typ"));
}

TEST(HttpRejections, OptionalBody) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::optional<unsigned> status;  // none: accepted
    bool present;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "not json at all", std::nullopt, false},
      {std::nullopt, "", std::nullopt, false},
      {"application/json", R"({"mode":"x"})", std::nullopt, true},
      {"text/plain", "{}", 415u, false},
      {"application/json", "", 400u, false},
      {"application/json", R"({"mode":1})", 422u, false},
  };
  for (const auto& c : cases) {
    std::optional<Mode> out;
    const auto rejection = http::read_optional_json_body(json_request(c.body, c.content_type), mode_record(), out);
    EXPECT_EQ(rejection.has_value(), c.status.has_value()) << c.body;
    if (rejection && c.status) {
      EXPECT_EQ(rejection->status, *c.status) << c.body;
    }
    EXPECT_EQ(out.has_value(), c.present) << c.body;
  }
}
