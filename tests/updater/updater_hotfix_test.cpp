// Web hotfix bundles: eligibility, the member check of an archive's listing, the apply
// against a fake release server with bundles made by the real tar (every reason in its
// order, hostile archives, the size bounds, the swap and its rollback, one apply at a
// time), the status and the two routes.
#include "core/http/http_client.hpp"
#include "core/updater/updater.hpp"

#include "support/async_runner.hpp"
#include "support/env_scope.hpp"
#include "support/eventually.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <future>

namespace {

namespace fs = std::filesystem;
using hm::WebHotfixApplyResult;
using hm::test::FakeGate;
using hm::test::FakeReleaseServer;
using hm::test::FakeResponse;
using hm::test::read_file;
using hm::test::run_shell;
using hm::test::tree_snapshot;
using hm::test::write_file;

TEST(WebHotfixEligibility, NewerOrTheProgramVersionWithAWebSuffix) {
  struct Case {
    std::string app;
    std::string web;
    bool eligible;
  };
  // A bundle qualifies if its triple is newer, or if its text is the program version followed by
  // "-web.". The second rule is needed because "0.3.17-web.2" parses to the same triple as
  // "0.3.17" and so is not newer. The dot is part of the suffix, which is why "0.3.17-webx" fails,
  // while "0.3.17-web." passes with nothing after it. Blanks and a leading v are taken off on
  // either side first.
  const std::vector<Case> cases = {
      {"0.3.17", "0.3.17", false},          {"0.3.17", "0.3.17-web.2", true},
      {"0.3.17", " v0.3.17-web.1\n", true}, {"v0.3.17", "0.3.17-web.1", true},
      {"0.3.17", "0.3.18", true},           {"0.3.17", "V0.4", true},
      {"0.3.17", "0.3.16-web.9", false},    {"0.3.17", "0.3.17-webx", false},
      {"0.3.17", "0.3.17-web.", true},      {"0.3.17", "", false},
      {"0.3.17", " vvV ", false},           {"0.3.17", "0.3.9", false},
      {"garbage", "0.0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hm::is_web_hotfix_eligible(c.app, c.web), c.eligible) << c.app << " / " << c.web;
}

TEST(BundleListing, OnlyRegularFilesAndDirectoriesInsideTheBundle) {
  // These lines have the form of a verbose tar listing with quoted names. The third name holds an
  // escaped quote and an escaped line break, which must neither end the name nor the line. The
  // fourth contains two dots that are only part of a longer name, so it does not step up a
  // directory.
  const std::string ok_lines =
      "drwxr-xr-x 0/0               0 2026-12-26 16:08:02 \"./\"\n"
      "-rw-r--r-- 1000/1000       120 2026-12-26 16:08:02 \"./index.html\"\n"
      "-rw-r--r-- 0/0               5 2026-12-26 16:08:02 \"./assets/we ird\\\"name\\nnl\"\n"
      "-rw-r--r-- 0/0               3 2026-12-26 16:08:02 \"\\303\\251..x\"\n";
  EXPECT_TRUE(hm::check_bundle_listing(ok_lines, 1000));
  // An empty listing passes here. That a bundle has an index.html is not this function's concern,
  // and apply tests it separately.
  EXPECT_TRUE(hm::check_bundle_listing("", 0));
  EXPECT_TRUE(hm::check_bundle_listing(ok_lines, 128));  // 120 + 5 + 3 bytes
  EXPECT_FALSE(hm::check_bundle_listing(ok_lines, 127));

  // The first character gives the kind of member, and only "-" and "d" pass. A device line has
  // "1,3" where the size should be, and is still refused for its kind. Any ".." component is
  // refused, even in "a/..", which would lead back to the bundle itself. Lines that cannot be read
  // in full are refused too, never skipped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"lrwxrwxrwx 0/0 0 2026-12-26 16:08:02 \"./lnk\" -> \"/etc/passwd\"", "neither a regular file nor a directory"},
      {"hrw-r--r-- 0/0 0 2026-12-26 16:08:02 \"./hard\" link to \"./index.html\"", "neither"},
      {"prw-r--r-- 0/0 0 2026-12-26 16:08:02 \"./fifo\"", "neither"},
      {"crw-r--r-- 0/0 1,3 2026-12-26 16:08:02 \"./null\"", "neither"},
      {"brw-r--r-- 0/0 8,0 2026-12-26 16:08:02 \"./disk\"", "neither"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 \"/tmp/x\"", "absolute"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 \"../x\"", "leaves the bundle"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 \"a/../../x\"", "leaves the bundle"},
      {"drwxr-xr-x 0/0 0 2026-12-26 16:08:02 \"a/..\"", "leaves the bundle"},
      {"drwxr-xr-x 0/0 0 2026-12-26 16:08:02 \"\"", "absolute or empty"},
      {"-rw-r--r-- 0/0 99999999999999999999999 2026-12-26 16:08:02 \"x\"", "size"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 x", "name"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 \"x\" trailing", "unreadable"},
      {"-rw-r--r-- 0/0 1 2026-12-26 16:08:02 \"unterminated", "name"},
      {"garbage", "unreadable"},
  };
  for (const auto& [line, reason] : refused) {
    // The good lines come first, so the check has to go on past them to find the bad one. The
    // bound of 1 GiB is far above the sizes in them, so the refusals cannot come from the total.
    auto checked = hm::check_bundle_listing(ok_lines + line + "\n", 1ull << 30);
    ASSERT_FALSE(checked) << line;
    EXPECT_NE(checked.error().find(reason), std::string::npos) << line << " gave " << checked.error();
  }
}

// `target` is `prefix` followed by a stamp of milliseconds.
bool has_stamp(const std::string& target, const std::string& prefix) {
  // A target that is only the prefix has no stamp, and would otherwise pass the digit test below
  // with an empty text.
  if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return false;
  const auto stamp = target.substr(prefix.size());
  // The digits are tested first because std::stoull throws on other text, and && stops before it
  // is called. The stamp may lie up to 60,000 milliseconds back but not in the future.
  return stamp.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(stamp) + 60'000 >= hm::now_epoch_ms() && std::stoull(stamp) <= hm::now_epoch_ms();
}

void remove_tree(const fs::path& path) {
  // The error is dropped on purpose, so that a tree that is already gone does not throw.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

constexpr const char* app_version = "0.3.17";
// This has the same triple as the program version, so it is eligible through its suffix alone.
constexpr const char* web_version = "0.3.17-web.2";

// A hotfix directory with an earlier bundle and a neighbour file, a directory outside it
// that hostile archives aim at, and a release server publishing manifest and bundle.
class Hotfix : public ::testing::Test {
 protected:
  // The earlier bundle is itself an eligible one, web.1 for the same program. Each apply therefore
  // has something to lose, and a failed one must leave it as it was. The .version file beside
  // index.html is what tells which bundle is unpacked.
  Hotfix() {
    client = std::make_shared<hm::http::HttpClient>(runner.executor(), hm::http::update_client_config(app_version));
    write_file(data() / "web-dist" / "index.html", "old bundle");
    write_file(data() / "web-dist" / ".version", "0.3.17-web.1");
    write_file(data() / "notes.txt", "the user's own file");
    write_file(outside() / "existing", "outside");
  }

  fs::path data() const { return temp.path() / "home" / ".hollowmere"; }
  // Lies beside "home", three levels above the directory bundles are unpacked in. An archive name
  // that begins with "../../../outside/" would land exactly here if it were followed.
  fs::path outside() const { return temp.path() / "outside"; }

  // A bundle directory to fill; make_bundle archives it.
  fs::path source(const std::string& name = "bundle") {
    const fs::path dir = temp.path() / "sources" / name;
    // Asking twice for one name gives the same directory with the files of the first time still in
    // it, so tests that need a clean one use a name of their own.
    fs::create_directories(dir);
    return dir;
  }
  std::string standard_bundle() {
    const fs::path dir = source("standard");
    write_file(dir / "index.html", "<!doctype html>new");
    write_file(dir / "assets" / "app.js", "console.log(1)");
    return hm::test::make_tar_gz(dir);
  }

  void publish(const std::string& bundle, std::optional<std::string> sha = std::nullopt, std::string extra = "") {
    bundle_url = release.publish("/web/bundle.tgz", FakeResponse{.body = bundle});
    // The version and the URL are wrapped in blanks, so every test that goes through here also
    // shows that apply trims them. Only web_version without the blanks may appear in results and
    // in .version.
    nlohmann::json web{{"version", std::string(" ") + web_version + " "}, {"url", " " + bundle_url + " "}};
    if (sha) web["sha256"] = *sha;
    release.set_manifest(nlohmann::json{{"version", "0.3.17"}, {"webBundle", web}}.dump() + extra);
  }

  WebHotfixApplyResult apply(hm::WebHotfixLimits limits = {}, std::string version = app_version) {
    // Blocks until the whole apply is over, so the directory can be examined at once.
    // AppliesRunOneAtATime calls it from two threads for that reason.
    return runner.run(hm::check_and_apply_web_hotfix(client, release.manifest_url(), version, data(), limits));
  }

  // The client is built on the runner's executor, so the runner is declared before it and
  // destroyed after it.
  hm::test::TempDir temp{"hm-hotfix"};
  hm::test::AsyncRunner runner;
  FakeReleaseServer release;
  std::shared_ptr<hm::http::HttpClient> client;
  std::string bundle_url;
};

TEST_F(Hotfix, AnEligibleBundleIsUnpackedAndSwappedIn) {
  const std::string bundle = standard_bundle();
  std::string upper = hm::sha256_hex(bundle);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(bundle, " " + upper + " ");

  const auto result = apply();
  // Both sides are written out as text from a type that keeps the order of its keys, so the order
  // of the fields is tested too. The manifest names no least program version, and the result then
  // gives the running one.
  EXPECT_EQ(result.to_json().dump(), nlohmann::ordered_json({{"updated", true},
                                                             {"reason", "updated"},
                                                             {"web_version", web_version},
                                                             {"min_app_version", app_version},
                                                             {"active_dir", (data() / "web-dist").string()},
                                                             {"sha256", hm::sha256_hex(bundle)}})
                                         .dump());
  // The list is complete. It shows that the old index.html has been replaced, that neither a
  // staging nor a backup directory is left behind, and that the user's own file beside the bundle
  // is untouched.
  EXPECT_EQ(tree_snapshot(data()),
            (std::vector<std::string>{
                "notes.txt = the user's own file", "web-dist/", "web-dist/.version = 0.3.17-web.2", "web-dist/assets/",
                "web-dist/assets/app.js = console.log(1)", "web-dist/index.html = <!doctype html>new"}));
  EXPECT_EQ(hm::active_web_dist_dir(data(), app_version), data() / "web-dist");
  const auto manifest_requests = release.requests_to(FakeReleaseServer::manifest_path);
  ASSERT_EQ(manifest_requests.size(), 1u);
  // The stamp makes each manifest URL a new one, so a cache on the way cannot answer with an old
  // manifest.
  EXPECT_TRUE(has_stamp(manifest_requests[0].target, std::string(FakeReleaseServer::manifest_path) + "?t="))
      << manifest_requests[0].target;

  // Applied already: nothing is fetched but the manifest.
  const auto again = apply();
  EXPECT_EQ(again.reason, "already_synced");
  EXPECT_EQ(again.active_dir, (data() / "web-dist").string());
  // No digest is reported, because no bundle was read this time.
  EXPECT_FALSE(again.sha256);
  EXPECT_EQ(release.requests_to("/web/bundle.tgz").size(), 1u);
}

TEST_F(Hotfix, AManifestUrlWithAQueryGetsTheStampAfterAnAmpersand) {
  publish(standard_bundle());
  // The stamp has to join the query that is there. A second question mark would become part of the
  // channel's value, and the server would see neither a channel it knows nor a stamp.
  const auto result =
      runner.run(hm::check_and_apply_web_hotfix(client, release.manifest_url() + "?channel=beta", app_version, data()));
  EXPECT_EQ(result.reason, "updated");
  const auto requests = release.requests_to(FakeReleaseServer::manifest_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(has_stamp(requests[0].target, std::string(FakeReleaseServer::manifest_path) + "?channel=beta&t="))
      << requests[0].target;
}

TEST_F(Hotfix, EachCheckEndsWithItsReasonAndTouchesNothing) {
  const std::string bundle = standard_bundle();
  // The index.html lies one level down in "dist". Such a bundle unpacks well but is refused, since
  // the file has to be at the top.
  const std::string folder_bundle = [&] {
    const fs::path dir = source("folder");
    write_file(dir / "dist" / "index.html", "nested");
    return hm::test::make_tar_gz(dir);
  }();
  // A directory with something in it takes the place of the .version file. The bundle passes every
  // earlier check, and only writing the version into it fails.
  const std::string version_dir_bundle = [&] {
    const fs::path dir = source("version-dir");
    write_file(dir / "index.html", "x");
    fs::create_directories(dir / ".version" / "inside");
    return hm::test::make_tar_gz(dir);
  }();
  const std::string bundle_json =
      nlohmann::json{{"version", web_version}, {"url", release.server().url("/b.tgz")}}.dump();
  // The bundle entry is pasted in as text, so a case can leave out fields, blank them or choose
  // between the spellings "minAppVersion" and "min_app_version".
  auto manifest_with = [&](const std::string& web) { return R"({"version":"0.3.17","webBundle":)" + web + "}"; };

  struct Case {
    std::string label;
    std::string manifest;
    FakeResponse bundle;
    std::string reason;
    std::optional<std::string> web_version{};
    std::optional<std::string> min_app_version{};
    // A digest is reported once the whole bundle has been read, so a case has one from the digest
    // check onwards and none if the download failed.
    bool has_sha = false;
    hm::WebHotfixLimits limits{};
    unsigned manifest_status = 200;
  };
  // The cases follow the order of the checks: manifest, bundle entry, its fields, least program
  // version, eligibility, download, digest, unpacking and the version file. The result holds just
  // what was known when it stopped, so the version is still absent for an incomplete entry. A
  // blank least version counts as none, and the running version is reported. In the case with a
  // bound of 20 bytes the files have 18 and 14, so neither breaks it alone and only their sum of
  // 32 does.
  const std::vector<Case> cases = {
      {"manifest missing", "{}", {}, "manifest_unreachable", {}, {}, false, {}, 404},
      {"manifest invalid", R"({"version":"1","notes":5})", {}, "manifest_invalid"},
      {"no bundle", R"({"version":"0.3.18"})", {}, "no_web_bundle"},
      {"blank version",
       manifest_with(R"({"version":"  ","url":"http://x/b"})"),
       {},
       "incomplete_web_bundle",
       {},
       app_version},
      {"blank url",
       manifest_with(R"({"version":"0.3.18","url":" ","minAppVersion":" 0.3.1 "})"),
       {},
       "incomplete_web_bundle",
       {},
       "0.3.1"},
      {"needs a newer program",
       manifest_with(R"({"version":"0.4.0","url":"http://x/b","min_app_version":"0.4.0"})"),
       {},
       "requires_full_installer",
       "0.4.0",
       "0.4.0"},
      {"already in the program",
       manifest_with(R"({"version":"v0.3.17","url":"http://x/b","minAppVersion":" "})"),
       {},
       "already_bundled",
       "v0.3.17",
       app_version},
      {"bundle missing", manifest_with(bundle_json), {.status = 404}, "download_failed", web_version, app_version},
      {"bundle empty", manifest_with(bundle_json), {.body = ""}, "download_read_failed", web_version, app_version},
      {"bundle cut short",
       manifest_with(bundle_json),
       {.body = bundle, .declared_length = bundle.size() + 10},
       "download_read_failed",
       web_version,
       app_version},
      {"bundle over the default bound",
       manifest_with(bundle_json),
       {.body = bundle, .declared_length = (256ull << 20) + 1},
       "download_read_failed",
       web_version,
       app_version},
      {"bundle over a bound, no length",
       manifest_with(bundle_json),
       {.body = bundle, .chunked = true, .piece_size = 100},
       "download_read_failed",
       web_version,
       app_version,
       false,
       {.max_bundle_bytes = 50}},
      {"digest differs",
       manifest_with(R"({"version":"0.3.17-web.2","url":")" + release.server().url("/b.tgz") + R"(","sha256":")" +
                     std::string(64, '0') + R"("})"),
       {.body = bundle},
       "sha256_mismatch",
       web_version,
       app_version,
       true},
      {"not an archive",
       manifest_with(bundle_json),
       {.body = "plain text"},
       "extract_failed",
       web_version,
       app_version,
       true},
      {"index.html inside a folder",
       manifest_with(bundle_json),
       {.body = folder_bundle},
       "extract_failed",
       web_version,
       app_version,
       true},
      {"unpacks to more than a bound",
       manifest_with(bundle_json),
       {.body = bundle},
       "extract_failed",
       web_version,
       app_version,
       true,
       {.max_unpacked_bytes = 20}},
      {".version is a directory",
       manifest_with(bundle_json),
       {.body = version_dir_bundle},
       "version_write_failed",
       web_version,
       app_version,
       true},
  };
  for (const auto& c : cases) {
    release.set_manifest(c.manifest, c.manifest_status);
    release.publish("/b.tgz", c.bundle);
    // Taken anew for each case, and compared after the apply. An exact match also means that no
    // staging directory or partly read bundle was left behind.
    const auto before = tree_snapshot(data());
    const auto result = apply(c.limits);
    EXPECT_FALSE(result.updated) << c.label;
    EXPECT_EQ(result.reason, c.reason) << c.label;
    EXPECT_EQ(result.web_version, c.web_version) << c.label;
    EXPECT_EQ(result.min_app_version, c.min_app_version) << c.label;
    EXPECT_EQ(result.sha256.has_value(), c.has_sha || c.reason == "sha256_mismatch") << c.label;
    EXPECT_FALSE(result.active_dir) << c.label;
    EXPECT_EQ(tree_snapshot(data()), before) << c.label;
  }
  // Nothing answers on port 1.
  auto unreachable =
      runner.run(hm::check_and_apply_web_hotfix(client, "http://127.0.0.1:1/latest.json", app_version, data()));
  // A server that cannot be reached and one that answers 404 give the same reason, so the caller
  // cannot tell them apart by it.
  EXPECT_EQ(unreachable.reason, "manifest_unreachable");
}

TEST_F(Hotfix, HostileArchivesAreRefusedBeforeAnythingIsUnpacked) {
  const std::string outside_dir = outside().string();
  struct Case {
    std::string label;
    // Fills the directory it is given and returns the bytes of the finished archive.
    std::function<std::string(const fs::path& dir)> make;
  };
  const std::vector<Case> cases = {
      {"a name with ..",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         write_file(dir / "evil", "planted");
         // The file has a plain name on disk and gets the hostile one only inside the archive.
         // From the staging directory the three steps up lead through the hotfix directory and
         // "home" to the directory that holds "outside".
         return hm::test::make_tar_gz(dir, {"index.html", "evil"}, {"--transform=s,^evil,../../../outside/evil,"});
       }},
      {"an absolute name",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         // The planted file is made in a directory of its own and renamed in the archive to a path
         // inside "outside". The -P option keeps the leading slash, which tar would strip
         // otherwise. The source is removed at once, so only unpacking could put a file there.
         write_file(fs::path(outside_dir + "-source") / "planted", "planted");
         const auto bytes = hm::test::make_tar_gz(dir, {"index.html", outside_dir + "-source/planted"},
                                                  {"-P", "--transform=s,-source/,/,"});
         fs::remove_all(outside_dir + "-source");
         return bytes;
       }},
      {"a link to outside",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         fs::create_directory_symlink(outside_dir, dir / "link");
         return hm::test::make_tar_gz(dir, {"index.html", "link"});
       }},
      {"a link, then a file through it",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         fs::create_directory_symlink(outside_dir, dir / "link");
         write_file(dir / "linkdir" / "planted", "planted");
         // The file is stored as "link/planted", right after the link itself. Unpacking in that
         // order would follow the new link and write into "outside", although neither name is
         // absolute or holds a "..".
         return hm::test::make_tar_gz(dir, {"index.html", "link", "linkdir/planted"}, {"--transform=s,^linkdir,link,"});
       }},
      {"a hard link",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         fs::create_hard_link(dir / "index.html", dir / "hard");
         // The order matters: index.html is stored first as a file, and the second name for the
         // same file then becomes a link member.
         return hm::test::make_tar_gz(dir, {"index.html", "hard"});
       }},
      {"a FIFO",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return hm::test::make_tar_gz(dir, {"index.html", "fifo"});
       }},
      {"a bomb over the default bound",
       [&](const fs::path& dir) {
         write_file(dir / "index.html", "x");
         write_file(dir / "big", "");
         // The file is one byte longer than 1 GiB. Stored as sparse it makes a tiny archive, so
         // the bundle passes the bound on its download and has to be stopped by the size in its
         // listing.
         fs::resize_file(dir / "big", (1ull << 30) + 1);  // sparse: nothing is written
         return hm::test::make_tar_gz(dir, {"index.html", "big"}, {"--sparse"});
       }},
  };
  for (const auto& c : cases) {
    const fs::path dir = source(c.label);
    const std::string bundle = c.make(dir);
    publish(bundle);
    const auto before = tree_snapshot(data());
    const auto outside_before = tree_snapshot(outside());
    const auto result = apply();
    EXPECT_EQ(result.reason, "extract_failed") << c.label;
    // The digest shows that the bundle was read in full, so the refusal comes from its content and
    // not from a failed download.
    EXPECT_EQ(result.sha256, hm::sha256_hex(bundle)) << c.label;
    EXPECT_EQ(tree_snapshot(data()), before) << c.label;
    // The hotfix directory could look right while a file had been planted elsewhere, so the target
    // of the hostile names is compared as well.
    EXPECT_EQ(tree_snapshot(outside()), outside_before) << c.label;
    EXPECT_FALSE(fs::exists(fs::path("/evil"))) << c.label;
  }
}

