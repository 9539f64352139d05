// The three update commands through the dispatcher, on the host's own runtime with the
// shell's own client, against a fake release server: the check (redirects followed, no
// user agent, failures inside the record), the download with its argument record and the
// shared state, and the install with its flags.
#include "core/base/env.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/http/http_client.hpp"
#include "core/updater/updater.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/async_runtime.hpp"
#include "desktop/src/ipc_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace hm::desktop {
namespace {

namespace fs = std::filesystem;
using test::FakeGate;
using test::FakeReleaseServer;
using test::FakeResponse;

// The other tests build their client from this same config. Their redirect chains of two and three
// hops fit within the limit of 10, and the unset user agent is what lets the check arrive without
// that header.
TEST(ShellClient, DefaultsWithRedirectsFollowed) {
  const auto config = shell_client_config();
  EXPECT_EQ(config.connect_timeout.count(), 0);
  EXPECT_EQ(config.max_redirects, 10);
  EXPECT_FALSE(config.user_agent);
}

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = AsyncRuntime::create(1);
    // A fatal failure here ends SetUp and the test body is then skipped, so the empty result is
    // not dereferenced on the next line.
    ASSERT_TRUE(made);
    host_runtime_ = std::move(*made);
    auto context = std::make_shared<CommandContext>();
    context->gateway_url = "http://127.0.0.1:43210";
    // The configured address is three redirects ahead of the manifest, so a check that reaches it
    // makes four requests.
    context->update_manifest_url = release_.redirect_chain("manifest", 3, release_.manifest_url());
    context->http_client = std::make_shared<http::HttpClient>(host_runtime_->executor(), shell_client_config());
    context->update_manager = std::make_shared<UpdateManager>(temp_.path() / "dl", temp_.path() / "hotfix");
    context_ = context;
    // The callback reports success for whatever string it gets and does nothing else.
    dispatcher_ = std::make_unique<IpcDispatcher>(
        desktop_commands(context_,
                         [](std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
                           co_return std::expected<void, std::string>{};
                         }),
        host_runtime_->executor());
  }
  // The install test sets a source that captures the fixture, so it has to be replaced before the
  // fixture is destroyed. TearDown also runs when an assertion ended the test early.
  void TearDown() override { env::set_source({}); }

  // Turns the dispatcher's callback into a blocking call. The promise is shared with the callback,
  // because `get` can return while `set_value` is still finishing on another thread.
  IpcResult call(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<IpcResult>>();
    auto future = answer->get_future();
    // The command name is copied into the request, not moved, because the failure message still
    // needs it.
    EXPECT_TRUE(dispatcher_->dispatch({command, std::move(args)}, [answer](IpcResult r) {
      answer->set_value(std::move(r));
    })) << command;
    return future.get();
  }
  // For commands expected to succeed. An error answer marks the test as failed without stopping
  // it, and the caller gets a null JSON value.
  nlohmann::ordered_json call_json(std::string command, std::string args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << (answer ? std::string() : answer.error());
    return answer ? nlohmann::ordered_json::parse(*answer) : nlohmann::ordered_json();
  }
  // Polls through the status command until the download is neither running nor being verified. The
  // outcome of the wait is not passed on, so the caller has to check which status was reached.
  nlohmann::ordered_json settled_state() {
    nlohmann::ordered_json state;
    test::eventually([&] {
      state = call_json("get_update_status", "{}");
      return state["status"] != "downloading" && state["status"] != "verifying";
    });
    return state;
  }

  // Members are destroyed in reverse order: the dispatcher goes before the runtime whose executor
  // it was given, and the runtime before the server and the directory that its work uses.
  test::TempDir temp_{"hm-update-commands"};
  FakeReleaseServer release_;
  std::unique_ptr<AsyncRuntime> host_runtime_;
  std::shared_ptr<const CommandContext> context_;
  std::unique_ptr<IpcDispatcher> dispatcher_;
};

TEST_F(UpdateCommands, CheckFollowsRedirectsWithTheShellsClient) {
  release_.set_manifest(R"({"version":"0.4.0","macos":{"url":"https://r.example/x.dmg","sha256":"AB"}})");
  // The arguments are a bare `null` here and `{}` in the next test; a command without arguments
  // has to take both.
  const auto result = call_json("check_for_update", "null");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["current_version"], "0.3.17");
  EXPECT_EQ(result["latest_version"], "0.4.0");
  EXPECT_EQ(result["update_available"], true);
  // The digest comes back in the manifest's own upper case.
  EXPECT_EQ(result["sha256"], "AB");
  EXPECT_EQ(result["download_state"], nlohmann::ordered_json(context_->update_manager->download_state().to_json()));
  const auto requests = release_.requests_to(FakeReleaseServer::manifest_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), nullptr);
  EXPECT_EQ(release_.server().request_count(), 4u);  // three hops, then the manifest
}

TEST_F(UpdateCommands, CheckFailuresAreInsideTheRecord) {
  release_.set_manifest("nope", 404);
  auto result = call_json("check_for_update", "{}");
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "HTTP 404 Not Found");
  EXPECT_TRUE(result.contains("download_state"));

  // The copy still shares the client and the update manager with the fixture; only the manifest
  // address differs.
  auto context = std::make_shared<CommandContext>(*context_);
  context->update_manifest_url = "http://127.0.0.1:1/latest.json";
  IpcDispatcher unreachable(desktop_commands(context, {}), host_runtime_->executor());
  std::promise<IpcResult> answer;
  unreachable.dispatch({"check_for_update", "{}"}, [&](IpcResult r) { answer.set_value(std::move(r)); });
  auto got = answer.get_future().get();
  // A refused connection still counts as an answered command: the failure is in the record's `ok`
  // and `error`, not in the result's error side.
  ASSERT_TRUE(got);
  result = nlohmann::ordered_json::parse(*got);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "error sending request for url (http://127.0.0.1:1/latest.json)");
}

