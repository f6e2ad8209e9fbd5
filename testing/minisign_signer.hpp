// Signs the way minisign does, with keys made in the test, so a test can sign
// exactly what it wants to tamper with: a package byte, the trusted comment,
// the global signature, the key or its id. Everything comes back as the base64
// text the update channel publishes (of the whole key or signature file).
// Needs libsodium linked.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

class MinisignSigner {
 public:
  enum class Algorithm { legacy, prehashed };

  using Seed = std::array<unsigned char, crypto_sign_SEEDBYTES>;

  MinisignSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The same key pair every time: for a key whose public half a test program
  // has built in.
  MinisignSigner(const Seed& seed, const std::array<std::uint8_t, 8>& key_id) : key_id_(key_id) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }

  // Keeps the key pair and takes another id (or the reverse, with
  // `same_id_as`): the cases a key id alone must not decide.
  void set_key_id(const std::array<std::uint8_t, 8>& id) { key_id_ = id; }
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The public-key file's text.
  std::string public_key_file() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key of a test\n" + to_base64(line) + "\n";
  }
  std::string public_key_base64() const { return to_base64(public_key_file()); }

  struct Parts {
    std::string untrusted_comment = "signature from a test key";
    std::string signature_line;  // base64 of algorithm, key id and signature
    std::string trusted_comment;
    std::string global_line;  // base64 of the global signature
    std::string file() const {
      return "untrusted comment: " + untrusted_comment + "\n" + signature_line +
             "\ntrusted comment: " + trusted_comment + "\n" + global_line + "\n";
    }
  };

  Parts sign_parts(std::string_view data, std::string_view trusted_comment,
                   Algorithm algorithm = Algorithm::prehashed) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    std::string_view signed_bytes = data;
    if (algorithm == Algorithm::prehashed) {
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      signed_bytes = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                         secret_key_.data());
    std::string line = algorithm == Algorithm::prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message.append(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         secret_key_.data());

    Parts parts;
    parts.signature_line = to_base64(line);
    parts.trusted_comment = std::string(trusted_comment);
    parts.global_line =
        to_base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size()));
    return parts;
  }

  // The base64 of the whole signature file.
  std::string sign(std::string_view data, std::string_view trusted_comment,
                   Algorithm algorithm = Algorithm::prehashed) const {
    return to_base64(sign_parts(data, trusted_comment, algorithm).file());
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace launcher::testing
