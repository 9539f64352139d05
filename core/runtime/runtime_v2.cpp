/*
 * Supplies the shared pieces of the capability runtime: the reader for invocation requests,
 * builders for answers and provenance objects, the model catalog and the hardware profile. A
 * catalog text passes through a tree of static records into a ModelCatalog, is refused if an entry
 * breaks the licence rule, and is then searched by capability, tier and preferred id. The tier
 * comes from the hardware profile, which turns two text answers from a probe into a chip name and
 * a memory size, with a fallback for each. The probe is the platform's own unless
 * set_hardware_probe has installed another; that override is the mutable state shared between
 * threads, and a mutex guards it. Probing can block on a child process or on system files, so
 * coroutines should use the async form, which runs it on the blocking pool.
 */
#include "core/runtime/runtime_v2.hpp"

#include "core/sys/blocking.hpp"
#include "core/config/config.hpp"
#include "core/sys/files.hpp"
#include "core/base/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>

#if defined(__APPLE__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawnp takes the child's environment as an argument; passing this one lets the child
// inherit the program's own.
extern char** environ;
#else
#include <unistd.h>
#endif

namespace hm {

// ---------------------------------------------------------------------------------
// Invocation records

std::string default_execution_mode() { return "local-only"; }
// Delegates instead of repeating the literal, so the two defaults cannot drift apart.
std::string default_security_mode() { return default_execution_mode(); }

const json::Record<CapabilityInvokePayload>& capability_invoke_payload_record() {
  using P = CapabilityInvokePayload;
  using json::Presence;
  // Built once, on first use; C++ makes the initialisation of a function-local static thread-safe,
  // so concurrent first requests share one record.
  static const json::Record<P> record = [] {
    json::Record<P> r;
    r.name = "CapabilityInvokePayload";
    r.fields.push_back(json::field("capability", &P::capability, Presence::required));
    // A request may send this value under any of three keys: executionMode, securityMode or
    // security_mode. When none is present the member keeps the default that the struct gave it.
    r.fields.push_back(json::field("executionMode", &P::execution_mode, Presence::defaulted,
                                   {"securityMode", "security_mode"}));
    r.fields.push_back(json::field("cloudAuthorized", &P::cloud_authorized, Presence::defaulted));
    r.fields.push_back(json::field("preferredModelId", &P::preferred_model_id, Presence::nullable));
    r.fields.push_back(json::field("cloudEndpoint", &P::cloud_endpoint, Presence::nullable));
    r.fields.push_back(json::field("cloudApiKey", &P::cloud_api_key, Presence::nullable));
    r.fields.push_back(json::field("cloudModel", &P::cloud_model, Presence::nullable));
    r.fields.push_back(
        json::field("adapterEndpoint", &P::adapter_endpoint, Presence::nullable, {"adapter_endpoint"}));
    r.fields.push_back(json::field("traceId", &P::trace_id, Presence::nullable));
    // Any value, null included; absent leaves null, so the positional form may end before it.
    json::Field<P> input;
    input.name = "input";
    input.presence = Presence::defaulted;
    input.read = [](json::Reader& reader, P& p) { return reader.read_any(p.input); };
    // Has to stay the last field pushed: the positional form follows the field order, and it may
    // stop short of the input only because nothing comes after it.
    r.fields.push_back(std::move(input));
    return r;
  }();
  return record;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count converted to an unsigned type would wrap to a huge number, so a clock set
  // before 1970 gives 0 instead.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t latency_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  // duration_cast truncates toward zero: 1999 microseconds become 1 ms, and anything under a
  // millisecond becomes 0.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Gathers where and how a request ran into one object. The views are copied into strings, so the
// result does not depend on the caller's buffers.
nlohmann::json build_provenance(std::string_view execution_mode, std::string_view actual_target,
                                bool fallback_triggered, bool cloud_authorized, std::string_view model_id,
                                std::string_view model_version, std::string_view backend) {
  nlohmann::json p = nlohmann::json::object();
  p["executionMode"] = std::string(execution_mode);
  p["actualTarget"] = std::string(actual_target);
  p["fallbackTriggered"] = fallback_triggered;
  p["cloudAuthorized"] = cloud_authorized;
  p["modelId"] = std::string(model_id);
  p["modelVersion"] = std::string(model_version);
  p["backend"] = std::string(backend);
  // Plain provenance is marked as not simulated; build_provenance_with_endpoint overwrites this
  // value with its own argument.
  p["simulated"] = false;
  // Written as a decimal string of whole seconds, not as a JSON number; readers have to parse it
  // as text.
  p["timestamp"] = std::to_string(unix_seconds_now());
  return p;
}

nlohmann::json build_provenance_with_endpoint(std::string_view execution_mode, std::string_view actual_target,
                                              bool fallback_triggered, bool cloud_authorized,
                                              std::string_view model_id, std::string_view model_version,
                                              std::string_view backend, std::string_view endpoint, bool simulated) {
  // Starts from the plain object so that both forms keep the same base keys, then adds the
  // endpoint and replaces the simulated flag.
  auto p = build_provenance(execution_mode, actual_target, fallback_triggered, cloud_authorized, model_id,
                            model_version, backend);
  p["endpoint"] = std::string(endpoint);
  p["simulated"] = simulated;
  return p;
}

// Takes the output, provenance and memory by value and moves them into the answer, so a caller
// that moves its arguments in avoids copying a large model output.
nlohmann::json capability_success_answer(std::string_view capability, nlohmann::json output,
                                         nlohmann::json provenance, std::optional<nlohmann::json> memory,
                                         std::uint64_t latency_ms) {
  nlohmann::json a = nlohmann::json::object();
  a["ok"] = true;
  a["capability"] = std::string(capability);
  a["output"] = std::move(output);
  a["provenance"] = std::move(provenance);
  // With no memory result the key is left out altogether; it is not written as null.
  if (memory) a["memory"] = std::move(*memory);
  a["latencyMs"] = latency_ms;
  return a;
}

nlohmann::json capability_error_answer(std::string_view capability, std::string_view error_code,
                                       std::string_view error_message, std::optional<nlohmann::json> provenance,
                                       std::optional<nlohmann::json> memory, std::uint64_t latency_ms) {
  nlohmann::json a = nlohmann::json::object();
  a["ok"] = false;
  a["capability"] = std::string(capability);
  a["errorCode"] = std::string(error_code);
  a["errorMessage"] = std::string(error_message);
  // Both optional objects are omitted when absent, so a failure that happens before a model is
  // chosen can be reported without inventing provenance for it.
  if (provenance) a["provenance"] = std::move(*provenance);
  if (memory) a["memory"] = std::move(*memory);
  a["latencyMs"] = latency_ms;
  return a;
}

// ---------------------------------------------------------------------------------
// Model catalog

namespace {

// The included file supplies the initialiser, so it must hold an expression that can start a
// constexpr string_view, such as string literals. The view points at static storage and stays
// valid for the whole run.
constexpr std::string_view kEmbeddedCatalog =
#include "core/runtime/model_catalog.inc"
    ;

// A required member holding a nested record.
template <class T, class M>
json::Field<T> record_field(std::string_view name, M T::*member, const json::Record<M>& nested) {
  json::Field<T> f;
  f.name = name;
  f.presence = json::Presence::required;
  // The lambda holds the nested record by reference, so that record must outlive the field. The
  // callers here pass function-local statics; a temporary record would leave a dangling reference
  // behind.
  f.read = [member, &nested](json::Reader& r, T& out) { return r.read_record(out.*member, nested); };
  return f;
}

// This record and the ones below follow one pattern: a static built on first call and returned by
// reference. They must remain static, because the parent records refer to them instead of copying
// them.
const json::Record<StorageEngineConfig>& storage_engine_record() {
  using S = StorageEngineConfig;
  static const json::Record<S> r{"StorageEngineConfig",
                                 {json::field("cloud", &S::cloud), json::field("localMetadata", &S::local_metadata),
                                  json::field("localVector", &S::local_vector)}};
  return r;
}

const json::Record<ModelIdentity>& identity_record() {
  using I = ModelIdentity;
  static const json::Record<I> r{
      "ModelIdentity",
      {json::field("id", &I::id), json::field("displayName", &I::display_name), json::field("version", &I::version),
       json::field("source", &I::source), json::field("quantization", &I::quantization),
       json::field("sha256", &I::sha256), json::field("sizeMb", &I::size_mb)}};
  return r;
}

const json::Record<ModelBackends>& backends_record() {
  using B = ModelBackends;
  static const json::Record<B> r{"ModelBackends",
                                 {json::field("preferred", &B::preferred), json::field("fallbacks", &B::fallbacks),
                                  json::field("minRamGb", &B::min_ram_gb),
                                  json::field("supportedTiers", &B::supported_tiers)}};
  return r;
}

const json::Record<ModelExecution>& execution_record() {
  using E = ModelExecution;
  static const json::Record<E> r{
      "ModelExecution",
      {json::field("memoryBudgetMb", &E::memory_budget_mb), json::field("loadPolicy", &E::load_policy),
       json::field("allowNetwork", &E::allow_network)}};
  return r;
}

const json::Record<ModelValidation>& validation_record() {
  using V = ModelValidation;
  static const json::Record<V> r{"ModelValidation",
                                 {json::field("license", &V::license), json::field("lgplFree", &V::lgpl_free),
                                  json::field("macosTested", &V::macos_tested),
                                  json::field("windowsTested", &V::windows_tested)}};
  return r;
}

const json::Record<ModelManifestEntry>& entry_record() {
  using M = ModelManifestEntry;
  // Building this record calls the four nested accessors first, so their statics exist before any
  // field refers to them.
  static const json::Record<M> r{"ModelManifestEntry",
                                 {record_field("identity", &M::identity, identity_record()),
                                  json::field("capabilities", &M::capabilities),
                                  record_field("backends", &M::backends, backends_record()),
                                  record_field("execution", &M::execution, execution_record()),
                                  record_field("validation", &M::validation, validation_record())}};
  return r;
}

const json::Record<ModelCatalog>& catalog_record() {
  using C = ModelCatalog;
  static const json::Record<C> r = [] {
    json::Record<C> rec;
    rec.name = "ModelCatalog";
    rec.fields.push_back(json::field("schemaVersion", &C::schema_version));
    rec.fields.push_back(record_field("storageEngine", &C::storage_engine, storage_engine_record()));
    json::Field<C> models;
    models.name = "models";
    models.presence = json::Presence::required;
    // The models member is an array of records, which record_field cannot express, so the reader
    // is written by hand: read_vector walks the array and the inner lambda reads one entry through
    // entry_record.
    models.read = [](json::Reader& reader, C& c) {
      return reader.read_vector(c.models,
                                [](json::Reader& rr, ModelManifestEntry& e) { return rr.read_record(e, entry_record()); });
    };
    rec.fields.push_back(std::move(models));
    return rec;
  }();
  return r;
}

// Two independent grounds for refusal: the entry does not declare itself LGPL-free, or its licence
// text contains LGPL in any letter case. So a licence of "lgpl-2.1" is refused even with the flag
// true, and "MIT" is refused when the flag is false.
bool offends_licence_rule(const ModelValidation& v) {
  if (!v.lgpl_free) return true;
  std::string upper = v.license;
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
  // which plain char can give for non-ASCII bytes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("LGPL") != std::string::npos;
}

}  // namespace

// The keys repeat the names that the records above read. A key renamed in one place has to be
// renamed in the other, or written catalogs stop matching what the reader accepts.
nlohmann::json to_json(const ModelManifestEntry& e) {
  return nlohmann::json{
      {"identity",
       {{"id", e.identity.id},
        {"displayName", e.identity.display_name},
        {"version", e.identity.version},
        {"source", e.identity.source},
        {"quantization", e.identity.quantization},
        {"sha256", e.identity.sha256},
        {"sizeMb", e.identity.size_mb}}},
      {"capabilities", e.capabilities},
      {"backends",
       {{"preferred", e.backends.preferred},
        {"fallbacks", e.backends.fallbacks},
        {"minRamGb", e.backends.min_ram_gb},
        {"supportedTiers", e.backends.supported_tiers}}},
      {"execution",
       {{"memoryBudgetMb", e.execution.memory_budget_mb},
        {"loadPolicy", e.execution.load_policy},
        {"allowNetwork", e.execution.allow_network}}},
      {"validation",
       {{"license", e.validation.license},
        {"lgplFree", e.validation.lgpl_free},
        {"macosTested", e.validation.macos_tested},
        {"windowsTested", e.validation.windows_tested}}},
  };
}

nlohmann::json to_json(const ModelCatalog& c) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : c.models) models.push_back(to_json(m));
  return nlohmann::json{
      {"schemaVersion", c.schema_version},
      {"storageEngine",
       {{"cloud", c.storage_engine.cloud},
        {"localMetadata", c.storage_engine.local_metadata},
        {"localVector", c.storage_engine.local_vector}}},
      {"models", std::move(models)},
  };
}

