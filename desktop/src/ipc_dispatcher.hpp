// Matches an IPC call's command name, decodes its arguments and runs it: synchronous
// commands at once on the calling (main) thread, asynchronous ones on the host's own
// runtime, answering when they finish.
#pragma once
#include "desktop/src/commands.hpp"
#include "desktop/src/webview_host.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace hm::desktop {

// What a command makes of its arguments: the answer at once, or the work to run on the
// host's runtime. An argument that cannot be decoded is answered at once.
using AsyncWork = std::function<boost::asio::awaitable<IpcResult>()>;
using CommandStart = std::variant<IpcResult, AsyncWork>;

struct Command {
  std::string name;
  std::function<CommandStart(std::string_view args_json)> start;
};

// The window's commands over the program's state.
std::vector<Command> desktop_commands(std::shared_ptr<const CommandContext> state, UrlOpener opener);

class IpcDispatcher {
 public:
  IpcDispatcher(std::vector<Command> commands, boost::asio::any_io_executor async_executor);
  // False for a name it does not know (compared exactly); the host answers those.
  bool dispatch(IpcCall call, const IpcResponder& respond) const;

 private:
  std::vector<Command> commands_;
  boost::asio::any_io_executor async_executor_;
};

}  // namespace hm::desktop
