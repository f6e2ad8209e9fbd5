/*
 * Checks a downloaded package against a minisign key and signature, each wrapped in base64, then
 * compares the version named in the signature's trusted comment with the version the manifest
 * announced. verify_signature decodes and reads the key first, then the signature, runs the
 * verification, and only then calls verify_signed_version. The first step that fails therefore
 * decides the error kind.
 */
#include "quendra/signature.hpp"

#include "quendra/minisign.hpp"
#include "support/semver.hpp"
#include "support/unicode.hpp"

namespace quendra {
namespace {

// A case-sensitive prefix, so "Version:" or " version:" does not count.
constexpr std::string_view kVersionField = "version:";

std::string_view without_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// When both sides parse, the parsed versions are compared, so "v1.2.0" equals "1.2.0". Otherwise
// the original texts, leading v's kept, must match exactly, so "nightly" differs from "vnightly".
bool same_version(std::string_view signed_text, std::string_view announced) {
  auto signed_version = semver::parse(without_leading_v(signed_text));
  auto announced_version = semver::parse(without_leading_v(announced));
  if (signed_version && announced_version) return *signed_version == *announced_version;
  return signed_text == announced;
}

}  // namespace

Result<std::string> base64_to_string(std::string_view text) {
  auto bytes = minisign::base64_decode(text);
  if (!bytes) return fail(Error::signature_encoding(std::move(bytes.error())));
  // SignatureNotText carries the input base64, not the decoded bytes.
  if (!launcher::unicode::is_valid_utf8(*bytes)) return fail(Error::signature_not_text(std::string(text)));
  return std::move(*bytes);
}

Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                              std::string_view public_key, std::string_view announced_version,
                              bool require_signed_version) {
  const std::string key_text = TRY(base64_to_string(public_key));
  auto key = minisign::read_public_key(key_text);
  if (!key) return fail(Error::signature_check(std::move(key.error())));
  const std::string signature_text = TRY(base64_to_string(signature));
  auto read = minisign::read_signature(signature_text);
  if (!read) return fail(Error::signature_check(std::move(read.error())));
  if (auto verified = minisign::verify(*key, *read, data); !verified)
    return fail(Error::signature_check(std::move(verified.error())));
  return verify_signed_version(read->trusted_comment, announced_version, require_signed_version);
}

Result<void> verify_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                                   bool require_signed_version) {
  std::string_view rest = trusted_comment;
  for (;;) {
    // With no TAB left, npos makes substr take the rest, so the last field is still checked before
    // the loop ends. An empty comment counts as one empty field.
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.substr(0, kVersionField.size()) == kVersionField) {
      const std::string_view signed_text = field.substr(kVersionField.size());
      if (same_version(signed_text, announced_version)) return {};
      return fail(Error::signed_version_differs(std::string(signed_text), std::string(announced_version)));
    }
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
  if (require_signed_version) return fail(Error::signed_version_absent());
  return {};
}

}  // namespace quendra
