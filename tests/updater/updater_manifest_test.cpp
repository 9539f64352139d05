// The release manifest and the update check: the manifest records with their strictness,
// alternative names and notes shapes, the platform choice, the check against a fake
// release server (failures, redirects, chunked and short bodies) and its route.
#include "core/http/http_client.hpp"
#include "core/updater/updater.hpp"

#include "support/async_runner.hpp"
#include "support/eventually.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

namespace {

using hm::ReleaseManifest;
using hm::UpdateCheckResult;
using hm::test::FakeReleaseServer;
using hm::test::FakeResponse;

ReleaseManifest read_ok(const std::string& text) {
  ReleaseManifest manifest;
  hm::json::ReadError error;
  EXPECT_TRUE(hm::parse_release_manifest(text, manifest, error)) << text << ": " << error.full();
  return manifest;
}

TEST(ReleaseManifest, AcceptsTheDocumentsItShould) {
  struct Case {
    std::string text;
    std::function<void(const ReleaseManifest&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.3.18"})",
       [](const ReleaseManifest& m) {
         EXPECT_EQ(m.version, "0.3.18");
         EXPECT_FALSE(m.release_date || m.notes || m.platforms || m.macos || m.web_bundle);
       }},
      {" \n{\"version\":\" 1.0 \",\"releaseDate\":\"2026-12-01\"}\t\n",
       [](const ReleaseManifest& m) {
         EXPECT_EQ(m.version, " 1.0 ");  // taken as it stands
         EXPECT_EQ(m.release_date, "2026-12-01");
       }},
      {R"({"version":"1","release_date":"d"})", [](const ReleaseManifest& m) { EXPECT_EQ(m.release_date, "d"); }},
      {R"({"version":"1","notes":"one"})", [](const ReleaseManifest& m) { EXPECT_EQ(m.notes, "one"); }},
      {R"({"version":"1","notes":["a","b"]})", [](const ReleaseManifest& m) { EXPECT_EQ(m.notes, "a\nb"); }},
      {R"({"version":"1","notes":[]})", [](const ReleaseManifest& m) { EXPECT_EQ(m.notes, ""); }},
      {R"({"version":"1","notes":null,"platforms":null,"macos":null,"webBundle":null})",
       [](const ReleaseManifest& m) { EXPECT_FALSE(m.notes || m.platforms || m.macos || m.web_bundle); }},
      {R"({"Version":"x","version":"1","extra":{"deep":[1,{"a":null}]},
          "platforms":{"macos":{"url":"u","size":12,"other":true},"beos":{}},
          "macos":{"url":"top","filename":"f.dmg","sha256":"AB","version":"2"},
          "windows":{"url":"w"},"linux":{"url":"l"},
          "web_bundle":{"version":"0.3.17-web.2","min_app_version":"0.3.17","url":"b","sha256":null,"x":1}})",
       [](const ReleaseManifest& m) {
         ASSERT_TRUE(m.platforms && m.platforms->macos);
         EXPECT_EQ(m.platforms->macos->url, "u");
         EXPECT_EQ(m.platforms->macos->size, 12u);
         EXPECT_FALSE(m.platforms->windows);
         EXPECT_EQ(m.macos->filename, "f.dmg");
         EXPECT_EQ(m.windows->url, "w");
         EXPECT_EQ(m.linux->url, "l");
         ASSERT_TRUE(m.web_bundle);
         EXPECT_EQ(m.web_bundle->min_app_version, "0.3.17");
         EXPECT_EQ(m.web_bundle->url, "b");
         EXPECT_FALSE(m.web_bundle->sha256);
       }},
      {R"(["0.3.18",null,["x"],null,null,null,null,null])",
       [](const ReleaseManifest& m) {
         EXPECT_EQ(m.version, "0.3.18");
         EXPECT_EQ(m.notes, "x");
       }},
  };
  for (const auto& c : cases) c.check(read_ok(c.text));
}