TEST_F(Hotfix, EveryMemberCountsAndNamesAreBounded) {
  struct Case {
    std::string label;
    std::function<std::string(const fs::path& dir)> make;
    hm::WebHotfixLimits limits;
    std::string reason;
  };
  // `count` empty directories (or empty files) beside index.html.
  auto many = [](int count, bool directories) {
    // The values are captured by copy because the returned function is called long after many()
    // has returned. Empty members add nothing to the unpacked size, so a bound on bytes alone
    // would let any number of them through.
    return [count, directories](const fs::path& dir) {
      write_file(dir / "index.html", "x");
      for (int i = 0; i < count; ++i) {
        if (directories)
          fs::create_directories(dir / "d" / std::to_string(i));
        else
          write_file(dir / "e" / std::to_string(i), "");
      }
      return hm::test::make_tar_gz(dir);
    };
  };
  // index.html and one file stored under a name of `length` bytes.
  auto long_name = [](std::size_t length) {
    return [length](const fs::path& dir) {
      write_file(dir / "index.html", "x");
      write_file(dir / "short", "planted");
      std::string name;
      while (name.size() + 2 < length) name += "a/";
      // Fills up to the exact length. For 300 the loop stops at 298 and two letters follow; for
      // 301 it stops at 300 and one follows. Each component stays one or two letters long, so the
      // file system's limit for a single name plays no part, only the length of the whole.
      name.append(length - name.size(), 'n');
      // The pattern is anchored at both ends, so it renames this one file and leaves index.html as
      // it is.
      return hm::test::make_tar_gz(dir, {"index.html", "short"}, {"--transform=s,^short$," + name + ","});
    };
  };
  const std::vector<Case> cases = {
      // "./", index.html, "d/" and the directories: 13 members.
      {"members within a bound", many(10, true), {.max_members = 13}, "updated"},
      {"empty directories past a bound", many(10, true), {.max_members = 12}, "extract_failed"},
      {"empty files past a bound", many(10, false), {.max_members = 12}, "extract_failed"},
      {"empty directories past the default bound", many(20'000, true), {}, "extract_failed"},
      {"a name within a bound", long_name(300), {.max_name_bytes = 300}, "updated"},
      {"a name past a bound", long_name(301), {.max_name_bytes = 300}, "extract_failed"},
      {"a name past the default bound", long_name(4097), {}, "extract_failed"},
      {"a name longer than a listing line may be", long_name(20'000), {}, "extract_failed"},
  };
  for (const auto& c : cases) {
    // Some cases end in "updated" and leave web_version in place. Without putting the earlier
    // bundle back, the next round would stop at "already_synced" and never look at its archive.
    remove_tree(data() / "web-dist");
    write_file(data() / "web-dist" / "index.html", "old bundle");
    write_file(data() / "web-dist" / ".version", "0.3.17-web.1");
    const std::string bundle = c.make(source(c.label));
    publish(bundle);
    const auto before = tree_snapshot(data());
    const auto result = apply(c.limits);
    EXPECT_EQ(result.reason, c.reason) << c.label;
    if (c.reason != "updated") {
      EXPECT_EQ(tree_snapshot(data()), before) << c.label;
    }
    // Written out in full and not compared with an earlier snapshot, so a change made in any round
    // before this one would be seen too.
    EXPECT_EQ(tree_snapshot(outside()), std::vector<std::string>{"existing = outside"}) << c.label;
  }
}

TEST_F(Hotfix, ModesAreNeverTakenFromTheArchive) {
  const fs::path dir = source("modes");
  write_file(dir / "index.html", "<!doctype html>");
  write_file(dir / "tool", "#!/bin/sh\n");
  write_file(dir / "secret", "only mine");
  write_file(dir / "open" / "inside", "x");
  fs::create_directories(dir / "closed");
  // The archive is to hold modes that are too wide and modes that are too narrow: 0777 on
  // directories, 0700 on "closed", and below that set-user and set-group bits on "tool" and 0600
  // on "secret". They are set after the files are written, since writing would be subject to the
  // creation mask.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "open", fs::perms::all);
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 06777), 0);
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "index.html").c_str(), 0666), 0);
  publish(hm::test::make_tar_gz(dir));
  // Whatever the creation mask, and whoever runs this (as root tar keeps modes).
  const mode_t mask = ::umask(0);
  // With a mask of 0, a file created with the common request of 0666 keeps it. The modes 0755 and
  // 0644 expected below can thus only come from the apply itself and not from a mask that happens
  // to be set.
  const auto result = apply();
  ::umask(mask);
  ASSERT_EQ(result.reason, "updated");

  std::vector<std::string> modes;
  const fs::path active = data() / "web-dist";
  struct stat info {};
  ASSERT_EQ(::lstat(active.c_str(), &info), 0);
  // The mask of 07777 drops the file type but keeps the set-user, set-group and sticky bits, so a
  // surviving 06000 would show in the number.
  modes.push_back(". " + std::to_string(info.st_mode & 07777));
  for (const auto& entry : fs::recursive_directory_iterator(active)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    modes.push_back(fs::relative(entry.path(), active).string() + " " + std::to_string(info.st_mode & 07777));
  }
  // The iterator gives the entries in no fixed order, so they are sorted before they are compared.
  std::sort(modes.begin(), modes.end());
  // Both sides print the mode as a decimal number: 0755 becomes "493" and 0644 becomes "420". The
  // .version file, which apply writes itself, has to have the same mode as the unpacked files.
  const std::string dirs = std::to_string(0755);
  const std::string files = std::to_string(0644);
  EXPECT_EQ(modes,
            (std::vector<std::string>{". " + dirs, ".version " + files, "closed " + dirs, "index.html " + files,
                                      "open " + dirs, "open/inside " + files, "secret " + files, "tool " + files}));
}