std::string_view embedded_catalog_text() { return kEmbeddedCatalog; }

// Parses first and checks licences second, so a malformed text is reported as invalid before any
// licence is looked at. One offending entry refuses the whole catalog, and the message names the
// first such entry by id.
std::expected<ModelCatalog, std::string> load_catalog_text(std::string_view text) {
  ModelCatalog catalog;
  json::ReadError error;
  if (!json::parse_record(text, catalog_record(), catalog, error))
    return std::unexpected("invalid catalog: " + error.full());
  for (const auto& m : catalog.models)
    if (offends_licence_rule(m.validation)) return std::unexpected("LGPL dependency forbidden: " + m.identity.id);
  return catalog;
}

std::expected<ModelCatalog, std::string> load_embedded_catalog() { return load_catalog_text(kEmbeddedCatalog); }

bool model_supports_capability(const std::vector<std::string>& capabilities, std::string_view capability) {
  // Starts equal to the capability, so for names without an alternative both comparisons below
  // test the same string.
  std::string_view alias = capability;
  // The alternative works in one direction: a request for audio.tts matches a model listing
  // audio.synthesize, but a request for audio.synthesize does not match a model listing only
  // audio.tts.
  if (capability == "audio.tts") alias = "audio.synthesize";
  else if (capability == "vision.ocr") alias = "document.ocr";
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [&](const std::string& c) { return c == capability || c == alias; });
}

