// The local core's whole configuration: built-in defaults and environment variables.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

struct CoreConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string api_upstream = "http://127.0.0.1:3200";
  std::optional<std::string> web_upstream = std::string("http://127.0.0.1:3100");
  std::optional<std::string> static_web_dir;
  std::string update_manifest_url;
  std::string version;
  std::optional<std::string> ollama_host;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_api_key;
  std::optional<std::string> private_ai_base_url;
  std::optional<std::string> update_download_dir;
  std::optional<std::string> web_hotfix_dir;
  std::optional<std::string> knowledge_db_path;

  CoreConfig();
  static CoreConfig from_env();
};

// The knowledge database's fallback path, from the environment at the time of the call.
std::string default_knowledge_db_path();

// Parses a decimal port the way HOLLOWMERE_CORE_PORT is read: one leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The listen host as an address or a name to look up: a bracketed IPv6 literal
// ("[::1]", as in a URL) without its brackets, anything else unchanged.
std::string_view listen_host(std::string_view host);

// The Ollama base URL that a value of OLLAMA_HOST names: trimmed, without trailing "/",
// with "http://" in front unless it begins with "http://" or "https://" (compared
// exactly); none when the value is absent or blank. The configuration and the model
// routes, which read the variable per request, both go through here.
std::optional<std::string> ollama_base_url_from(const std::optional<std::string>& value);

// The Ollama service's base URL from OLLAMA_HOST, read afresh on every call and never
// failing: the local default when it is unset, not UTF-8 or blank; else the value read
// as the configuration reads it (ollama_base_url_from).
std::string ollama_base_url();

}  // namespace hm
