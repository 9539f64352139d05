// The local Node runtime stack: its command line under a root directory, started once as
// one supervised child (its own process group) and stopped on exit.
#pragma once
#include "core/sys/supervisor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace hm {

// HOLLOWMERE_NODE_BIN when not blank (taken untrimmed), else root/apps/desktop/bin/node
// when something exists there, else "node" from the search path.
std::string resolve_node_bin(std::string_view root);

// The stack's command line: node, tsx's CLI, the runtime's CLI, "up", "--web", the mode;
// working directory the root, the whole environment inherited.
ProcessSpec local_stack_spec(std::string_view root, std::string_view mode);

class LocalStackOrchestrator {
 public:
  // With the policy defaults (250 ms, 5 s, 3). Returns as soon as the child is started.
  static std::expected<LocalStackOrchestrator, std::error_code> start(std::string_view root, std::string_view mode);
  static std::expected<LocalStackOrchestrator, std::error_code> start_with_options(std::string_view root,
                                                                                   std::string_view mode,
                                                                                   const ProcessPolicy& policy);

  // Consumes the orchestrator: stops its process (SIGTERM to the group, at most `timeout`,
  // then SIGKILL) and releases it.
  static boost::asio::awaitable<ProcessResult> stop_with_timeout(LocalStackOrchestrator self,
                                                                 std::chrono::milliseconds timeout);

  ManagedProcess& process() { return process_; }
  const ManagedProcess& process() const { return process_; }

 private:
  explicit LocalStackOrchestrator(ManagedProcess process) : process_(std::move(process)) {}
  ManagedProcess process_;
};

}  // namespace hm
