// What the desktop host keeps for its IPC commands and its exit routine.
#pragma once
#include "core/gateway.hpp"
#include "core/stack.hpp"
#include "desktop/src/commands.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hm::desktop {

// The commands' values, then the two entries the exit routine takes out.
struct AppCoreState : CommandContext {
  // Both are only taken out by the exit routine, each lock held just for the take.
  std::mutex gateway_lock;
  std::optional<GatewayHandle> gateway;
  std::mutex stack_lock;
  std::optional<LocalStackOrchestrator> stack;
};

}  // namespace hm::desktop
