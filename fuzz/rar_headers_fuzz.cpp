// The RAR 4 / RAR 5 header walk over untrusted bytes: never crash, never read
// past the header budget, and every member it reports lies inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "archive/archive_rar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::fs::UniqueFd fd(::memfd_create("rar", MFD_CLOEXEC));
  if (!fd || !launcher::fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  auto budget = launcher::HeaderReader::make_budget(64 * 1024);
  launcher::HeaderReader reader(fd.get(), budget);
  const auto walked = launcher::walk_rar(reader);
  if (!walked) return 0;
  for (const auto& member : walked->members) {
    if (member.data_offset > size || member.packed_size > size - member.data_offset) std::abort();
  }
  return 0;
}
