#include "core/runtime/hardware_profile.hpp"

#include "core/base/text.hpp"
#include "core/sys/blocking.hpp"
#include "core/sys/files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#if defined(__APPLE__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#else
#include <unistd.h>
#endif

namespace hm {

namespace {

#if defined(__APPLE__)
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
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string key_arg(key);
  char* argv[] = {const_cast<char*>("sysctl"), const_cast<char*>("-n"), key_arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sysctl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = read(out[0], buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(out[0]);
  int status = 0;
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
  if (parsed.ec != std::errc() || parsed.ptr != end || block_size == 0) return std::nullopt;

  std::uint64_t online = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("memory") || name.size() == 6 ||
        !std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (read_first_line(it->path() / "online") == "1") ++online;
  }
  if (ec || online == 0 || online > UINT64_MAX / block_size) return std::nullopt;
  return online * block_size;
}

// Installed memory in bytes. The online memory blocks count what is fitted; pages times
// page size is only what the kernel manages, about 2% less, enough to put a 16 GB
// machine in the 8 GB tier. Pages times page size where the blocks are not listed.
std::optional<std::string> linux_memsize(const std::filesystem::path& sysfs_root) {
  if (auto bytes = online_memory_block_bytes(sysfs_root)) return std::to_string(*bytes) + "\n";
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)) + "\n";
}
#endif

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
    static const std::optional<std::string> memsize = linux_memsize("/sys");
    return memsize;
  }
  if (key == "machdep.cpu.brand_string") {
    static const std::optional<std::string> brand = linux_cpu_brand();
    return brand;
  }
#endif
  return platform_hardware_probe_at("/sys")(key);
}

HardwareProbe platform_hardware_probe_at(std::filesystem::path sysfs_root) {
#if defined(__APPLE__)
  (void)sysfs_root;
  return [](std::string_view key) { return run_sysctl(key); };
#else
  return [root = std::move(sysfs_root)](std::string_view key) -> std::optional<std::string> {
    if (key == "machdep.cpu.brand_string") return linux_cpu_brand();
    if (key == "hw.memsize") return linux_memsize(root);
    return std::nullopt;
  };
#endif
}

void set_hardware_probe(HardwareProbe probe) {
  std::lock_guard lock(probe_mutex);
  probe_override = probe ? std::make_shared<const HardwareProbe>(std::move(probe)) : nullptr;
}

nlohmann::json to_json(const HardwareProfile& p) {
  return nlohmann::json{{"os", p.os},        {"arch", p.arch}, {"chip", p.chip},
                        {"ramGb", p.ram_gb}, {"tier", p.tier}, {"preferredAccelerator", p.preferred_accelerator}};
}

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

  p.chip = std::string("Apple Silicon (") + p.arch + ")";
  if (auto out = probe("machdep.cpu.brand_string"); out && text::valid_utf8(*out)) {
    auto trimmed = text::trim(*out);
    if (!trimmed.empty()) p.chip = std::move(trimmed);
  }

  p.ram_gb = 16;
  if (auto out = probe("hw.memsize"); out && text::valid_utf8(*out)) {
    if (auto bytes = parse_u64(text::trim(*out)))
      p.ram_gb = static_cast<std::uint64_t>(std::round(static_cast<double>(*bytes) / 1073741824.0));
  }

  p.tier = hardware_tier_for_ram_gb(p.ram_gb);
  p.preferred_accelerator = "metal";
  return p;
}

HardwareProfile detect_hardware_profile() {
  std::shared_ptr<const HardwareProbe> probe;
  {
    std::lock_guard lock(probe_mutex);
    probe = probe_override;
  }
  if (probe) return hardware_profile_from(*probe);
  return hardware_profile_from(platform_hardware_probe);
}

boost::asio::awaitable<HardwareProfile> detect_hardware_profile_async() {
  co_return co_await blocking_pool().run([] { return detect_hardware_profile(); });
}

}  // namespace hm
