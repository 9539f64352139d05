/*
 * Serves a manifest, downloads and redirect chains from a scripted HTTP server, and supplies the
 * shell, archive and file helpers used around them. Each publishing method registers an answer for
 * a path, and requests_to filters the server's record by path afterwards. make_tar_gz builds on
 * run_shell and read_file, and tree_snapshot also uses read_file, so two snapshots can be compared
 * as plain strings.
 */
#include "support/fake_release_server.hpp"

#include "core/updater/updater.hpp"

#include <sys/wait.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hm::test {

namespace fs = std::filesystem;

void FakeReleaseServer::set_manifest(std::string body, unsigned status) {
  server_.on(
      manifest_path,
      FakeResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
}

std::string FakeReleaseServer::publish(const std::string& path, FakeResponse response) {
  server_.on(path, std::move(response));
  return server_.url(path);
}

std::string FakeReleaseServer::redirect_chain(const std::string& name, int hops, const std::string& target_url) {
  std::string next = target_url;
  // Built from the last hop back, because each answer needs the URL of the one after it. With name
  // "m" and 3 hops, /hop/m/3 points to the target, /hop/m/2 to 3 and /hop/m/1 to 2, and the URL of
  // /hop/m/1 is returned.
  for (int i = hops; i >= 1; --i) {
    const std::string path = "/hop/" + name + "/" + std::to_string(i);
    server_.on(path, FakeResponse{.status = 302, .headers = {{"Location", next}}});
    next = server_.url(path);
  }
  return next;
}

std::vector<FakeRequest> FakeReleaseServer::requests_to(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

CommandResult run_shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reads to the end before pclose, since a command with much output would otherwise block on a
  // full pipe. Working with byte counts keeps NUL bytes in the output.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string make_tar_gz(const fs::path& dir, const std::vector<std::string>& members,
                        const std::vector<std::string>& tar_options) {
  // The archive is written beside the directory, not in it, so that archiving "." does not pick up
  // the archive itself.
  const fs::path out = fs::path(dir.string() + ".tgz");
  std::string command = "tar -czf " + sh_quote(out.string()) + " -C " + sh_quote(dir.string());
  for (const auto& o : tar_options) command += " " + sh_quote(o);
  for (const auto& m : members) command += " " + sh_quote(m);
  const auto made = run_shell(command);
  if (made.status != 0) throw std::runtime_error("tar failed: " + made.output);
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

// A missing file and an empty one both give an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> tree_snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The status is taken without following a link, and a path that does not exist gives an empty
  // snapshot.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (fs::is_regular_file(status))
      out.push_back(rel + " = " + read_file(it->path()));
    else
      out.push_back(rel + "/");
  }
  // Directory iteration has no specified order, so sorting is what makes two snapshots comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hm::test
