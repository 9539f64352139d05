// The page side of the IPC bridge and the checks on each message that comes over it.
//
// The host injects bridge_script() at document start into top-level pages of its own
// origin. The script keeps a per-run token and the message channel in a closure and
// exposes only window.__HOLLOWMERE_IPC__.invoke(command, args). Every message must carry
// the token and arrive while the window shows a page of the program's own origin, so
// pages of other origins (the gateway's web application, cloud pages, frames) cannot
// call commands even though the channel object itself is visible to them.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hm::desktop {

// The name of the webview's message channel.
inline constexpr std::string_view ipc_channel_name = "hollowmereIpc";

// A fresh random token (hex) for one run of the program.
std::string new_bridge_token();

// The script that defines window.__HOLLOWMERE_IPC__ for pages of `origin`.
std::string bridge_script(std::string_view origin, std::string_view token);

// "scheme://host[:port]" of an absolute URL (scheme and host lower-cased, default
// ports dropped); none when it does not parse or has no host.
std::optional<std::string> origin_of(std::string_view url);

struct BridgeMessage {
  std::string command;
  std::string args_json;  // the arguments as the page wrote them
};

// Checks one message of the channel: the page's URL must be of `origin` and the message
// must be the script's JSON with the right token. The error is the page's rejection text.
std::expected<BridgeMessage, std::string> accept_bridge_message(std::string_view page_url, std::string_view origin,
                                                                std::string_view token, std::string_view message);

}  // namespace hm::desktop
