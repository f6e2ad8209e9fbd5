/*
 * Tests package verification from end to end. It covers stored files made by the minisign tool,
 * signatures made on the fly by MinisignSigner and then altered one part at a time, the version
 * check on trusted comments, and the strict base64 decoding that comes before both. Each verify
 * case is judged by its error kind alone, through kind_of. The message tests compare whole display
 * texts.
 */
#include "quendra/signature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quendra/minisign.hpp"
#include "testing/minisign_signer.hpp"

namespace quendra {
namespace {

using launcher::testing::MinisignSigner;
using launcher::testing::to_base64;
using Algorithm = MinisignSigner::Algorithm;

// Reads a whole fixture as bytes. A missing file fails the test through EXPECT_TRUE and yields an
// empty string, so the later checks fail too.
std::string fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(LAUNCHER_FIXTURES_DIR) / "minisign" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> byte_view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives no kind for success, so expectations compare success against std::nullopt.
std::optional<ErrorKind> kind_of(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// Made once by Debian's minisign (testing/fixtures/minisign/make-fixtures.sh).
TEST(VerifySignature, AcceptsWhatMinisignSignedWithEitherAlgorithm) {
  const std::string package = fixture("package.bin");
  const std::string key = to_base64(fixture("channel.pub"));
  // Both fixture signatures must behave alike: the announced version passes with or without a
  // leading v, and another version gives SignedVersionDiffers.
  for (std::string_view name : {"package.prehashed.minisig", "package.legacy.minisig"}) {
    SCOPED_TRACE(name);
    const std::string signature = to_base64(fixture(name));
    EXPECT_EQ(kind_of(verify_signature(byte_view(package), signature, key, "1.2.0", true)), std::nullopt);
    EXPECT_EQ(kind_of(verify_signature(byte_view(package), signature, key, "v1.2.0", true)), std::nullopt);
    EXPECT_EQ(kind_of(verify_signature(byte_view(package), signature, key, "1.2.1", true)),
              ErrorKind::SignedVersionDiffers);

    std::string altered = package;
    // Flipping one bit of one package byte is enough to make the signature check fail.
    altered[5] ^= 0x01;
    EXPECT_EQ(kind_of(verify_signature(byte_view(altered), signature, key, "1.2.0", true)),
              ErrorKind::SignatureCheck);
  }
  // Confirms that the fixtures really cover both algorithms, and shows the trusted comment that
  // the version checks above read.
  const auto read = minisign::read_signature(fixture("package.legacy.minisig"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->algorithm, minisign::SignatureAlgorithm::legacy);
  EXPECT_EQ(read->trusted_comment, "timestamp:1700000000\tfile:package.bin\tversion:1.2.0");
  EXPECT_EQ(minisign::read_signature(fixture("package.prehashed.minisig"))->algorithm,
            minisign::SignatureAlgorithm::prehashed);
}

TEST(VerifySignature, EveryTamperingIsRefused) {
  const MinisignSigner channel;
  // The package holds an embedded NUL byte, so its length comes from sizeof minus the terminator
  // rather than from strlen.
  constexpr char kPackage[] = "package bytes \x00\x01\x02 of the release";
  const std::string package(kPackage, sizeof kPackage - 1);
  const std::string comment = "timestamp:1700000000\tversion:1.2.0";

  MinisignSigner other_key;
  MinisignSigner same_id;
  // A second key given the channel key's id, so the check must fail on the signature itself and
  // not only on the id.
  same_id.set_key_id(channel.key_id());

  // Replaces the trusted comment after signing and keeps the original signature lines.
  auto with_comment = [&](std::string tampered) {
    auto parts = channel.sign_parts(package, comment);
    parts.trusted_comment = std::move(tampered);
    return to_base64(parts.file());
  };
  // Keeps the trusted comment but pairs it with the global signature made over a longer comment.
  auto with_global_of_another_comment = [&] {
    auto parts = channel.sign_parts(package, comment);
    parts.global_line = channel.sign_parts(package, comment + "\tx:1").global_line;
    return to_base64(parts.file());
  };
  auto with_algorithm_switched = [&](Algorithm algorithm) {
    auto parts = channel.sign_parts(package, comment, algorithm);
    auto line = minisign::base64_decode(parts.signature_line).value();
    // Toggles the second byte of the decoded signature line between 'd' and 'D'. The file then
    // claims the other algorithm while the signature bytes stay the same.
    line[1] = line[1] == 'd' ? 'D' : 'd';
    parts.signature_line = to_base64(line);
    return to_base64(parts.file());
  };
  // The untrusted comment is not signed, so changing it must still verify.
  auto with_untrusted_comment = [&](std::string text) {
    auto parts = channel.sign_parts(package, comment);
    parts.untrusted_comment = std::move(text);
    return to_base64(parts.file());
  };
  std::string altered = package;
  altered.back() ^= 0x20;

  struct Case {
    std::string_view name;
    std::string data;
    std::string signature;
    std::string key;
    std::optional<ErrorKind> kind;
  };
  const std::string key = channel.public_key_base64();
  // The cases run in this order: valid signatures, including one over an empty package; an altered
  // package, comment, global signature or algorithm; wrong keys; inputs that are not minisign
  // files; inputs that are not base64; and base64 that does not decode to UTF-8.
  const std::vector<Case> cases{
      {"prehashed, as signed", package, channel.sign(package, comment), key, std::nullopt},
      {"legacy, as signed", package, channel.sign(package, comment, Algorithm::legacy), key, std::nullopt},
      {"an empty package", "", channel.sign("", comment), key, std::nullopt},
      {"the untrusted comment is not covered", package, with_untrusted_comment("anything at all"), key,
       std::nullopt},
      {"a package byte, prehashed", altered, channel.sign(package, comment), key, ErrorKind::SignatureCheck},
      {"a package byte, legacy", altered, channel.sign(package, comment, Algorithm::legacy), key,
       ErrorKind::SignatureCheck},
      {"the trusted comment", package, with_comment("timestamp:1700000000\tversion:1.2.0 "), key,
       ErrorKind::SignatureCheck},
      {"the global signature", package, with_global_of_another_comment(), key, ErrorKind::SignatureCheck},
      {"prehashed read as legacy", package, with_algorithm_switched(Algorithm::prehashed), key,
       ErrorKind::SignatureCheck},
      {"legacy read as prehashed", package, with_algorithm_switched(Algorithm::legacy), key,
       ErrorKind::SignatureCheck},
      {"another key with another id", package, other_key.sign(package, comment), key,
       ErrorKind::SignatureCheck},
      {"another key with the same id", package, same_id.sign(package, comment), key,
       ErrorKind::SignatureCheck},
      {"a key that is no minisign key", package, channel.sign(package, comment), to_base64("hello"),
       ErrorKind::SignatureCheck},
      {"a signature that is no minisign file", package, to_base64("untrusted comment: x\nabc\n"), key,
       ErrorKind::SignatureCheck},
      {"the signature file as raw text", package,
       minisign::base64_decode(channel.sign(package, comment)).value(), key, ErrorKind::SignatureEncoding},
      {"the key file as raw text", package, channel.sign(package, comment), channel.public_key_file(),
       ErrorKind::SignatureEncoding},
      {"a signature that decodes to no text", package, to_base64("\xFF\xFE"), key,
       ErrorKind::SignatureNotText},
      {"a key that decodes to no text", package, channel.sign(package, comment), to_base64("\xC3\x28"),
       ErrorKind::SignatureNotText},
  };
  // Every case announces 1.2.0 and requires a signed version, which matches the comment each valid
  // signature carries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(verify_signature(byte_view(c.data), c.signature, c.key, "1.2.0", true)), c.kind);
  }
}

TEST(VerifySignature, TheNotTextErrorCarriesTheInputUnchanged) {
  const MinisignSigner channel;
  // With empty data, decoding the signature fails before any verification, and the message shows
  // the input exactly as it was given.
  auto refused = verify_signature({}, "//4=", channel.public_key_base64(), "1.2.0", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().display(),
      "The signature //4= could not be decoded, please check if it is a valid base64 string. The signature "
      "must be the contents of the `.sig` file generated by the Velmo bundler, as a string.");
}

// The cases cover leading v handling, build metadata counting as a difference, the first of
// several version fields winning, an empty version, versions that do not parse, and lookalike
// field names that do not count.
TEST(VerifySignedVersion, TheFirstVersionFieldDecides) {
  struct Case {
    std::string_view comment;
    std::string_view announced;
    bool required;
    std::optional<std::string_view> error;
  };
  const std::string_view absent =
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
      "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
  auto differs = [](std::string_view signed_text, std::string_view announced) {
    return "The update was signed for version " + std::string(signed_text) +
           " but the update endpoint announced version " + std::string(announced) +
           ". The endpoint response may have been tampered with to force installing a different release.";
  };
  // The expected messages name the signed text as written, leading v's kept, and the announced
  // text unchanged.
  const std::string differs_build = differs("1.2.0+abc", "1.2.0");
  const std::string differs_v = differs("v1.3.0", "1.2.0");
  const std::string differs_later = differs("1.2.0", "9.9.9");
  const std::string differs_empty = differs("", "1.2.0");
  const std::string differs_raw = differs("nightly", "vnightly");
  for (const auto& [comment, announced, required, error] : std::initializer_list<Case>{
           {"timestamp:1700000000\tversion:1.2.0", "1.2.0", true, std::nullopt},
           {"timestamp:1700000000\tversion:v1.2.0", "1.2.0", true, std::nullopt},
           {"version:vv1.2.0", "v1.2.0", true, std::nullopt},
           {"version:1.2.0+abc", "1.2.0", true, differs_build},
           {"version:v1.3.0", "1.2.0", true, differs_v},
           {"a:1\tb:2\tversion:1.2.0\tversion:9.9.9", "1.2.0", true, std::nullopt},
           {"a:1\tb:2\tversion:1.2.0\tversion:9.9.9", "9.9.9", true, differs_later},
           {"version:", "1.2.0", true, differs_empty},
           {"version:nightly", "nightly", true, std::nullopt},
           {"version:nightly", "vnightly", true, differs_raw},
           {"timestamp:1700000000\tfile:x", "1.2.0", false, std::nullopt},
           {"timestamp:1700000000\tfile:x", "1.2.0", true, absent},
           {"versions:1.2.0\t version:1.2.0\tVersion:1.2.0", "1.2.0", true, absent},
           {"", "1.2.0", true, absent},
           {"", "1.2.0", false, std::nullopt},
       }) {
    SCOPED_TRACE(std::string(comment) + " / " + std::string(announced));
    auto checked = verify_signed_version(comment, announced, required);
    if (!error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), *error);
    }
  }
}

// Only padded, whole-text standard base64 is accepted. Missing or extra padding, spaces, a
// trailing newline, two padded blocks joined together and the URL-safe alphabet are all refused.
// So is "QR==", which differs from "QQ==" only in bits that the padding leaves unused.
TEST(Base64ToString, StrictStandardBase64ThenUtf8) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> decoded;
    std::optional<ErrorKind> kind;
  };
  for (const auto& [text, decoded, kind] : std::initializer_list<Case>{
           {"", "", std::nullopt},
           {"QQ==", "A", std::nullopt},
           {"QUI=", "AB", std::nullopt},
           {"QUJD", "ABC", std::nullopt},
           {"w6k=", "\xC3\xA9", std::nullopt},
           {"QQ", std::nullopt, ErrorKind::SignatureEncoding},
           {"QQ=", std::nullopt, ErrorKind::SignatureEncoding},
           {"QQ===", std::nullopt, ErrorKind::SignatureEncoding},
           {"QR==", std::nullopt, ErrorKind::SignatureEncoding},
           {"Q Q==", std::nullopt, ErrorKind::SignatureEncoding},
           {"QQ==\n", std::nullopt, ErrorKind::SignatureEncoding},
           {"QQ==QQ==", std::nullopt, ErrorKind::SignatureEncoding},
           {"-_8=", std::nullopt, ErrorKind::SignatureEncoding},
           {"//4=", std::nullopt, ErrorKind::SignatureNotText},
           {"gA==", std::nullopt, ErrorKind::SignatureNotText},
       }) {
    SCOPED_TRACE(text);
    auto result = base64_to_string(text);
    if (decoded) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, *decoded);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *kind);
    }
  }
  // The decoder's own messages pass through display. Here 32 is the code of the space at offset 1,
  // and a three-character text has an invalid length.
  EXPECT_EQ(base64_to_string("Q Q==").error().display(), "Invalid symbol 32, offset 1.");
  EXPECT_EQ(base64_to_string("QQ=").error().display(), "Invalid input length.");
}

}  // namespace
}  // namespace quendra