TEST_F(Hotfix, AppliesRunOneAtATime) {
  const std::string bundle = standard_bundle();
  auto gate = std::make_shared<FakeGate>();
  publish(bundle);
  // This replaces the response that publish() set up, under the same path. The manifest still
  // points to it, and the body now stops after its first byte.
  release.publish("/web/bundle.tgz", FakeResponse{.body = bundle, .holds = {{1, gate}}});

  auto first = std::async(std::launch::async, [&] { return apply(); });
  // Once the bundle has been asked for, the first apply is past its manifest and held in its
  // download. Only then can the second one be sure to find it running.
  hm::test::eventually([&] { return !release.requests_to("/web/bundle.tgz").empty(); });
  ASSERT_EQ(release.requests_to("/web/bundle.tgz").size(), 1u);
  auto second = std::async(std::launch::async, [&] { return apply(); });
  // The second waits for its turn before it asks for anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The one manifest request is that of the first apply.
  EXPECT_EQ(release.requests_to(FakeReleaseServer::manifest_path).size(), 1u);
  gate->open();
  EXPECT_EQ(first.get().reason, "updated");
  // The second apply compares versions only after its turn has come, so it finds the bundle the
  // first one has just put in place. Had it compared before waiting, it would have downloaded the
  // same bundle again.
  EXPECT_EQ(second.get().reason, "already_synced");
  EXPECT_EQ(release.requests_to("/web/bundle.tgz").size(), 1u);
}

