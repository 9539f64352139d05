/*
 * Turns sets of fake environment variables into a `CoreConfig` and compares its fields with the
 * expected values, from no variables at all to blank, malformed and invalid UTF-8 ones. Each
 * `FakeEnv` installs itself as the source that `hm::env` reads, and `from_env` or
 * `default_knowledge_db_path` then looks names up through it. The object must therefore exist
 * before the read, and two of them should not overlap, since the destructor of either replaces the
 * source for both.
 */
#include "core/config/config.hpp"
#include "core/base/build_config.hpp"
#include "core/base/env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using hm::CoreConfig;

// Stands in for the environment while it lives. The source it installs keeps `this`, so lookups
// would still go to the first object after a copy or a move.
struct FakeEnv {
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    hm::env::set_source([this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      // A name outside the map counts as unset, so the variables of the machine running the tests
      // do not reach the results.
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    });
  }
  // Replaces the source that holds `this` before the map is destroyed.
  ~FakeEnv() { hm::env::set_source({}); }
  std::map<std::string, std::string> vars_;
};

TEST(CoreConfig, DefaultsWithNoVariables) {
  FakeEnv env({});
  auto c = CoreConfig::from_env();
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.api_upstream, "http://127.0.0.1:3200");
  EXPECT_EQ(c.web_upstream, "http://127.0.0.1:3100");
  // The build's own values, whatever the tree was configured with.
  EXPECT_EQ(c.update_manifest_url, hm::build::update_manifest_url);
  EXPECT_EQ(c.version, hm::build::version);
  // From here on the fields are optional: with no variable they hold no value, rather than an
  // empty text.
  EXPECT_FALSE(c.static_web_dir);
  EXPECT_FALSE(c.ollama_host);
  EXPECT_FALSE(c.cloud_base_url);
  EXPECT_FALSE(c.cloud_api_key);
  EXPECT_FALSE(c.private_ai_base_url);
  EXPECT_FALSE(c.update_download_dir);
  EXPECT_FALSE(c.web_hotfix_dir);
  EXPECT_FALSE(c.knowledge_db_path);
}

TEST(CoreConfig, PortParsing) {
  // One leading plus and leading zeros are accepted. Text that is not a whole number up to 65535
  // gives 0, the same as an unset variable: 65536 is one too many, and " 80" is not trimmed.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"8080", 8080}, {"+8080", 8080}, {"007", 7}, {"65535", 65535}, {"65536", 0}, {"-1", 0},  {"+", 0},
      {"-", 0},       {"", 0},         {" 80", 0}, {"80 ", 0},       {"8a", 0},    {"++1", 0}, {"99999999999", 0},
  };
  for (const auto& [value, expected] : cases) {
    FakeEnv env({{"HOLLOWMERE_CORE_PORT", value}});
    EXPECT_EQ(CoreConfig::from_env().port, expected) << "value '" << value << "'";
  }
}

