/*
 * Wraps OpenSSL's EVP interface for SHA-256. The state behind a unique_ptr holds the digest
 * context and a failed flag. update feeds bytes until some step fails. finish reads the digest and
 * always restarts the state, so one object can hash stream after stream. Every failed OpenSSL call
 * clears the thread's error queue. sha256_hex and md5_hex are one-shot helpers that abort when no
 * digest comes out.
 */
#include "support/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace launcher {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Some step since the last start failed; the digest is worthless until
  // the state starts over.
  bool failed = false;
  ~State() { EVP_MD_CTX_free(context); }

  void start() {
    // Starting over also clears a failure left by the previous stream.
    failed = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
    // OpenSSL's error queue is per thread and would otherwise grow.
    if (failed) ERR_clear_error();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // Without a digest context nothing can be verified; there is no sensible
  // way on, as with allocation failure.
  if (state_->context == nullptr) std::abort();
  state_->start();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // Once failed, later bytes are dropped, because the digest is already unusable.
  if (bytes.empty() || state_->failed) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    state_->failed = true;
    ERR_clear_error();
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

IoResult<std::array<std::uint8_t, 32>> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The length check makes sure OpenSSL wrote all 32 bytes before the array is handed out.
  const bool computed = !state_->failed && EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 &&
                        length == digest.size();
  if (!computed) ERR_clear_error();
  // The restart runs before either return, so the next stream starts fresh even after a failed
  // finish.
  state_->start();
  if (!computed) return tl::make_unexpected(IoError::other("the SHA-256 digest failed"));
  return digest;
}

IoResult<std::string> Sha256::finish_hex() {
  const auto digest = finish();
  if (!digest) return tl::make_unexpected(digest.error());
  return to_lower_hex(*digest);
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High nibble first: the byte 0xab becomes "ab".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  auto digest = hasher.finish_hex();
  if (!digest) std::abort();
  return std::move(*digest);
}

std::string md5_hex(std::string_view bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size())
    std::abort();
  return to_lower_hex(digest);
}

}  // namespace launcher