// Returns a pointer into catalog.models, so the catalog must outlive the result and its vector
// must not change meanwhile. Since load_embedded_catalog returns a new catalog each time, the
// caller has to keep that object in a variable. Within each pass the first match wins, which makes
// the order of entries in the catalog a ranking.
const ModelManifestEntry* select_model_for_capability(const ModelCatalog& catalog, std::string_view capability,
                                                      std::string_view tier,
                                                      const std::optional<std::string>& preferred_model_id) {
  // A preferred model is taken without looking at the tier. An id that is unknown, or that lacks
  // the capability, is no error; selection carries on as if none had been given.
  if (preferred_model_id) {
    for (const auto& m : catalog.models)
      if (m.identity.id == *preferred_model_id && model_supports_capability(m.capabilities, capability)) return &m;
  }
  for (const auto& m : catalog.models) {
    const auto& tiers = m.backends.supported_tiers;
    if (model_supports_capability(m.capabilities, capability) &&
        std::find(tiers.begin(), tiers.end(), tier) != tiers.end())
      return &m;
  }
  // Last resort: the tier is ignored, so a model may be chosen that does not list this machine's
  // tier. The result is null only when no entry supports the capability.
  for (const auto& m : catalog.models)
    if (model_supports_capability(m.capabilities, capability)) return &m;
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Hardware profile

namespace {

#if defined(__APPLE__)
// The system and architecture names are fixed when the program is built; they describe the build
// target, not a query of the running machine.
constexpr const char* kBuildOs = "macos";
#elif defined(__linux__)
constexpr const char* kBuildOs = "linux";
#else
constexpr const char* kBuildOs = "unknown";
#endif

#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* kBuildArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kBuildArch = "x86_64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

// An unsigned 64-bit decimal: one optional leading "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Refuses both an empty text and a lone "+", which would otherwise be read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. UINT64_MAX ends in 5: with 1844674407370955161 read
    // so far, a digit 5 still fits and gives exactly the maximum, while a 6 lowers the limit to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

#if defined(__APPLE__)
// Runs `sysctl -n key` with empty input and captured output; none when it cannot start.
std::optional<std::string> run_sysctl(std::string_view key) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child performs these actions in the order they were added, so the pipe's write end is
  // copied onto standard output before the original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string key_arg(key);
  char* argv[] = {const_cast<char*>("sysctl"), const_cast<char*>("-n"), key_arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sysctl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its copy of the write end before reading. While any write end is open
  // the pipe never reports end of file, and the loop below would wait forever.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = read(out[0], buf, sizeof buf);
    // Text is gathered until end of file. A read interrupted by a signal is retried; any other
    // error ends the loop and keeps what has arrived so far.
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  // Waiting reaps the child, which would otherwise stay behind as a zombie. The exit status is not
  // examined: a sysctl that ran and failed yields whatever it printed, often an empty text, which
  // hardware_profile_from turns into its fallback.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}
#else
// The processor's model name as /proc/cpuinfo gives it, printed the way sysctl would.
std::optional<std::string> linux_cpu_brand() {
  const auto lines = files::read_lines("/proc/cpuinfo");
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // For "model name : X" this returns " X" plus a newline; hardware_profile_from trims both
    // ends. The first matching line is used, so later processors are not looked at.
    return line.substr(colon + 1) + "\n";
  }
  return std::string();  // read, but no name given
}

// The first line of a small system file, trimmed; none when it cannot be read or is empty.
std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  const auto lines = files::read_lines(path);
  if (!lines || lines->empty()) return std::nullopt;
  return text::trim(lines->front());
}

// The memory in the online blocks of <sysfs>/devices/system/memory: the block size
// (hexadecimal digits) times the blocks whose `online` reads 1. None when the directory
// is absent or gives no usable answer.
std::optional<std::uint64_t> online_memory_block_bytes(const std::filesystem::path& sysfs_root) {
  namespace fs = std::filesystem;
  const fs::path dir = sysfs_root / "devices" / "system" / "memory";
  const auto size_text = read_first_line(dir / "block_size_bytes");
  if (!size_text || size_text->empty()) return std::nullopt;
  std::uint64_t block_size = 0;
  const auto* end = size_text->data() + size_text->size();
  const auto parsed = std::from_chars(size_text->data(), end, block_size, 16);
  // The whole text must be hexadecimal digits, without a 0x prefix, which from_chars does not
  // accept. For example, "8000000" gives 134217728 bytes, or 128 MiB.
  if (parsed.ec != std::errc() || parsed.ptr != end || block_size == 0) return std::nullopt;

  std::uint64_t online = 0;
  std::error_code ec;
  // Uses the error_code forms so that an unreadable directory does not throw. An error part-way
  // ends the loop and is caught by the check after it, so a partial count is never returned.
  for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts memory0, memory17 and the like. The test for length 6 rejects a bare "memory",
    // because all_of is true for an empty range; names such as memory_x fail the digit test.
    if (!name.starts_with("memory") || name.size() == 6 ||
        !std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // A block whose online file cannot be read gives an empty optional, which compares unequal to
    // "1", so it is not counted.
    if (read_first_line(it->path() / "online") == "1") ++online;
  }
  // The division guards the product below against overflow. With 128 MiB blocks, 128 of them
  // online give 17179869184 bytes, which is 16 GiB.
  if (ec || online == 0 || online > UINT64_MAX / block_size) return std::nullopt;
  return online * block_size;
}

// Installed memory in bytes. The online memory blocks count what is fitted; pages times
// page size is only what the kernel manages, about 2% less, enough to put a 16 GB
// machine in the 8 GB tier. Pages times page size where the blocks are not listed.
std::optional<std::string> linux_memsize(const std::filesystem::path& sysfs_root) {
  // The number is returned as text with a newline, the shape the sysctl program prints, so one
  // parser serves both platforms.
  if (auto bytes = online_memory_block_bytes(sysfs_root)) return std::to_string(*bytes) + "\n";
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)) + "\n";
}
#endif