TEST(ReleaseManifest, RefusesTheDocumentsItShould) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `version`"},
      {R"({"version":3})", "invalid type"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1","releaseDate":"a","release_date":"b"})", "duplicate field `releaseDate`"},
      {R"({"version":"1","notes":5})", "data did not match any variant of untagged enum NotesField"},
      {R"({"version":"1","notes":["a",1]})", "data did not match any variant of untagged enum NotesField"},
      {R"({"version":"1","notes":{"a":"b"}})", "data did not match any variant of untagged enum NotesField"},
      {R"({"version":"1","webBundle":{"version":"2"}})", "missing field `url`"},
      {R"({"version":"1","webBundle":{"version":"2","url":"u"},"web_bundle":null})", "duplicate field `webBundle`"},
      {R"({"version":"1","web_bundle":{"version":"2","url":"u","minAppVersion":"1","min_app_version":"1"}})",
       "duplicate field `minAppVersion`"},
      {R"({"version":"1","macos":{"size":-1}})", "invalid value"},
      {R"({"version":"1","macos":{"size":1.5}})", "invalid type"},
      {R"({"version":"1","macos":{"size":"12"}})", "invalid type"},
      {R"({"version":"1","macos":{"url":7}})", "invalid type"},
      {R"({"version":"1","platforms":{"macos":"x"}})", "invalid type"},
      {R"({"version":"1"} x)", "trailing characters"},
      {R"(["1"])", "invalid length 1, expected struct ReleaseManifest with 8 elements"},
  };
  for (const auto& [text, message] : cases) {
    ReleaseManifest manifest;
    hm::json::ReadError error;
    EXPECT_FALSE(hm::parse_release_manifest(text, manifest, error)) << text;
    EXPECT_NE(error.full().find(message), std::string::npos) << text << " gave " << error.full();
  }
}

TEST(ReleaseManifest, TheMacosEntryInsidePlatformsComesFirst) {
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1","platforms":{"macos":{"url":"inner"}},"macos":{"url":"top"}})", "inner"},
      {R"({"version":"1","platforms":{"macos":null},"macos":{"url":"top"}})", "top"},
      {R"({"version":"1","platforms":{"windows":{"url":"w"}},"macos":{"url":"top"}})", "top"},
      {R"({"version":"1","windows":{"url":"w"},"linux":{"url":"l"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto manifest = read_ok(c.text);
    const auto* entry = hm::macos_entry(manifest);
    EXPECT_EQ(entry ? entry->url : std::nullopt, c.url) << c.text;
    EXPECT_EQ(entry == nullptr, !c.url.has_value()) << c.text;
  }
}

