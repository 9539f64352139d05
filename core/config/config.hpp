// The program's whole configuration: built-in defaults and environment variables. Every
// environment variable the program reads is read here (through the env seam, so tests
// can stand in for the environment):
//   CoreConfig::from_env, once at start: HOLLOWMERE_CORE_HOST, HOLLOWMERE_CORE_PORT,
//     HOLLOWMERE_API_UPSTREAM, HOLLOWMERE_WEB_UPSTREAM, HOLLOWMERE_STATIC_WEB_DIR,
//     HOLLOWMERE_UPDATE_MANIFEST_URL, OLLAMA_HOST, HOLLOWMERE_CLOUD_BASE_URL,
//     HOLLOWMERE_CLOUD_API_KEY, HOLLOWMERE_PRIVATE_AI_BASE_URL, HOLLOWMERE_UPDATE_DOWNLOAD_DIR,
//     HOLLOWMERE_WEB_HOTFIX_DIR, HOLLOWMERE_KNOWLEDGE_DB;
//   read anew at every use, by the functions below: OLLAMA_HOST (the model routes),
//     HOLLOWMERE_LOCAL_{ASR,OCR,IMAGE,TTS}_URL (adapter calls), HOLLOWMERE_KNOWLEDGE_DB and
//     HOLLOWMERE_DATA_DIR (the store's path at start), HOLLOWMERE_AUTO_START_STACK,
//     HOLLOWMERE_RUNTIME_ROOT, HOLLOWMERE_WEB_MODE, HOLLOWMERE_NODE_BIN (the Node stack),
//     HOLLOWMERE_STATIC_WEB_DIR (the window's first page);
//   the system's own: PATH, HOME, USERPROFILE, TMPDIR, XDG_DATA_HOME.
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

// ---------------------------------------------------------------- read at every use

// The four local sidecar adapters, each with a base URL setting of its own.
enum class SidecarAdapter { asr, ocr, image, tts };
// "HOLLOWMERE_LOCAL_ASR_URL", "..._OCR_URL", "..._IMAGE_URL", "..._TTS_URL".
std::string_view sidecar_url_variable(SidecarAdapter adapter);
// The adapter's base URL setting as it reads now (untrimmed), or none.
std::optional<std::string> sidecar_url_setting(SidecarAdapter adapter);

// HOLLOWMERE_KNOWLEDGE_DB as it reads now, trimmed; none when unset or blank.
std::optional<std::string> knowledge_db_setting();

// The local Node stack the desktop program starts: only when HOLLOWMERE_AUTO_START_STACK
// is exactly "1" and HOLLOWMERE_RUNTIME_ROOT is set; the mode is HOLLOWMERE_WEB_MODE, else
// "start".
struct StackSettings {
  std::string runtime_root;
  std::string web_mode;
};
std::optional<StackSettings> stack_settings();
// HOLLOWMERE_NODE_BIN when it is not blank (as given, untrimmed).
std::optional<std::string> node_bin_setting();

// Whether HOLLOWMERE_STATIC_WEB_DIR is present at all (even blank).
bool static_web_dir_present();

// The system's variables, as they read now.
std::optional<std::string> search_path_setting();  // PATH
// HOME, else USERPROFILE (an empty value counts as set).
std::optional<std::string> user_home_setting();
// HOME alone, trimmed; none when blank.
std::optional<std::string> unix_home_setting();
// TMPDIR when it is not empty.
std::optional<std::string> temp_dir_setting();
// XDG_DATA_HOME, trimmed; none when blank.
std::optional<std::string> xdg_data_home_setting();

}  // namespace hm
