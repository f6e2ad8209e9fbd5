// minisign public keys and signatures (the published format, on libsodium):
// Ed25519 over the message itself (the legacy "Ed" algorithm) or over its
// BLAKE2b-512 hash (the prehashed "ED" algorithm), plus a global signature
// over the signature and the trusted comment, so the comment cannot be
// altered either.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "quendra/error.hpp"

namespace quendra::minisign {

template <class T>
using MinisignResult = tl::expected<T, MinisignError>;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { legacy, prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", without the line end.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The whole text of a public-key file: an "untrusted comment: " line, then
// the key line. Nothing but line ends may follow.
MinisignResult<PublicKey> read_public_key(std::string_view text);

// The whole text of a signature file: the "untrusted comment: " line, the
// signature line, the "trusted comment: " line and the global signature line.
// Nothing but line ends may follow.
MinisignResult<Signature> read_signature(std::string_view text);

// Checks the key id, the signature of `message` and the global signature.
MinisignResult<void> verify(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> message);

// Standard base64 with padding, all of `text`; for the key and signature lines
// and for the updater's own decoding. The message says what is wrong.
tl::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace quendra::minisign
