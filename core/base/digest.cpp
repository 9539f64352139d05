#include "core/base/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

namespace hm {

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

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in blocks whose size is a multiple of 3,
  // so only the last one carries padding. It writes no line breaks and a final NUL.
  constexpr std::size_t block = std::size_t{3} << 28;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); i += block) {
    const std::size_t n = std::min(block, bytes.size() - i);
    at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + i),
                                                   static_cast<int>(n)));
  }
  out.resize(at);
  return out;
}

}  // namespace hm