// Making a directory immutable is how a test as root makes a rename fail; where the file
// system or the user cannot, these tests are skipped.
bool set_immutable(const fs::path& path, bool on) {
  // The exit status tells whether the change was possible, and the callers skip their test when it
  // was not. The path is quoted because it goes through a shell.
  return run_shell(std::string("chattr ") + (on ? "+i " : "-i ") + hm::sh_quote(path.string())).status == 0;
}

TEST_F(Hotfix, AFailedBackupKeepsThePreviousBundle) {
  publish(standard_bundle());
  // An immutable directory cannot be renamed, so the step that moves the old bundle aside fails
  // while everything before it succeeds.
  if (!set_immutable(data() / "web-dist", true)) GTEST_SKIP() << "chattr +i is not available here";
  const auto before = tree_snapshot(data());
  const auto result = apply();
  // Cleared before the checks, because the temporary directory could not be deleted with an
  // immutable one inside.
  set_immutable(data() / "web-dist", false);
  EXPECT_EQ(result.reason, "backup_failed");
  EXPECT_EQ(tree_snapshot(data()), before);
}

TEST_F(Hotfix, AFailedSwapPutsThePreviousBundleBack) {
  publish(standard_bundle());
  // A tar that, once it has unpacked, pins the staging directory where it is: a
  // directory mounted onto itself takes new entries and new modes but cannot be renamed.
  write_file(temp.path() / "bin" / "tar",
             "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\n"
             "for last; do :; done\n"
             "case \" $* \" in *\" -xzf \"*) mount --bind \"$last\" \"$last\" || exit 1 ;; esac\n");
  // The script hands each call on to the real tar by its full path, so it does not find itself
  // again. The empty loop leaves the last argument, the directory to unpack into, in "last". Only
  // a call with -xzf mounts that directory, so listing the archive works as usual.
  fs::permissions(temp.path() / "bin" / "tar", fs::perms::owner_all);
  const fs::path probe = temp.path() / "probe";
  fs::create_directories(probe);
  // Tried on a spare directory first, so that a system without the right to mount skips the test
  // and does not report a wrong reason.
  if (run_shell("mount --bind " + hm::sh_quote(probe.string()) + " " + hm::sh_quote(probe.string())).status != 0)
    GTEST_SKIP() << "mount --bind is not available here";
  run_shell("umount " + hm::sh_quote(probe.string()));

  // The directory with the script comes first in the path, so a tar started by name is the script.
  // The usual directories stay in it for the other tools.
  hm::test::EnvScope env({{"PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin"}});
  const auto before = tree_snapshot(data());
  const auto result = apply();
  // The mount has to go before the temporary directory is deleted, since a mount point cannot be
  // removed.
  run_shell("umount " + hm::sh_quote((data() / "web-dist-staging").string()));
  // By this time the old bundle has already been moved aside, so the failure comes at the one
  // moment when no bundle is in place. The comparison below shows that the old one was moved back.
  EXPECT_EQ(result.reason, "swap_failed");
  auto after = tree_snapshot(data());
  // The staging directory could not be removed while it was mounted, so its entries are left out
  // of the comparison. Everything else must be as before.
  std::erase_if(after, [](const std::string& e) { return e.rfind("web-dist-staging", 0) == 0; });
  EXPECT_EQ(after, before);
}

