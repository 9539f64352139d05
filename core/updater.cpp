#include "core/updater.hpp"

#include "core/env.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <exception>

namespace hm {
namespace {

// One component: an optional "+" then one or more ASCII digits; anything else, or a
// value past 64 bits, reads as 0.
std::uint64_t parse_component(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  for (char c : piece)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

SemverTriple parse_semver(std::string_view text) {
  const std::string trimmed = env::trim(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == 'V') rest.remove_prefix(1);
  if (auto dash = rest.find('-'); dash != std::string_view::npos) rest = rest.substr(0, dash);

  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    parts[i] = parse_component(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view latest) {
  return parse_semver(latest) > parse_semver(current);
}

std::string hex_encode(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = std::to_integer<unsigned>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() {
    // Only allocation can fail here; without a context there is nothing sensible to do.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::terminate();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from digest starts afresh
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::byte> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Sha256::finish_hex() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return hex_encode(std::as_bytes(std::span<const unsigned char>(digest, length)));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::uint64_t now_epoch_ms() { return epoch_ms_of(std::chrono::system_clock::now()); }

std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace hm
