// The update key the test build of the replacement helper trusts. That
// program has only the public half built in (testing/fixtures/
// helper-test-key.pub, which a test checks against this one); the secret half
// is here, so tests can sign packages it accepts. No channel ever uses it.
// Needs libsodium linked.
#pragma once

#include "testing/minisign_signer.hpp"

namespace launcher::testing {

inline MinisignSigner helper_test_signer() {
  static constexpr MinisignSigner::Seed kSeed = {
      0x91, 0xd7, 0x62, 0xf8, 0x1d, 0x64, 0xa1, 0xe1, 0x62, 0x9f, 0xe3, 0xc4, 0x1d, 0x05, 0x8c, 0x4c,
      0x35, 0x55, 0xc7, 0x62, 0xf4, 0x28, 0x44, 0x0a, 0xb8, 0x2b, 0x14, 0x9c, 0x53, 0x79, 0x57, 0x91};
  static constexpr std::array<std::uint8_t, 8> kKeyId = {0xd9, 0x89, 0xa1, 0xab, 0x9d, 0xa1, 0x66, 0x20};
  return MinisignSigner(kSeed, kKeyId);
}

}  // namespace launcher::testing