TEST(HttpStatusText, StandardPhrasesAndTheUnknown) {
  EXPECT_EQ(hm::http_status_text(404), "404 Not Found");
  EXPECT_EQ(hm::http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(hm::http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(hm::http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(hm::http_status_text(299), "299 <unknown status code>");
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheckResult check(const std::string& url, const std::string& current = "0.3.17") {
    auto client = std::make_shared<hm::http::HttpClient>(runner.executor(), hm::http::update_client_config("0.3.17"));
    return runner.run(hm::check_for_update(client, url, current, manager));
  }

  hm::test::AsyncRunner runner;
  FakeReleaseServer release;
  hm::UpdateManager manager{std::filesystem::path("/nonexistent/dl"), std::filesystem::path("/nonexistent/hf")};
};

TEST_F(UpdateCheck, AManifestWithOnlyAVersionAnswersEveryKeyInOrder) {
  release.set_manifest(R"({"version":"0.3.18"})");
  const auto result = check(release.manifest_url());
  auto expected = nlohmann::ordered_json::parse(
      R"({"ok":true,"current_version":"0.3.17","latest_version":"0.3.18","update_available":true,)"
      R"("download_url":null,"sha256":null,"size":null,"release_date":null,"notes":null,"error":null})");
  expected["download_state"] = manager.download_state().to_json();
  EXPECT_EQ(result.to_json().dump(), expected.dump());

  const auto requests = release.requests_to(FakeReleaseServer::manifest_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, FakeReleaseServer::manifest_path);
  ASSERT_NE(requests[0].header("user-agent"), nullptr);
  EXPECT_EQ(*requests[0].header("user-agent"), "Hollowmere/0.3.17");
}

TEST_F(UpdateCheck, TheEntryAndTheManifestFillTheResult) {
  release.set_manifest(R"({"version":"0.3.18","releaseDate":"2026-12-01","notes":["a","b"],
      "platforms":{"macos":{"url":"https://r.example/x.dmg","sha256":"ABCDEF","size":73400320,"version":"0.4.0"}},
      "webBundle":{"version":"0.3.17-web.2","url":"https://r.example/w.tgz"}})");
  const auto result = check(release.manifest_url());
  const std::string json = result.to_json().dump();
  EXPECT_EQ(
      json.substr(0, json.find(",\"download_state\"")),
      R"({"ok":true,"current_version":"0.3.17","latest_version":"0.4.0","update_available":true,)"
      R"("download_url":"https://r.example/x.dmg","sha256":"ABCDEF","size":73400320,)"
      R"("release_date":"2026-12-01","notes":"a\nb","error":null,)"
      R"("web_bundle":{"version":"0.3.17-web.2","minAppVersion":null,"url":"https://r.example/w.tgz","sha256":null})");
}

TEST_F(UpdateCheck, VersionsDecideWhetherAnUpdateIsAvailable) {
  struct Case {
    std::string manifest;
    std::string latest;
    bool available;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.3.17"})", "0.3.17", false},
      {R"({"version":"0.3.9"})", "0.3.9", false},
      {R"({"version":"0.3.17-hotfix"})", "0.3.17-hotfix", false},
      {R"({"version":"v0.4"})", "v0.4", true},
      {R"({"version":"0.3.18","macos":{"url":"u"}})", "0.3.18", true},  // no entry version: the manifest's
      {R"({"version":"0.3.18","macos":{"version":""}})", "", false},    // an empty text counts, as 0.0.0
  };
  for (const auto& c : cases) {
    release.set_manifest(c.manifest);
    const auto result = check(release.manifest_url());
    EXPECT_TRUE(result.ok) << c.manifest;
    EXPECT_EQ(result.latest_version, c.latest) << c.manifest;
    EXPECT_EQ(result.update_available, c.available) << c.manifest;
  }
}

TEST_F(UpdateCheck, FailuresAreReportedInsideTheResult) {
  const std::string base = release.manifest_url();
  release.set_manifest(R"({"version":"9"})");
  release.publish("/missing.json", FakeResponse{.status = 404, .body = "no"});
  release.publish("/busy.json", FakeResponse{.status = 503});
  release.publish("/odd.json", FakeResponse{.status = 599});
  release.publish("/notes.json", FakeResponse{.body = R"({"version":"9","notes":5})"});
  release.publish("/both-dates.json", FakeResponse{.body = R"({"version":"9","releaseDate":"a","release_date":"b"})"});
  release.publish("/bundle-without-url.json",
                  FakeResponse{.body = R"({"version":"9","macos":{"url":"u"},"webBundle":{"version":"1"}})"});
  release.publish("/short.json", FakeResponse{.body = R"({"version":"9"})", .declared_length = 200});
  release.publish("/html.json", FakeResponse{.body = "<html>"});
  const std::string too_many = release.redirect_chain("many", 11, base);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {release.server().url("/missing.json"), "HTTP 404 Not Found"},
      {release.server().url("/busy.json"), "HTTP 503 Service Unavailable"},
      {release.server().url("/odd.json"), "HTTP 599 <unknown status code>"},
      {release.server().url("/notes.json"), "invalid manifest json: error decoding response body"},
      {release.server().url("/both-dates.json"), "invalid manifest json: error decoding response body"},
      {release.server().url("/bundle-without-url.json"), "invalid manifest json: error decoding response body"},
      {release.server().url("/short.json"), "invalid manifest json: error decoding response body"},
      {release.server().url("/html.json"), "invalid manifest json: error decoding response body"},
      {"http://127.0.0.1:1/latest.json", "error sending request for url (http://127.0.0.1:1/latest.json)"},
      {too_many, "error following redirect for url ("},
      {"not a url", ""},
  };
  for (const auto& [url, error] : cases) {
    const auto result = check(url);
    EXPECT_FALSE(result.ok) << url;
    ASSERT_TRUE(result.error) << url;
    EXPECT_EQ(result.error->rfind(error, 0), 0u) << url << " gave " << *result.error;
    EXPECT_FALSE(result.error->empty());
    EXPECT_FALSE(result.update_available || result.latest_version || result.download_url || result.sha256 ||
                 result.size || result.release_date || result.notes || result.web_bundle)
        << url;
    EXPECT_TRUE(result.download_state) << url;
    EXPECT_EQ(result.to_json().dump().find("web_bundle"), std::string::npos);
  }
  // The eleventh redirect is not followed: the manifest itself was never fetched.
  EXPECT_TRUE(release.requests_to(FakeReleaseServer::manifest_path).empty());
}

TEST_F(UpdateCheck, RedirectsUpToTenAreFollowedAndChunkedBodiesRead) {
  release.set_manifest(R"({"version":"0.3.18"})");
  release.publish("/chunked.json",
                  FakeResponse{.body = R"({"version":"0.3.19","notes":"n"})", .chunked = true, .piece_size = 3});
  release.publish("/until-close.json", FakeResponse{.body = R"({"version":"0.3.20"})", .until_close = true});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {release.redirect_chain("one", 1, release.manifest_url()), "0.3.18"},
      {release.redirect_chain("ten", 10, release.manifest_url()), "0.3.18"},
      {release.server().url("/chunked.json"), "0.3.19"},
      {release.server().url("/until-close.json"), "0.3.20"},
  };
  for (const auto& [url, version] : cases) {
    const auto result = check(url);
    EXPECT_TRUE(result.ok) << url << ": " << result.error.value_or("");
    EXPECT_EQ(result.latest_version, version) << url;
  }
}

