/*
 * Turns a named call from the page into an answer. desktop_commands builds a table whose entries
 * return either a finished IpcResult or an AsyncWork; dispatch finds the entry by name, then
 * responds at once or spawns the work on its executor and responds when that ends. Entries hold
 * the shared state by value, so it lives as long as the table and any work still running. The
 * argument text belongs to the call and ends with dispatch, so later work must own what it
 * decoded.
 */
#include "desktop/src/ipc_dispatcher.hpp"

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>

namespace hm::desktop {

namespace {

// The url stays optional through decoding; what a missing one means is left to open_in_browser.
struct OpenInBrowserArgs {
  std::optional<std::string> url;
};

const json::Record<OpenInBrowserArgs>& open_in_browser_args() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::Record<OpenInBrowserArgs> record{
      "OpenInBrowserArgs", {json::field("url", &OpenInBrowserArgs::url, json::Presence::nullable)}};
  return record;
}

// download_update's arguments, in lower camel case, straight into the updater's request.
const json::Record<DownloadUpdateRequest>& download_update_args() {
  using R = DownloadUpdateRequest;
  // The quoted names are what the page must send; renaming a member leaves them alone, changing a
  // string breaks callers. Only url is listed without the nullable mark.
  static const json::Record<R> record{
      "DownloadUpdateArgs",
      {json::field("url", &R::url), json::field("version", &R::version, json::Presence::nullable),
       json::field("filename", &R::filename, json::Presence::nullable),
       json::field("expectedSha256", &R::expected_sha256, json::Presence::nullable)}};
  return record;
}

// Optionals keep "not given" apart from false until the install_update entry settles the defaults.
struct InstallUpdateArgs {
  std::optional<std::string> file_path;
  std::optional<bool> reveal;
  std::optional<bool> dry_run;
};

const json::Record<InstallUpdateArgs>& install_update_args() {
  using R = InstallUpdateArgs;
  static const json::Record<R> record{"InstallUpdateArgs",
                                      {json::field("filePath", &R::file_path, json::Presence::nullable),
                                       json::field("reveal", &R::reveal, json::Presence::nullable),
                                       json::field("dryRun", &R::dry_run, json::Presence::nullable)}};
  return record;
}

// Decodes into a value-initialised T, which is returned only if the whole read succeeds. On
// failure the text names the command, as in "invalid args for command `install_update`: " followed
// by the reader's error, and becomes the page's rejection.
template <class T>
std::expected<T, std::string> decode_args(std::string_view command, std::string_view args_json,
                                          const json::Record<T>& record) {
  T out{};
  json::ReadError error;
  if (!json::parse_record(args_json, record, out, error))
    return std::unexpected("invalid args for command `" + std::string(command) + "`: " + error.full());
  return out;
}

IpcResult answer(const nlohmann::ordered_json& value) { return json::write(value); }

}  // namespace

std::vector<Command> desktop_commands(std::shared_ptr<const CommandContext> state, UrlOpener opener) {
  std::vector<Command> commands;
  // The arguments are ignored here, so even malformed text does not fail this command.
  commands.push_back({"get_desktop_info", [state](std::string_view) -> CommandStart {
                        return answer(get_desktop_info(state->gateway_url).to_json());
                      }});
  // The opener may run as long as the browser it starts: it is awaited on the host's
  // runtime, so the window keeps drawing and answering meanwhile.
  commands.push_back({"open_in_browser", [state, opener](std::string_view args) -> CommandStart {
                        auto decoded = decode_args("open_in_browser", args, open_in_browser_args());
                        if (!decoded) return std::unexpected(decoded.error());
                        // The coroutine reads state, opener and url through the closure, not from
                        // its own frame, so the AsyncWork has to outlive the run; dispatch sees to
                        // that.
                        return AsyncWork(
                            [state, opener, url = std::move(decoded->url)]() -> boost::asio::awaitable<IpcResult> {
                              auto opening = open_in_browser(url, state->gateway_url, opener);
                              auto opened = co_await std::move(opening);
                              if (!opened) co_return std::unexpected(opened.error());
                              co_return answer(nlohmann::ordered_json(*opened));
                            });
                      }});
  commands.push_back({"check_for_update", [state](std::string_view) -> CommandStart {
                        return AsyncWork([state]() -> boost::asio::awaitable<IpcResult> {
                          auto checking = check_for_update(state);
                          const auto result = co_await std::move(checking);
                          // Whatever the check returns goes out as a success; only an exception
                          // rejects the promise.
                          co_return answer(result);
                        });
                      }});
  commands.push_back({"download_update", [state](std::string_view args) -> CommandStart {
                        auto decoded = decode_args("download_update", args, download_update_args());
                        // Decoding happens before any work is made, so bad arguments are answered
                        // without touching the runtime.
                        if (!decoded) return std::unexpected(decoded.error());
                        return AsyncWork([state, request = std::move(*decoded)]() -> boost::asio::awaitable<IpcResult> {
                          auto starting = download_update(state, request);
                          auto started = co_await std::move(starting);
                          if (!started) co_return std::unexpected(started.error());
                          co_return answer(*started);
                        });
                      }});
  commands.push_back({"get_update_status", [state](std::string_view) -> CommandStart {
                        return answer(get_update_status(*state->update_manager));
                      }});
  commands.push_back({"install_update", [state](std::string_view args) -> CommandStart {
                        auto decoded = decode_args("install_update", args, install_update_args());
                        if (!decoded) return std::unexpected(decoded.error());
                        // Runs inside start, on the thread that called dispatch, which waits until
                        // it returns. A flag left unset by decoding counts as false: with only
                        // filePath set, both reveal and dryRun go in as false.
                        auto installed = install_update(*state, {decoded->file_path, decoded->reveal.value_or(false),
                                                                 decoded->dry_run.value_or(false), std::nullopt});
                        if (!installed) return std::unexpected(installed.error());
                        return answer(*installed);
                      }});
  return commands;
}

IpcDispatcher::IpcDispatcher(std::vector<Command> commands, boost::asio::any_io_executor async_executor)
    : commands_(std::move(commands)), async_executor_(std::move(async_executor)) {}

// Scans in table order, so the first of two equal names would win. When nothing matches, respond
// is left uncalled and false tells the host to answer itself.
bool IpcDispatcher::dispatch(IpcCall call, const IpcResponder& respond) const {
  for (const auto& command : commands_) {
    if (command.name != call.command) continue;
    CommandStart started = command.start(call.args_json);
    if (auto* now = std::get_if<IpcResult>(&started)) {
      respond(std::move(*now));
      return true;
    }
    // The work is kept alive by the spawned function for as long as its coroutine runs.
    boost::asio::co_spawn(
        async_executor_,
        [work = std::get<AsyncWork>(std::move(started))]() -> boost::asio::awaitable<IpcResult> {
          co_return co_await work();
        },
        [respond, name = call.command](std::exception_ptr failure, IpcResult result) {
          // An exception that leaves the work becomes a rejection, so the page's promise does not
          // stay pending. A runtime_error("x") from check_for_update gives "command
          // `check_for_update` failed: x"; a thrown value that is not a std::exception gives the
          // same text without the reason.
          if (failure) {
            std::string what = "command `" + name + "` failed";
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              what += std::string(": ") + e.what();
            } catch (...) {
            }
            respond(std::unexpected(what));
            // After an exception, result is only a default-constructed success with empty text;
            // going on would answer the call a second time.
            return;
          }
          respond(std::move(result));
        });
    return true;
  }
  return false;
}

}  // namespace hm::desktop
