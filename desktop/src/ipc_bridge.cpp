/*
 * Writes the page's half of the bridge and checks what comes back from it. bridge_script puts the
 * origin and token into a script whose invoke sends one object with token, command and args;
 * accept_bridge_message takes that object apart, checking the page's origin first, then the token,
 * then the other fields. Both need the same origin and token, and the origin in the form origin_of
 * gives, since it is compared as plain text.
 */
#include "desktop/src/ipc_bridge.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <array>

namespace hm::desktop {

std::string new_bridge_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness the bridge stays shut: an empty token admits no message.
    return {};
  }
  std::string out;
  // Two digits per byte, zero-padded, so the bytes 0x0a 0xff give "0aff" and the whole token is 64
  // characters long.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string bridge_script(std::string_view origin, std::string_view token) {
  // Quoted with the JSON writer, so the values cannot end the string literal.
  const std::string origin_literal = nlohmann::json(std::string(origin)).dump();
  const std::string token_literal = nlohmann::json(std::string(token)).dump();
  const std::string channel_literal = nlohmann::json(std::string(ipc_channel_name)).dump();
  // Doubled braces come out of fmt as single ones, so braces added to the script must be doubled
  // too. invoke turns args into text before the whole message is turned into text: {a: 1} travels
  // as a string holding {"a":1}, and missing args as {}.
  return fmt::format(R"JS((() => {{
  'use strict';
  const ORIGIN = {0};
  const TOKEN = {1};
  if (window !== window.top) return;
  if (location.protocol + '//' + location.host !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[{2}];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const plain = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (command, args) => {{
    let text;
    try {{
      if (typeof command !== 'string') throw new TypeError('the command name must be a string');
      text = stringify(args === undefined || args === null ? {{}} : args);
      if (typeof text !== 'string') throw new TypeError('the arguments must be a JSON object');
    }} catch (e) {{
      return Promise.reject(plain(e));
    }}
    return post(stringify({{ token: TOKEN, command: command, args: text }})).then(
      (reply) => parse(reply),
      (e) => {{ throw plain(e); }});
  }};
  Object.defineProperty(window, '__HOLLOWMERE_IPC__', {{
    value: Object.freeze({{ invoke: invoke }}),
    writable: false, enumerable: false, configurable: false,
  }});
}})();
)JS",
                     origin_literal, token_literal, channel_literal);
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out = scheme + "://" + host;
  if (parsed->has_port()) {
    std::string port(parsed->port());
    bool is_default = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !is_default) out += ":" + port;
  }
  return out;
}

namespace {
bool same_token(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its time
  // does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::expected<BridgeMessage, std::string> accept_bridge_message(std::string_view page_url, std::string_view origin,
                                                                std::string_view token, std::string_view message) {
  const std::string refused = "IPC is only available to the program's own pages";
  auto page_origin = origin_of(page_url);
  if (!page_origin || *page_origin != origin) return std::unexpected(refused);
  // Bad JSON yields a discarded value instead of a throw, and the object check below refuses it.
  auto value = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::unexpected(refused);
  auto t = value.find("token");
  // The empty check keeps a failed new_bridge_token from matching a message whose token is empty.
  if (t == value.end() || !t->is_string() || token.empty() || !same_token(t->get_ref<const std::string&>(), token))
    return std::unexpected(refused);
  auto c = value.find("command");
  auto a = value.find("args");
  if (c == value.end() || !c->is_string() || a == value.end() || !a->is_string())
    return std::unexpected(std::string("malformed IPC message"));
  return BridgeMessage{c->get<std::string>(), a->get<std::string>()};
}

}  // namespace hm::desktop