TEST(CoreConfig, TextValues) {
  struct Case {
    std::map<std::string, std::string> vars;
    // Gets the whole configuration, since the rows look at different fields and one row looks at
    // two.
    std::function<void(const CoreConfig&)> check;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{{"HOLLOWMERE_WEB_UPSTREAM", ""}}, [](auto& c) { EXPECT_FALSE(c.web_upstream); }, "empty web upstream"},
      {{{"HOLLOWMERE_WEB_UPSTREAM", "  \t"}}, [](auto& c) { EXPECT_FALSE(c.web_upstream); }, "blank web upstream"},
      {{{"HOLLOWMERE_WEB_UPSTREAM", "http://x:1//"}}, [](auto& c) { EXPECT_EQ(c.web_upstream, "http://x:1"); }, "web"},
      {{{"HOLLOWMERE_CORE_HOST", " 0.0.0.0 "}}, [](auto& c) { EXPECT_EQ(c.host, " 0.0.0.0 "); }, "host blanks kept"},
      {{{"HOLLOWMERE_CORE_HOST", "   "}}, [](auto& c) { EXPECT_EQ(c.host, "127.0.0.1"); }, "blank host"},
      {{{"HOLLOWMERE_API_UPSTREAM", "http://a:1///"}},
       [](auto& c) { EXPECT_EQ(c.api_upstream, "http://a:1"); },
       "api slashes"},
      {{{"HOLLOWMERE_API_UPSTREAM", "http://a:1/ "}},
       [](auto& c) { EXPECT_EQ(c.api_upstream, "http://a:1/ "); },
       "api trailing blank stops stripping"},
      {{{"OLLAMA_HOST", "localhost:11434/"}},
       [](auto& c) { EXPECT_EQ(c.ollama_host, "http://localhost:11434"); },
       "bare ollama host"},
      {{{"OLLAMA_HOST", " https://gpu:1/ "}},
       [](auto& c) { EXPECT_EQ(c.ollama_host, "https://gpu:1"); },
       "ollama with scheme"},
      {{{"OLLAMA_HOST", "HTTP://gpu:1"}},
       [](auto& c) { EXPECT_EQ(c.ollama_host, "http://HTTP://gpu:1"); },
       "capital scheme not recognised"},
      {{{"HOLLOWMERE_CLOUD_BASE_URL", " /// "}}, [](auto& c) { EXPECT_FALSE(c.cloud_base_url); }, "cloud slashes"},
      {{{"HOLLOWMERE_CLOUD_BASE_URL", " https://c/v1/ "}},
       [](auto& c) { EXPECT_EQ(c.cloud_base_url, "https://c/v1"); },
       "cloud trimmed"},
      {{{"HOLLOWMERE_PRIVATE_AI_BASE_URL", "https://p//"}},
       [](auto& c) { EXPECT_EQ(c.private_ai_base_url, "https://p"); },
       "private"},
      {{{"HOLLOWMERE_CLOUD_API_KEY", " k "}}, [](auto& c) { EXPECT_EQ(c.cloud_api_key, "k"); }, "key trimmed"},
      {{{"HOLLOWMERE_KNOWLEDGE_DB", ":memory:"}},
       [](auto& c) { EXPECT_EQ(c.knowledge_db_path, ":memory:"); },
       "memory db"},
      {{{"HOLLOWMERE_STATIC_WEB_DIR", " dist "}},
       [](auto& c) { EXPECT_EQ(c.static_web_dir, " dist "); },
       "static dir unchanged"},
      {{{"HOLLOWMERE_UPDATE_MANIFEST_URL", "https://m/x.json/"}},
       [](auto& c) { EXPECT_EQ(c.update_manifest_url, "https://m/x.json/"); },
       "manifest unchanged"},
      {{{"HOLLOWMERE_UPDATE_DOWNLOAD_DIR", " /d "}, {"HOLLOWMERE_WEB_HOTFIX_DIR", " /h "}},
       [](auto& c) {
         EXPECT_EQ(c.update_download_dir, "/d");
         EXPECT_EQ(c.web_hotfix_dir, "/h");
       },
       "updater dirs"},
      {{{"HOLLOWMERE_CORE_HOST", "\xff\xfe"}},
       [](auto& c) { EXPECT_EQ(c.host, "127.0.0.1"); },
       "invalid UTF-8 counts as unset"},
  };
  for (const auto& c : cases) {
    // Lives for one row, so its variables do not carry over to the next.
    FakeEnv env(c.vars);
    SCOPED_TRACE(c.what);
    c.check(CoreConfig::from_env());
  }
}

TEST(CoreConfig, DefaultKnowledgeDbPath) {
  // A blank HOME still ends the search: it leads to the temporary directory even though
  // USERPROFILE is set.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"HOLLOWMERE_DATA_DIR", " /data "}}, "/data/knowledge.sqlite"},
      {{{"HOME", "/home/u"}}, "/home/u/.hollowmere/knowledge.sqlite"},
      {{{"USERPROFILE", "/users/u"}}, "/users/u/.hollowmere/knowledge.sqlite"},
      {{{"HOME", " "}, {"USERPROFILE", "/users/u"}}, "TMP/hollowmere/knowledge.sqlite"},
      {{}, "TMP/hollowmere/knowledge.sqlite"},
  };
  const auto tmp = std::filesystem::temp_directory_path().string();
  for (const auto& [vars, expected] : cases) {
    FakeEnv env(vars);
    std::string want = expected;
    // The temporary directory is known only at run time, so TMP marks its place. Dropping the four
    // characters of "TMP/" leaves a relative path; with the slash kept, the join would discard
    // `tmp`.
    if (want.starts_with("TMP")) want = (std::filesystem::path(tmp) / want.substr(4)).string();
    EXPECT_EQ(hm::default_knowledge_db_path(), want);
  }
}

}  // namespace

namespace {

TEST(CoreConfig, ListenHost) {
  // Brackets come off only as a pair around the whole text: "[]" becomes empty, while "[" and
  // "[::1]:80" stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[::1]", "::1"},           {"[::]", "::"}, {"::1", "::1"}, {"127.0.0.1", "127.0.0.1"},
      {"localhost", "localhost"}, {"[", "["},     {"[]", ""},     {"[::1]:80", "[::1]:80"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(hm::listen_host(host), expected) << host;
  // The configured value itself is kept as given.
  FakeEnv env({{"HOLLOWMERE_CORE_HOST", std::string("[::1]")}});
  EXPECT_EQ(CoreConfig::from_env().host, "[::1]");
}

}  // namespace
