// The ZIP end-record search and its limits read a tail of up to 64 KiB of an
// untrusted file and follow one pointer from it: never crash, never accept
// counts outside the caps.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "archive/archive_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::fs::UniqueFd fd(::memfd_create("zip", MFD_CLOEXEC));
  if (!fd || !launcher::fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  const auto directory = launcher::check_zip_directory(fd.get(), 15'000);
  if (directory && (directory->entry_count == 0 || directory->entry_count > 15'000 ||
                    directory->directory_size > 16 * 1024 * 1024))
    std::abort();
  return 0;
}
