// Keys and signatures arrive as base64 text from the built-in configuration
// and the release manifest: no input may crash the decoding, the key and
// signature readers, the verification or the signed-version check. The input
// is a key file and a signature file, split at the first NUL, either as the
// files' text or as their base64.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quendra/minisign.hpp"
#include "quendra/signature.hpp"

namespace {

const std::uint8_t kPackage[] = {'p', 'k', 'g'};

void read_files(std::string_view key_text, std::string_view signature_text) {
  auto key = quendra::minisign::read_public_key(key_text);
  auto signature = quendra::minisign::read_signature(signature_text);
  if (signature) (void)quendra::verify_signed_version(signature->trusted_comment, "1.2.0", true);
  if (key && signature) (void)quendra::minisign::verify(*key, *signature, kPackage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  const std::string_view key = text.substr(0, split);
  const std::string_view signature =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  read_files(key, signature);

  auto decoded_key = quendra::base64_to_string(key);
  auto decoded_signature = quendra::base64_to_string(signature);
  if (decoded_key && decoded_signature) read_files(*decoded_key, *decoded_signature);
  (void)quendra::verify_signature(kPackage, signature, key, "1.2.0", false);
  return 0;
}
