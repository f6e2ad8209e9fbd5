// 3DS images come from the catalog's downloads: no header may crash the
// reader, and whatever it decides, it may touch only the two flag bytes of a
// partition header, leave them declaring no crypto, and never change the
// file's size.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emulators/ncch.hpp"
#include "support/fs.hpp"

namespace {

std::vector<std::uint8_t> contents(int fd, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  if (::pread(fd, out.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::fs::UniqueFd fd(::memfd_create("ncch-fuzz", MFD_CLOEXEC));
  if (!fd) std::abort();
  if (size > 0 && ::pwrite(fd.get(), data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  auto marked = launcher::ncch::mark_decrypted_partitions(fd.get());
  if (!marked) std::abort();  // a memory file never fails to read or write
  if (*marked > 8) std::abort();

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || static_cast<std::size_t>(status.st_size) != size) std::abort();
  const auto after = contents(fd.get(), size);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (after[i] == data[i]) continue;
    ++changed;
    const std::size_t within = i % launcher::ncch::kMediaUnit;
    if (within == 0x18B && after[i] == 0x00) continue;
    if (within == 0x18F && (after[i] & 0x25) == 0x04) continue;
    std::abort();
  }
  if (*marked == 0 && changed != 0) std::abort();
  return 0;
}
