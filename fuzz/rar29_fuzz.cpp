// The RAR 2.9 decoder over untrusted bytes, under small memory bounds (a
// 4 MiB window, a 16 MiB PPM model) whatever the data asks for: never crash,
// never write more than the member's size. A PPM block naming a larger model
// must be refused before anything is allocated, so libFuzzer's memory limits
// see no allocation past the bounds. A RAR 4 archive is walked and each of
// its members decoded; any other input is decoded as one member's packed
// data.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "archive/archive_rar.hpp"
#include "rovere/rar29.hpp"

namespace {

constexpr std::uint64_t kMaxOutput = 1u << 20;
constexpr rovere::Limits kLimits{.max_window_bytes = 4u << 20, .max_model_bytes = 16u << 20};

class MemorySource final : public rovere::Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  rovere::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size());
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class CountingSink final : public rovere::Sink {
 public:
  explicit CountingSink(std::uint64_t limit) : limit_(limit) {}
  rovere::Result<void> write(std::span<const std::uint8_t> bytes) override {
    written_ += bytes.size();
    if (written_ > limit_) std::abort();
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
};

void decode(std::span<const std::uint8_t> packed, std::uint64_t unpacked) {
  MemorySource source(packed);
  CountingSink sink(unpacked);
  (void)rovere::decode_rar29(source, packed.size(), unpacked, sink, kLimits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  launcher::fs::UniqueFd fd(::memfd_create("rar", MFD_CLOEXEC));
  if (!fd || !launcher::fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  launcher::HeaderReader reader(fd.get(), launcher::HeaderReader::make_budget(64 * 1024));
  const auto walked = launcher::walk_rar(reader);
  if (!walked || walked->version != 4) {
    // The packed data alone; its first byte sets how much output to ask for.
    if (size > 0) decode(bytes.subspan(1), std::uint64_t{data[0]} << 8);
    return 0;
  }
  for (const auto& m : walked->members) {
    if (m.is_directory || m.method == 0x30 || !m.unpacked_size) continue;
    decode(bytes.subspan(m.data_offset, m.packed_size), std::min(*m.unpacked_size, kMaxOutput));
  }
  return 0;
}
