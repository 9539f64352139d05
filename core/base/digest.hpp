// Hashing and encoding: lower-case hexadecimal, SHA-256 (whole or fed piece by piece)
// and standard base64.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hm {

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

// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace hm