TEST_F(UpdateCommands, DownloadBuildsTheRequestFromItsArgumentsAndSharesTheState) {
  // The gate holds the response at 1,000 of its 50,000 bytes, so the download is still running
  // when the second request arrives.
  auto gate = std::make_shared<FakeGate>();
  const std::string body = test::generated_body(50'000);
  const std::string url = release_.publish("/x.dmg", FakeResponse{.body = body, .holds = {{1'000, gate}}});
  const std::string redirected = release_.redirect_chain("installer", 2, url);

  // A null `filename` counts as not given, so the name is taken from the URL.
  auto started = call_json("download_update", R"({"url":")" + redirected + R"(","version":"0.4.0","filename":null,)" +
                                                  R"("expectedSha256":")" + hm::sha256_hex(body) + R"("})");
  EXPECT_EQ(started["status"], "downloading");
  EXPECT_EQ(started["version"], "0.4.0");
  EXPECT_EQ(started["filename"], "1");  // the last segment of the URL asked for, not of the one that answered

  // While it runs, another request answers the running record and starts nothing.
  auto again = call_json("download_update", R"({"url":"https://elsewhere.example/y.dmg","filename":"y.dmg"})");
  EXPECT_EQ(again["filename"], "1");
  EXPECT_EQ(context_->update_manager->download_state().filename, "1");

  // The gate has to open before the wait below, or the status would stay at downloading.
  gate->open();
  const auto done = settled_state();
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["sha256"], hm::sha256_hex(body));
  EXPECT_EQ(test::read_file(temp_.path() / "dl" / "1"), body);
  EXPECT_TRUE(release_.requests_to("/y.dmg").empty());
}

TEST_F(UpdateCommands, DownloadArgumentErrorsAndTheStartsOwnError) {
  const auto before = context_->update_manager->download_state();
  // The first three cases fail while the arguments are read, so their errors name the command. The
  // last one has well-formed arguments and is refused by the start itself, with a bare message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "invalid args for command `download_update`: missing field `url`"},
      {R"({"url":null})", "invalid args for command `download_update`: url: invalid type: null"},
      {R"({"url":"https://x","expectedSha256":5})",
       "invalid args for command `download_update`: expectedSha256: invalid type"},
      {R"({"url":" ftp://x/y.dmg "})", "invalid download url: must start with http:// or https://"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = call("download_update", args);
    ASSERT_FALSE(answer) << args;
    // `rfind` from position 0 tests for a prefix, so an error may go on with further detail after
    // the expected text.
    EXPECT_EQ(answer.error().rfind(error, 0), 0u) << args << " gave " << answer.error();
  }
  // A refused request leaves the shared state exactly as it was.
  EXPECT_EQ(context_->update_manager->download_state(), before);
}

TEST_F(UpdateCommands, InstallTakesItsFlagsAndNeverAnotherPlatform) {
  const fs::path installer = temp_.path() / "dl" / "x.dmg";
  test::write_file(installer, "image");
  // `dump` adds the quotes and escapes, so the path is spliced into the JSON below without quotes
  // of its own.
  const std::string path = nlohmann::json(installer.string()).dump();
  // A stub `open` first on the search path, so a reveal opens nothing real.
  test::write_file(temp_.path() / "bin" / "open", "#!/bin/sh\nexit 0\n");
  fs::permissions(temp_.path() / "bin" / "open", fs::perms::owner_all);
  // Names other than these two read as unset, whatever the real environment holds.
  env::set_source([this](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    if (name == "TMPDIR") return (temp_.path() / "tmp").string();
    return std::nullopt;
  });

  // The dry run wins over `reveal`: `auto_install` stays true and a script is returned. Neither
  // spelling of the platform override has an effect.
  auto dry =
      call_json("install_update",
                R"({"filePath":)" + path +
                    R"(,"reveal":true,"dryRun":true,"platform_override":"windows","platformOverride":"windows"})");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["auto_install"], true);
  EXPECT_EQ(dry["platform"], "macos");
  EXPECT_TRUE(dry.contains("script_content"));

  auto reveal = call_json("install_update", R"({"filePath":)" + path + R"(,"reveal":true,"dryRun":null})");
  // Comparing the written text also fixes the order of the keys and shows that a reveal returns no
  // script. The null `dryRun` counts as false.
  EXPECT_EQ(json::write(reveal),
            R"({"ok":true,"auto_install":false,"dry_run":false,"platform":"macos","file_path":)" + path + "}");

  // A null path passes the argument reading, so the error is the install's own; the wrongly typed
  // flag below fails earlier, with the command named.
  auto missing = call("install_update", R"({"filePath":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "downloaded installer file not found");
  auto bad = call("install_update", R"({"reveal":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args for command `install_update`: reveal: invalid type", 0), 0u) << bad.error();
  // The temporary directory was never created, so neither the dry run nor the reveal wrote
  // anything there.
  EXPECT_FALSE(fs::exists(temp_.path() / "tmp"));
}

}  // namespace
}  // namespace hm::desktop
