// Emulator executables and cores are the user's files or come out of
// downloaded packages: no header may crash the reader, a refusal of a plain
// file is always INVALID_BINARY, and an accepted one names one to eight real
// targets (a PE file exactly one).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulators/emulator_binary.hpp"
#include "support/fs.hpp"

namespace {

// One scratch file for the whole run, rewritten for each input: the reader
// takes a path and refuses anything but a plain file there.
const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    std::string name = (std::filesystem::temp_directory_path() / "binary-header-fuzz-XXXXXX").native();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return std::filesystem::path(name);
  }();
  return path;
}

struct RemoveScratch {
  ~RemoveScratch() { ::unlink(scratch().c_str()); }
} remove_scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    launcher::fs::UniqueFd fd(::open(scratch().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd ||
        !launcher::fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
      std::abort();
  }
  const auto targets = launcher::inspect_binary(scratch());
  if (!targets) {
    if (targets.error() != launcher::invalid_binary()) std::abort();
    return 0;
  }
  if (targets->empty() || targets->size() > 8) std::abort();
  for (launcher::HostTarget target : *targets)
    if (target == launcher::HostTarget::unsupported) std::abort();
  const bool pe = size >= 2 && data[0] == 'M' && data[1] == 'Z';
  if (pe && (targets->size() != 1 || targets->front() != launcher::HostTarget::windows_x64)) std::abort();
  return 0;
}