// Guards the pointer below, not the probe calls themselves. An empty pointer means that the
// platform's probe is in use.
std::mutex probe_mutex;
std::shared_ptr<const HardwareProbe> probe_override;

}  // namespace

std::optional<std::string> platform_hardware_probe(std::string_view key) {
#if !defined(__APPLE__)
  // Every local invocation asks, and the Linux answers are costly: the memory-block walk
  // reads one sysfs file per block (about 2 ms with 24 GiB), /proc/cpuinfo is generated
  // for every processor. Neither the fitted memory nor the processor changes while the
  // program runs, so each is read once, like the constants the sysctl keys give.
  if (key == "hw.memsize") {
    // The first answer is kept for the life of the process, an empty one included, so a failed
    // first read is not tried again.
    static const std::optional<std::string> memsize = linux_memsize("/sys");
    return memsize;
  }
  if (key == "machdep.cpu.brand_string") {
    static const std::optional<std::string> brand = linux_cpu_brand();
    return brand;
  }
#endif
  // On macOS each key arrives here and starts a sysctl process per call. Elsewhere this is reached
  // for other keys, which get no answer.
  return platform_hardware_probe_at("/sys")(key);
}

HardwareProbe platform_hardware_probe_at(std::filesystem::path sysfs_root) {
#if defined(__APPLE__)
  (void)sysfs_root;
  return [](std::string_view key) { return run_sysctl(key); };
#else
  // Owns its copy of the root path, so the returned probe can outlive the argument. Nothing is
  // cached here, so probes over different trees do not see each other's answers.
  return [root = std::move(sysfs_root)](std::string_view key) -> std::optional<std::string> {
    if (key == "machdep.cpu.brand_string") return linux_cpu_brand();
    if (key == "hw.memsize") return linux_memsize(root);
    return std::nullopt;
  };
#endif
}

