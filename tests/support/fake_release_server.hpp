// A release host for the updater's tests, on 127.0.0.1: the manifest document, installers,
// web bundles and redirect chains, served by a FakeHttpServer; and the small tools the
// tests use around it (bundles made with the real tar, shell commands, files).
//
//   hm::test::FakeReleaseServer release;
//   release.set_manifest(R"({"version":"0.3.18"})");
//   std::string installer = release.publish("/dl/x.dmg", {.body = "bytes"});
//   std::string first = release.redirect_chain("m", 3, release.manifest_url());
#pragma once
#include "support/fake_http_server.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace hm::test {

class FakeReleaseServer {
 public:
  FakeHttpServer& server() { return server_; }
  // The manifest's place: "/hollowmere/latest.json".
  std::string manifest_url() const { return server_.url(manifest_path); }
  // Answers the manifest path with `body` (application/json) and `status`.
  void set_manifest(std::string body, unsigned status = 200);
  // Serves `response` at `path`; the URL of it.
  std::string publish(const std::string& path, FakeResponse response);
  // `hops` redirect answers (302), each to the next, the last to `target_url`; the first
  // one's URL. Zero hops gives `target_url` itself.
  std::string redirect_chain(const std::string& name, int hops, const std::string& target_url);
  // The requests that came for `path` (the target without its query).
  std::vector<FakeRequest> requests_to(const std::string& path) const;

  static constexpr const char* manifest_path = "/hollowmere/latest.json";

 private:
  FakeHttpServer server_;
};

struct CommandResult {
  int status = -1;     // the exit status, or -1 when it did not exit normally
  std::string output;  // standard output and error together
};
// Runs `command` with /bin/sh -c, its output captured.
CommandResult run_shell(const std::string& command);

// A gzip-compressed tar archive made by the real tar: `members` (paths relative to `dir`)
// archived from `dir`, with `tar_options` before them (for example "-P" or a
// "--transform=..." that renames members).
std::string make_tar_gz(const std::filesystem::path& dir, const std::vector<std::string>& members = {"."},
                        const std::vector<std::string>& tar_options = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Every entry below `dir` (relative paths, sorted) with the content of each regular file:
// what a test compares to show that nothing changed.
std::vector<std::string> tree_snapshot(const std::filesystem::path& dir);

}  // namespace hm::test