TEST_F(Hotfix, TheStatusFollowsTheDiskAndTheRecordedOutcome) {
  // The manager has recorded nothing yet. What it reports as active at first is read from the
  // directory the fixture filled.
  hm::UpdateManager manager(temp.path() / "dl", data());
  auto status = manager.web_hotfix_status(app_version);
  EXPECT_TRUE(status.active);  // the earlier bundle, 0.3.17-web.1, is eligible
  EXPECT_EQ(status.active_version, "0.3.17-web.1");
  EXPECT_FALSE(status.last_reason);

  // The digest is well formed but wrong, so the apply gets as far as comparing it.
  publish(standard_bundle(), std::string(64, 'f'));
  auto result = apply();
  manager.record_web_hotfix_outcome(result);
  status = manager.web_hotfix_status(app_version);
  EXPECT_EQ(status.last_reason, "sha256_mismatch");
  EXPECT_EQ(status.last_error, "sha256_mismatch");
  // The stored record is built from the outcome alone, and a failed one names no active directory.
  // It does not look at the earlier bundle, which is still on the disk.
  EXPECT_FALSE(manager.stored_web_hotfix_status().active);

  publish(standard_bundle());
  result = apply();
  manager.record_web_hotfix_outcome(result);
  const auto stored = manager.stored_web_hotfix_status();
  EXPECT_TRUE(stored.active);
  EXPECT_EQ(stored.active_version, web_version);
  // A success clears the error that the failed attempt had left in the record.
  EXPECT_FALSE(stored.last_error);
  status = manager.web_hotfix_status(app_version);
  // The status joins two sources: the bundle is read from the disk, while the reason, the error
  // and the time come from the record. An absent error is written as null and not left out.
  EXPECT_EQ(status.to_json().dump(), nlohmann::ordered_json({{"active", true},
                                                             {"active_version", web_version},
                                                             {"active_dir", (data() / "web-dist").string()},
                                                             {"last_reason", "updated"},
                                                             {"last_error", nullptr},
                                                             {"updated_at", stored.updated_at}})
                                         .dump());

  manager.record_web_hotfix_outcome(apply());
  EXPECT_EQ(manager.web_hotfix_status(app_version).last_reason, "already_synced");
  // "already_synced" comes with updated set to false, yet it is not an error, so it may appear as
  // the last reason only.
  EXPECT_FALSE(manager.web_hotfix_status(app_version).last_error);

  // A program updated past the bundle no longer uses it, whatever was recorded.
  status = manager.web_hotfix_status("0.3.18");
  // The bundle 0.3.17-web.2 belongs to 0.3.17 and is older than 0.3.18, so it no longer qualifies.
  // This is decided anew at each call from the version passed in. The stored record still says
  // active, so use web_hotfix_status() to decide what to serve.
  EXPECT_FALSE(status.active);
  EXPECT_FALSE(status.active_version || status.active_dir);
  EXPECT_TRUE(manager.stored_web_hotfix_status().active);

  fs::remove(data() / "web-dist" / "index.html");
  // The .version file is still there, but without an index.html the bundle does not count as
  // active.
  EXPECT_FALSE(manager.web_hotfix_status(app_version).active);
}

