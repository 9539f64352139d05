// What the desktop host keeps for its IPC commands and its exit routine.
#pragma once
#include "core/gateway/gateway.hpp"
#include "core/http/http_client.hpp"
#include "core/stack/stack.hpp"
#include "desktop/src/commands.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hm::desktop {

// The shell's own HTTP client: the client's defaults (no connect timeout, no timeout of
// its own on a request, no User-Agent), following up to 10 redirects like the updater's
// client, so a release host that redirects is reached through the window too.
inline http::ClientConfig shell_client_config() {
  http::ClientConfig config;
  config.connect_timeout = std::chrono::milliseconds(0);
  config.max_redirects = 10;
  config.user_agent.reset();
  return config;
}

// The commands' values, then the two entries the exit routine takes out.
struct AppCoreState : CommandContext {
  // Both are only taken out by the exit routine, each lock held just for the take.
  std::mutex gateway_lock;
  std::optional<GatewayHandle> gateway;
  std::mutex stack_lock;
  std::optional<LocalStackOrchestrator> stack;
};

}  // namespace hm::desktop
