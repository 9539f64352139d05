/*
 * Turns environment variables into settings, all of them read through env::get. from_env takes a
 * snapshot over the built-in defaults, while the free functions read their variable again on each
 * call and can therefore differ from that snapshot. Most settings treat a blank value as unset;
 * the exceptions matter to callers and are marked below.
 */
#include "core/config/config.hpp"

#include "core/base/build_config.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <filesystem>

namespace hm {

CoreConfig::CoreConfig() : update_manifest_url(build::update_manifest_url), version(build::version) {}

std::string_view listen_host(std::string_view host) {
  // The size test keeps a lone "[" from matching as both front and back; "[]" yields an empty
  // host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays below 655360 and cannot wrap however long the text
    // is. "65536" fails on its last digit, when 6553 * 10 + 6 passes the limit; "0" is accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> ollama_base_url_from(const std::optional<std::string>& value) {
  auto trimmed = env::non_empty_trimmed(value);
  if (!trimmed) return std::nullopt;
  // Decided before the slashes go, because stripping could eat into the scheme itself.
  // "box:11434/" has none, so it loses its slash and gains the prefix.
  const bool has_scheme = trimmed->starts_with("http://") || trimmed->starts_with("https://");
  auto stripped = strip_trailing_slashes(*trimmed);
  return has_scheme ? stripped : "http://" + stripped;
}

std::string ollama_base_url() {
  return ollama_base_url_from(env::get("OLLAMA_HOST")).value_or("http://127.0.0.1:11434");
}

namespace {
bool has_content(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

// Trims before stripping, so a slash followed by white space is still removed; a value of nothing
// but slashes counts as absent.
std::optional<std::string> trimmed_without_slashes(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto s = strip_trailing_slashes(text::trim(*v));
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

// Starts from the defaults and overwrites a field only when its variable holds something usable,
// so an unparsable port leaves 0 in place. The optional fields without a default are assigned
// directly and end up empty when their variable is absent or blank.
CoreConfig CoreConfig::from_env() {
  CoreConfig c;
  // The blank test works on a trimmed copy; the host itself is stored as given, surrounding white
  // space included.
  if (auto v = env::get("HOLLOWMERE_CORE_HOST"); has_content(v)) c.host = *v;
  if (auto v = env::get("HOLLOWMERE_CORE_PORT")) {
    if (auto p = parse_port(*v)) c.port = *p;
  }
  if (auto v = env::get("HOLLOWMERE_API_UPSTREAM"); has_content(v)) c.api_upstream = strip_trailing_slashes(*v);
  // Three outcomes: unset keeps the default upstream, a value replaces it, and a blank value
  // switches it off. Folding this into the pattern used above would lose the way to switch it off.
  if (auto v = env::get("HOLLOWMERE_WEB_UPSTREAM")) {
    if (has_content(v))
      c.web_upstream = strip_trailing_slashes(*v);
    else
      c.web_upstream.reset();
  }
  if (auto v = env::get("HOLLOWMERE_STATIC_WEB_DIR"); has_content(v)) c.static_web_dir = *v;
  if (auto v = env::get("HOLLOWMERE_UPDATE_MANIFEST_URL"); has_content(v)) c.update_manifest_url = *v;
  c.ollama_host = ollama_base_url_from(env::get("OLLAMA_HOST"));
  c.cloud_base_url = trimmed_without_slashes(env::get("HOLLOWMERE_CLOUD_BASE_URL"));
  c.cloud_api_key = env::non_empty_trimmed(env::get("HOLLOWMERE_CLOUD_API_KEY"));
  c.private_ai_base_url = trimmed_without_slashes(env::get("HOLLOWMERE_PRIVATE_AI_BASE_URL"));
  c.update_download_dir = env::non_empty_trimmed(env::get("HOLLOWMERE_UPDATE_DOWNLOAD_DIR"));
  c.web_hotfix_dir = env::non_empty_trimmed(env::get("HOLLOWMERE_WEB_HOTFIX_DIR"));
  c.knowledge_db_path = env::non_empty_trimmed(env::get("HOLLOWMERE_KNOWLEDGE_DB"));
  return c;
}

// Tries the data directory, then the home directory, then the system's temporary one. It does not
// look at HOLLOWMERE_KNOWLEDGE_DB, which callers get from knowledge_db_setting, and it only builds
// the path, creating nothing.
std::string default_knowledge_db_path() {
  namespace fs = std::filesystem;
  if (auto dir = env::non_empty_trimmed(env::get("HOLLOWMERE_DATA_DIR")))
    return (fs::path(*dir) / "knowledge.sqlite").string();
  if (auto dir = env::non_empty_trimmed(user_home_setting()))
    return (fs::path(*dir) / ".hollowmere" / "knowledge.sqlite").string();
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a path comes back even when no
  // temporary directory is found.
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "hollowmere" / "knowledge.sqlite").string();
}

std::string_view sidecar_url_variable(SidecarAdapter adapter) {
  switch (adapter) {
    case SidecarAdapter::asr: return "HOLLOWMERE_LOCAL_ASR_URL";
    case SidecarAdapter::ocr: return "HOLLOWMERE_LOCAL_OCR_URL";
    case SidecarAdapter::image: return "HOLLOWMERE_LOCAL_IMAGE_URL";
    case SidecarAdapter::tts: return "HOLLOWMERE_LOCAL_TTS_URL";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new adapter lacks a case.
  return "";
}

std::optional<std::string> sidecar_url_setting(SidecarAdapter adapter) {
  return env::get(sidecar_url_variable(adapter));
}

std::optional<std::string> knowledge_db_setting() {
  return env::non_empty_trimmed(env::get("HOLLOWMERE_KNOWLEDGE_DB"));
}

std::optional<StackSettings> stack_settings() {
  // An unset variable compares unequal to "1" as well, so absence needs no test of its own.
  // Nothing is trimmed: "1 " does not start the stack.
  if (env::get("HOLLOWMERE_AUTO_START_STACK") != "1") return std::nullopt;
  auto root = env::get("HOLLOWMERE_RUNTIME_ROOT");
  if (!root) return std::nullopt;
  return StackSettings{std::move(*root), env::get("HOLLOWMERE_WEB_MODE").value_or("start")};
}

std::optional<std::string> node_bin_setting() {
  auto configured = env::get("HOLLOWMERE_NODE_BIN");
  if (!configured || text::trim(*configured).empty()) return std::nullopt;
  return configured;
}

bool static_web_dir_present() { return env::get("HOLLOWMERE_STATIC_WEB_DIR").has_value(); }

std::optional<std::string> search_path_setting() { return env::get("PATH"); }

std::optional<std::string> user_home_setting() {
  // A HOME that is set but empty still hides USERPROFILE; default_knowledge_db_path then moves on
  // to the temporary directory.
  if (auto home = env::get("HOME")) return home;
  return env::get("USERPROFILE");
}

std::optional<std::string> unix_home_setting() { return env::non_empty_trimmed(env::get("HOME")); }

std::optional<std::string> temp_dir_setting() {
  auto dir = env::get("TMPDIR");
  if (!dir || dir->empty()) return std::nullopt;
  return dir;
}

std::optional<std::string> xdg_data_home_setting() { return env::non_empty_trimmed(env::get("XDG_DATA_HOME")); }

}  // namespace hm