TEST(WebHotfixRoutes, ApplyRecordsAndStatusAnswers) {
  FakeReleaseServer release;
  hm::test::TempDir temp("hm-hotfix-route");
  auto config = hm::test::test_config();
  config.update_manifest_url = release.manifest_url();
  // The gateway compares bundles with this version, so it has to be the one web_version belongs
  // to.
  config.version = app_version;
  config.web_hotfix_dir = (temp.path() / "hotfix").string();
  auto gateway = hm::test::TestGateway::start(config);

  auto status = nlohmann::ordered_json::parse(gateway->get("/_core/web-hotfix/status").body);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["last_reason"], nullptr);

  release.set_manifest(R"({"version":"0.3.17"})");
  // This route takes no input: a plain text type and a body that is not JSON are accepted, where
  // the download route would answer 415.
  auto answer = hm::test::http_request(gateway->port(), "POST", "/_core/web-hotfix/apply",
                                       {{"Content-Type", "text/plain"}}, "ignored");
  EXPECT_EQ(answer.status, 200u);
  // An apply that changed nothing is still answered with 200, and the caller has to read the
  // reason. Fields without a value are left out here, while the status route writes them as null.
  EXPECT_EQ(answer.body, R"({"updated":false,"reason":"no_web_bundle"})");

  const fs::path dir = temp.path() / "bundle";
  write_file(dir / "index.html", "served later");
  const std::string bundle = hm::test::make_tar_gz(dir);
  const std::string url = release.publish("/b.tgz", FakeResponse{.body = bundle});
  release.set_manifest(
      nlohmann::json{{"version", "0.3.17"}, {"webBundle", {{"version", web_version}, {"url", url}}}}.dump());
  // An empty body works as well. The manifest was replaced since the last call, and is fetched
  // again for each apply.
  answer = gateway->post("/_core/web-hotfix/apply", "");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(nlohmann::ordered_json::parse(answer.body)["reason"], "updated");

  status = nlohmann::ordered_json::parse(gateway->get("/_core/web-hotfix/status").body);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["active_version"], web_version);
  // The bundle goes into "web-dist" below the configured directory, not into that directory
  // itself.
  EXPECT_EQ(status["active_dir"], (temp.path() / "hotfix" / "web-dist").string());
  // The test never records an outcome itself, so this reason shows that the apply route hands its
  // result to the manager that the status route asks.
  EXPECT_EQ(status["last_reason"], "updated");
  EXPECT_EQ(read_file(temp.path() / "hotfix" / "web-dist" / "index.html"), "served later");
}

}  // namespace
