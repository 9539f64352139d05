// The hardware profile that sizes local work: the machine's processor, memory and tier,
// read through a probe that tests can replace.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

struct HardwareProfile {
  std::string os;
  std::string arch;
  std::string chip;
  std::uint64_t ram_gb = 16;
  std::string tier;
  std::string preferred_accelerator;
};

nlohmann::json to_json(const HardwareProfile& profile);

// "studio-64gb", "pro-32gb", "standard-16gb" or "lite-8gb".
std::string hardware_tier_for_ram_gb(std::uint64_t ram_gb);

// One system query by its sysctl key ("machdep.cpu.brand_string", "hw.memsize"): the
// raw text the query printed, or none when it could not be run at all.
using HardwareProbe = std::function<std::optional<std::string>(std::string_view key)>;

// The probe of this platform: the sysctl program on macOS; elsewhere a small layer that
// answers the same two keys from the running system.
std::optional<std::string> platform_hardware_probe(std::string_view key);

// The same probe reading the system tree under `sysfs_root` instead of "/sys" (Linux:
// the memory blocks that answer "hw.memsize"), so a test can hand it a tree of its own.
HardwareProbe platform_hardware_probe_at(std::filesystem::path sysfs_root);

// Replaces the probe that detect_hardware_profile uses (tests only); an empty probe
// restores the platform's.
void set_hardware_probe(HardwareProbe probe);

// The profile from a probe's answers, with the fallbacks for each failed answer.
HardwareProfile hardware_profile_from(const HardwareProbe& probe);

// Runs both probes, one after the other, and blocks until they end. Never fails.
HardwareProfile detect_hardware_profile();

// The same on the blocking pool, so network threads never wait for the probes.
boost::asio::awaitable<HardwareProfile> detect_hardware_profile_async();

}  // namespace hm