void set_hardware_probe(HardwareProbe probe) {
  std::lock_guard lock(probe_mutex);
  // An empty std::function tests false and clears the override. Otherwise a new object is made
  // instead of changing the old one, so a detection already running keeps using the probe it
  // started with.
  probe_override = probe ? std::make_shared<const HardwareProbe>(std::move(probe)) : nullptr;
}

nlohmann::json to_json(const HardwareProfile& p) {
  return nlohmann::json{{"os", p.os},     {"arch", p.arch}, {"chip", p.chip}, {"ramGb", p.ram_gb},
                        {"tier", p.tier}, {"preferredAccelerator", p.preferred_accelerator}};
}

// Checks from the largest bound down, each bound inclusive: 64 gives studio-64gb, 63 gives
// pro-32gb, 16 gives standard-16gb, and 15 or less, 0 included, gives lite-8gb.
std::string hardware_tier_for_ram_gb(std::uint64_t ram_gb) {
  if (ram_gb >= 64) return "studio-64gb";
  if (ram_gb >= 32) return "pro-32gb";
  if (ram_gb >= 16) return "standard-16gb";
  return "lite-8gb";
}

HardwareProfile hardware_profile_from(const HardwareProbe& probe) {
  HardwareProfile p;
  p.os = kBuildOs;
  p.arch = kBuildArch;

  // The fallback is set first and replaced only by an answer that is present, valid UTF-8 and not
  // blank.
  p.chip = std::string("Apple Silicon (") + p.arch + ")";
  // The encoding is checked because the chip name ends up in JSON, and nlohmann's dump throws by
  // default on a string that is not valid UTF-8.
  if (auto out = probe("machdep.cpu.brand_string"); out && text::valid_utf8(*out)) {
    auto trimmed = text::trim(*out);
    if (!trimmed.empty()) p.chip = std::move(trimmed);
  }

  // Stays in force when the memory answer is missing or is not a plain number, which puts such a
  // machine in the standard-16gb tier.
  p.ram_gb = 16;
  if (auto out = probe("hw.memsize"); out && text::valid_utf8(*out)) {
    if (auto bytes = parse_u64(text::trim(*out)))
      p.ram_gb = static_cast<std::uint64_t>(std::round(static_cast<double>(*bytes) / 1073741824.0));
  }

  // Must follow the memory step, since the tier is derived from the final value of ram_gb.
  p.tier = hardware_tier_for_ram_gb(p.ram_gb);
  p.preferred_accelerator = "metal";
  return p;
}

HardwareProfile detect_hardware_profile() {
  std::shared_ptr<const HardwareProbe> probe;
  {
    std::lock_guard lock(probe_mutex);
    // Only the pointer is copied under the lock; the probe runs after it is released. A slow probe
    // therefore does not hold up set_hardware_probe, and the copy keeps the probe alive if it is
    // replaced meanwhile.
    probe = probe_override;
  }
  if (probe) return hardware_profile_from(*probe);
  return hardware_profile_from(platform_hardware_probe);
}

boost::asio::awaitable<HardwareProfile> detect_hardware_profile_async() {
  // The calling coroutine is suspended while a pool thread does the work. The lambda captures
  // nothing, so no caller state has to outlive the wait.
  co_return co_await blocking_pool().run([] { return detect_hardware_profile(); });
}

// ---------------------------------------------------------------------------------
// Ollama

std::string ollama_base_url() {
  // Port 11434 is Ollama's usual port, and the loopback address keeps the default on this machine.
  return ollama_base_url_from(env::get("OLLAMA_HOST")).value_or("http://127.0.0.1:11434");
}

}  // namespace hm
