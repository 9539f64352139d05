/*
 * Turns a root directory and a mode into a Node command line and runs it as one managed child
 * process. Starting goes from the policy defaults to the spec, then to the spawn, and an
 * orchestrator exists only once the spawn has succeeded. It then owns the process until stopping
 * consumes it.
 */
#include "core/stack/stack.hpp"

#include "core/base/text.hpp"
#include "core/config/config.hpp"

#include <sys/stat.h>
#include <filesystem>

namespace hm {

namespace fs = std::filesystem;

std::string resolve_node_bin(std::string_view root) {
  if (auto configured = node_bin_setting()) return *configured;
  const auto bundled = (fs::path(root) / "apps" / "desktop" / "bin" / "node").string();
  // Anything there counts, even a directory: the spawn then reports the fault.
  struct stat info {};
  // stat follows links, so a link whose target is gone counts as absent and the search-path name
  // is used.
  if (::stat(bundled.c_str(), &info) == 0) return bundled;
  return "node";
}

ProcessSpec local_stack_spec(std::string_view root, std::string_view mode) {
  const fs::path base(root);
  ProcessSpec spec;
  spec.name = "hollowmere-local-stack";
  spec.program = resolve_node_bin(root);
  spec.args = {
      (base / "node_modules" / "tsx" / "dist" / "cli.mjs").string(),
      (base / "packages" / "local-runtime" / "src" / "cli.ts").string(),
      "up",
      "--web",
      std::string(mode),
  };
  spec.cwd = base;
  return spec;
}

std::expected<LocalStackOrchestrator, std::error_code> LocalStackOrchestrator::start(std::string_view root,
                                                                                     std::string_view mode) {
  return start_with_options(root, mode, ProcessPolicy{});
}

std::expected<LocalStackOrchestrator, std::error_code> LocalStackOrchestrator::start_with_options(
    std::string_view root, std::string_view mode, const ProcessPolicy& policy) {
  auto process = ManagedProcess::spawn_with_policy(local_stack_spec(root, mode), policy);
  // The spawn's error code is passed on unchanged.
  if (!process) return std::unexpected(process.error());
  return LocalStackOrchestrator(std::move(*process));
}

// The orchestrator is taken by value, so it lives in the coroutine frame across the wait; a
// reference could outlive the caller's object.
boost::asio::awaitable<ProcessResult> LocalStackOrchestrator::stop_with_timeout(LocalStackOrchestrator self,
                                                                                std::chrono::milliseconds timeout) {
  auto result = co_await self.process_.stop_with_timeout(timeout);
  co_return result;
}

}  // namespace hm
