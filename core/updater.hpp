// The updater's shared helpers and state: version reading and comparison, digests,
// wall-clock stamps, and the manager that holds the download state and the web hotfix
// status shared by the gateway's endpoints and the desktop's commands.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hm {

// A dotted version: major, minor, patch; compared in that order.
struct SemverTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemverTriple&) const = default;
};

// Reads "v1.2.3-extra" style texts; never fails (unreadable components become 0).
SemverTriple parse_semver(std::string_view text);

// True when `latest` names a greater triple than `current` (installed first).
bool is_newer_version(std::string_view current, std::string_view latest);

// Lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::span<const std::byte> bytes);
std::string hex_encode(std::string_view bytes);

// SHA-256 of the whole input as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// A running SHA-256 digest, for data fed chunk by chunk (a download written to disk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::byte> bytes);
  // The digest of everything fed so far, as lower-case hexadecimal; the digest then
  // starts afresh.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Milliseconds since the UNIX epoch by the wall clock; 0 when the clock reads before 1970.
std::uint64_t now_epoch_ms();
// The same rule for a given instant.
std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point instant);

}  // namespace hm
