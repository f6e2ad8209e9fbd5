/*
 * Reads minisign public-key and signature files and checks a signature with libsodium. lines_of
 * splits a file into lines, decode_line turns a base64 line into exactly the expected number of
 * bytes, and the readers slice those bytes into PublicKey and Signature fields. verify needs both
 * records: it compares the key ids, checks the Ed25519 signature over the message or over its
 * BLAKE2b hash, and then checks the global signature over the signature bytes followed by the
 * trusted comment.
 */
#include "quendra/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quendra::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded key line is a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, 42 bytes in
// all. A signature line has the same layout with a 64-byte signature, 74 bytes in all.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

tl::unexpected<MinisignError> error(std::string message) {
  return tl::make_unexpected(MinisignError{std::move(message)});
}

bool sodium_ready() {
  // The function-local static runs sodium_init once, on the first call from any thread.
  // sodium_init returns 1 when the library was already started, so only a negative result counts
  // as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a file, each without its "\n" or "\r\n". Empty lines at the
// end (the file's final line end) are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // When no newline remains, the rest was the last line, so text becomes empty and the loop
    // stops. "a\r\nb\n" gives a and b, but an empty line inside the file is kept and changes the
    // line count the readers check.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string key_id_text(const KeyId& id) {
  // minisign shows the id as the little-endian number it is.
  std::string text;
  char digits[3];
  // Walking the bytes in reverse prints the most significant byte first, two uppercase hex digits
  // each, 16 characters for the 8-byte id.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    std::snprintf(digits, sizeof digits, "%02X", *byte);
    text += digits;
  }
  return text;
}

// A line of base64 that must decode to exactly `size` bytes.
MinisignResult<std::string> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return error("invalid encoding of the " + std::string(what) + ": " + bytes.error().message);
  // Checking the exact length here is what lets copy_bytes later read a fixed N bytes from fixed
  // offsets.
  if (bytes->size() != size)
    return error("the " + std::string(what) + " is " + std::to_string(bytes->size()) + " bytes long, not " +
                 std::to_string(size));
  return std::move(*bytes);
}

template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why libsodium refused `text`, found again for the message.
std::string describe_base64_failure(std::string_view text) {
  const std::size_t padding_start = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A byte outside the alphabet and '=' is reported first, with its value and offset: a space at
    // offset 3 gives "Invalid symbol 32, offset 3.".
    if (is_base64_symbol(c) || c == '=') continue;
    return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
           std::to_string(i) + ".";
  }
  if (text.size() % 4 != 0) return "Invalid input length.";
  if (padding_start != std::string_view::npos) {
    const std::size_t padding = text.size() - padding_start;
    if (padding > 2 || text.find_first_not_of('=', padding_start) != std::string_view::npos)
      return "Invalid padding.";
  }
  // When the symbols, the length and the padding all look right, the refusal is put down to
  // nonzero leftover bits in the last symbol.
  return "Invalid last symbol: its unused bits are not zero.";
}

}  // namespace

tl::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  if (!sodium_ready()) return tl::make_unexpected(Base64Error{"the cryptography library could not start"});
  // Three bytes per four symbols, plus three spare, leaves room for any input. The 56-symbol key
  // line gets a 45-byte buffer and decodes to 42 bytes, and length then trims the buffer.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // The null ignore list skips no characters, and the null end pointer makes libsodium refuse
  // input that is not consumed entirely.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return tl::make_unexpected(Base64Error{describe_base64_failure(text)});
  bytes.resize(length);
  return bytes;
}

MinisignResult<PublicKey> read_public_key(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2)
    return error("a public key file has two lines, this one has " + std::to_string(lines.size()));
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
    return error("the public key file does not start with an untrusted comment");
  const std::string bytes = TRY(decode_line(lines[1], kKeyBytes, "public key"));
  if (bytes.substr(0, 2) != "Ed") return error("the public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(std::string_view(bytes).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(bytes).substr(10, 32), key.key);
  return key;
}

MinisignResult<Signature> read_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4)
    return error("a signature file has four lines, this one has " + std::to_string(lines.size()));
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
    return error("the signature file does not start with an untrusted comment");
  const std::string bytes = TRY(decode_line(lines[1], kSignatureBytes, "signature"));
  Signature signature;
  const std::string_view algorithm = std::string_view(bytes).substr(0, 2);
  // The tag decides whether verify checks the raw message ("Ed") or its hash ("ED"); a key line
  // accepts only "Ed".
  if (algorithm == "Ed") {
    signature.algorithm = SignatureAlgorithm::legacy;
  } else if (algorithm == "ED") {
    signature.algorithm = SignatureAlgorithm::prehashed;
  } else {
    return error("the signature algorithm is neither Ed nor ED");
  }
  copy_bytes(std::string_view(bytes).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(bytes).substr(10, 64), signature.signature);
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return error("the third line of the signature file is not a trusted comment");
  // The comment is kept without its prefix, which is exactly the text verify appends for the
  // global signature check.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const std::string global = TRY(decode_line(lines[3], kGlobalSignatureBytes, "global signature"));
  copy_bytes(std::string_view(global), signature.global_signature);
  return signature;
}

MinisignResult<void> verify(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return error("the cryptography library could not start");
  if (signature.key_id != key.key_id)
    return error("the signature was made with key " + key_id_text(signature.key_id) +
                 ", not with the public key " + key_id_text(key.key_id));

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Legacy signatures are checked against the message itself. Prehashed ones are checked against
  // its 64-byte unkeyed BLAKE2b digest.
  std::span<const std::uint8_t> signed_bytes = message;
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0)
    return error("the signature does not match the data and the public key");

  // The global signature covers the 64 signature bytes followed by the comment text, so altering
  // either one fails this check.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0)
    return error("the global signature does not match the trusted comment and the public key");
  return {};
}

}  // namespace quendra::minisign