TEST_F(UpdateCheck, TheDownloadStateIsTheSharedOne) {
  hm::UpdateDownloadState running;
  running.status = hm::DownloadStatus::downloading;
  running.downloaded_bytes = 42;
  hm::UpdateManager(manager).set_download_state(running);
  release.set_manifest(R"({"version":"0.3.18"})", 500);
  const auto result = check(release.manifest_url());
  ASSERT_TRUE(result.download_state);
  EXPECT_EQ(*result.download_state, manager.download_state());
  EXPECT_EQ(result.download_state->downloaded_bytes, 42u);
}

TEST_F(UpdateCheck, UrlsAreAnsweredWithoutTheirUserInfo) {
  release.set_manifest(R"({"version":"0.4.0","macos":{"url":"https://u:s3cret@r.example/x.dmg?k=1"},
      "webBundle":{"version":"0.3.17-web.2","url":"https://u:s3cret@r.example/w.tgz"}})");
  auto result = check(release.manifest_url());
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.download_url, "https://r.example/x.dmg?k=1");
  ASSERT_TRUE(result.web_bundle);
  EXPECT_EQ(result.web_bundle->url, "https://r.example/w.tgz");

  // A redirect whose Location carries credentials.
  const std::string secret_place =
      "http://user:s3cret@127.0.0.1:" + std::to_string(release.server().port()) + FakeReleaseServer::manifest_path;
  release.publish("/hop", FakeResponse{.status = 302, .headers = {{"Location", secret_place}}});
  for (const std::string& url : {secret_place, release.server().url("/hop")}) {
    result = check(url);
    const std::string shown = result.to_json().dump();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("user:"), std::string::npos) << shown;
  }
}

// Through the gateway, with a manifest URL that holds user-info: no answer, error or
// state of the updater shows it.
TEST(UpdaterUrls, NothingTheUpdaterShowsCarriesUserInfo) {
  FakeReleaseServer release;
  release.set_manifest(R"({"version":"0.4.0"})");
  const std::string port = std::to_string(release.server().port());
  auto config = hm::test::test_config();
  config.update_manifest_url = "http://user:s3cret@127.0.0.1:" + port + FakeReleaseServer::manifest_path;
  config.version = "0.3.17";
  hm::test::TempDir temp("hm-updater-urls");
  config.update_download_dir = (temp.path() / "dl").string();
  config.web_hotfix_dir = (temp.path() / "hotfix").string();
  auto gateway = hm::test::TestGateway::start(config);
  const auto shows_no_secret = [](const std::string& text) {
    return text.find("s3cret") == std::string::npos && text.find("user:") == std::string::npos;
  };

  auto answer = gateway->get("/_core/update-check");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(shows_no_secret(answer.body)) << answer.body;
  const auto check = nlohmann::json::parse(answer.body);
  if (check["ok"] == false) {
    // Refused before anything was sent: the error names the URL without its user-info.
    EXPECT_NE(check["error"].get<std::string>().find("(" + release.manifest_url() + ")"), std::string::npos)
        << answer.body;
  }

  answer = gateway->post("/_core/web-hotfix/apply", "");
  EXPECT_TRUE(shows_no_secret(answer.body)) << answer.body;
  EXPECT_TRUE(shows_no_secret(gateway->get("/_core/web-hotfix/status").body));

  release.publish("/x.dmg", FakeResponse{.body = "installer"});
  answer = gateway->post("/_core/update-download", R"({"url":"http://user:s3cret@127.0.0.1:)" + port + R"(/x.dmg"})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(shows_no_secret(answer.body)) << answer.body;
  nlohmann::json state;
  ASSERT_TRUE(hm::test::eventually([&] {
    state = nlohmann::json::parse(gateway->get("/_core/update-status").body);
    return state["status"] == "ready" || state["status"] == "error";
  }));
  EXPECT_TRUE(shows_no_secret(state.dump())) << state.dump();
}

TEST(UpdateCheckRoute, AnswersTwoHundredWithTheRecordAlsoOnFailure) {
  FakeReleaseServer release;
  auto config = hm::test::test_config();
  config.update_manifest_url = release.manifest_url();
  config.version = "0.3.17";
  auto gateway = hm::test::TestGateway::start(config);

  release.set_manifest(R"({"version":"0.4.0","macos":{"url":"https://r.example/x.dmg"}})");
  auto answer = gateway->get("/_core/update-check");
  EXPECT_EQ(answer.status, 200u);
  auto body = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["latest_version"], "0.4.0");
  EXPECT_EQ(body["download_url"], "https://r.example/x.dmg");
  EXPECT_EQ(body["download_state"]["status"], "idle");

  release.set_manifest("gone", 404);
  answer = gateway->get("/_core/update-check");
  EXPECT_EQ(answer.status, 200u);
  body = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "HTTP 404 Not Found");
  EXPECT_TRUE(body.contains("download_state"));
  EXPECT_FALSE(body.contains("web_bundle"));
}

}  // namespace
