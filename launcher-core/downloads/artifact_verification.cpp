#include "downloads/artifact_verification.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "downloads/download_http.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"

namespace launcher {

namespace {

constexpr std::size_t kVerifyBuffer = 64 * 1024;

Result<VerifiedFile> judge(VerifiedFile file, const InstallArtifact& artifact) {
  // The size is judged first: a file of the wrong length is reported as such
  // even when its digest differs too.
  if (file.size == 0 || (artifact.size_bytes && *artifact.size_bytes != file.size))
    return fail(artifact_size_mismatch());
  if (artifact.sha256 && *artifact.sha256 != file.sha256) return fail(artifact_checksum_mismatch());
  return file;
}

}  // namespace

LauncherError html_instead_of_artifact() {
  return LauncherError::make("HTML_INSTEAD_OF_ARTIFACT",
                             "A origem retornou uma página HTML em vez do arquivo do jogo.");
}

LauncherError artifact_size_mismatch() {
  return LauncherError::make("ARTIFACT_SIZE_MISMATCH",
                             "O tamanho recebido não corresponde ao arquivo esperado.");
}

LauncherError artifact_checksum_mismatch() {
  return LauncherError::make(
      "ARTIFACT_CHECKSUM_MISMATCH",
      "A verificação do arquivo falhou. Reinicie o download para obter uma cópia íntegra.");
}

Result<VerifiedFile> verify(int fd, const InstallArtifact& artifact, ControlReceiver& control) {
  // Writes go straight to the descriptor, so there is nothing of ours to
  // flush; the sync makes what is about to be vouched for durable.
  TRY(io_to_result(fs::full_sync(fd)));
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(errors::filesystem());

  Sha256 digest;
  std::uint64_t count = 0;
  std::vector<std::byte> buffer(kVerifyBuffer);
  for (;;) {
    const std::size_t read = TRY(interruptible(control, [&](std::stop_token) -> Result<std::size_t> {
      return io_to_result(fs::read_some(fd, buffer));
    }));
    if (read == 0) break;
    const std::span<const std::byte> bytes(buffer.data(), read);
    if (count == 0 && is_html(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                               std::min(read, kHtmlSniffBytes))))
      return fail(html_instead_of_artifact());
    digest.update(bytes);
    count += read;
  }
  return judge(VerifiedFile{count, TRY(io_to_result(digest.finish_hex()))}, artifact);
}

void WrittenDigest::wrote(std::string_view bytes) {
  if (head_.size() < kHtmlSniffBytes) head_.append(bytes.substr(0, kHtmlSniffBytes - head_.size()));
  digest_.update(bytes);
  count_ += bytes.size();
}

Result<VerifiedFile> verify_written(int fd, WrittenDigest& written, const InstallArtifact& artifact,
                                    ControlReceiver& control) {
  TRY(io_to_result(fs::full_sync(fd)));
  // Only bytes that went through the digest may be vouched for by it; a file
  // that is longer or shorter had other writers, and is read as it is.
  if (TRY(io_to_result(fs::size_of(fd))) != written.count_) return verify(fd, artifact, control);
  if (is_html(written.head_)) return fail(html_instead_of_artifact());
  return judge(VerifiedFile{written.count_, TRY(io_to_result(written.digest_.finish_hex()))}, artifact);
}

}  // namespace launcher
