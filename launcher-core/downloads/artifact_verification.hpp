// The check that a finished partial file is the artifact the manifest
// describes: not an HTML page, not empty, its size and then its digest. It
// only reads the file, so a refused file stays on disk as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/install_model.hpp"
#include "records/transfer_control.hpp"
#include "support/digest.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError html_instead_of_artifact();    // HTML_INSTEAD_OF_ARTIFACT
LauncherError artifact_size_mismatch();      // ARTIFACT_SIZE_MISMATCH
LauncherError artifact_checksum_mismatch();  // ARTIFACT_CHECKSUM_MISMATCH, a download that is not the file

struct VerifiedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// Syncs the open partial file `fd`, then reads it once from the start,
// hashing it and counting its bytes, looking at the control before every
// read. Refuses an HTML page, an empty file, a size other than the artifact's
// and a digest other than the artifact's, in that order. Never writes.
Result<VerifiedFile> verify(int fd, const InstallArtifact& artifact, ControlReceiver& control);

// The digest and length of a file taken as its bytes were written, in order,
// from its first byte: what verify() would read back, without reading it.
class WrittenDigest {
 public:
  void wrote(std::string_view bytes);

 private:
  friend Result<VerifiedFile> verify_written(int fd, WrittenDigest& written, const InstallArtifact& artifact,
                                             ControlReceiver& control);
  Sha256 digest_;
  std::uint64_t count_ = 0;
  std::string head_;  // the first bytes, for the HTML test
};

// verify() for a file whose every byte went through `written`: syncs it and
// judges the digest taken while writing by the same rules, in the same order.
// A file whose length is not what was written is read back with verify().
Result<VerifiedFile> verify_written(int fd, WrittenDigest& written, const InstallArtifact& artifact,
                                    ControlReceiver& control);

}  // namespace launcher
