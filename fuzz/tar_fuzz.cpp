// The tar reader over untrusted (already decompressed) bytes: entries, their
// data, and the padding check of what follows the end block. Never crash,
// never hand out more data than an entry states.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/archive_tar.hpp"

namespace {

class BytesReader final : public launcher::ByteReader {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  launcher::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), size_ - offset_);
    if (n > 0) std::memcpy(buffer.data(), data_ + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto control = launcher::rt::watch<launcher::DownloadControl>(launcher::DownloadControl::run);
  BytesReader input(data, size);
  launcher::TarReader tar(input);
  std::array<std::byte, 4096> sink{};
  while (true) {
    auto entry = tar.next();
    if (!entry || !*entry) break;
    std::uint64_t total = 0;
    while (true) {
      auto got = tar.data().read(sink);
      if (!got || *got == 0) break;
      total += *got;
    }
    if (total > (*entry)->size) std::abort();
  }
  (void)launcher::read_zero_padding(tar.rest(), control.receiver);
  return 0;
}
