// Proving a package genuine: its minisign signature, made with the update
// channel's key, and the version its trusted comment names, which must be the
// one the release manifest announced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quendra/error.hpp"

namespace quendra {

// Standard base64 with padding over the whole text, decoding to UTF-8 text:
// SignatureEncoding when it is not base64, SignatureNotText (carrying `text`)
// when the bytes are not UTF-8.
Result<std::string> base64_to_string(std::string_view text);

// `signature` and `public_key` are the base64 of the whole signature file and
// key file. Both algorithms are accepted; the key id, the signature and the
// global signature over the trusted comment must all check out
// (SignatureCheck), then the signed version must match `announced_version`.
Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                              std::string_view public_key, std::string_view announced_version,
                              bool require_signed_version);

// The first TAB-separated field of `trusted_comment` that starts with
// "version:" decides: its version must equal the announced one (both parsed
// without leading "v"s, build metadata included; byte for byte when either
// does not parse). Without such a field, SignedVersionAbsent when a version is
// required.
Result<void> verify_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                                   bool require_signed_version);

}  // namespace quendra
