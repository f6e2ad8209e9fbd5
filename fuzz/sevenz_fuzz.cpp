// Opens the input as a 7z archive and decodes every entry under a small memory
// limit and a cap on the bytes decoded, once on the calling thread and once
// with worker threads; when both succeed they must have delivered the same
// entries and bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "brenta/archive.hpp"

namespace {

constexpr uint64_t kLimitKib = 16 * 1024;
constexpr uint64_t kMaxOutput = 16 << 20;

std::optional<uint32_t> decode(std::span<const uint8_t> input, size_t threads) {
  auto reader = brenta::ArchiveReader::new_(std::make_unique<brenta::MemorySource>(input), {});
  if (!reader) return std::nullopt;
  reader->set_thread_count(threads);
  uint64_t total = 0;
  uint32_t digest = 0;
  std::vector<uint8_t> buffer(65536);
  const auto result = reader->for_each_entries_with_memory_limit(
      kLimitKib, [&](const brenta::ArchiveEntry& entry, brenta::Reader& data) -> brenta::Result<bool> {
        digest =
            brenta::crc32({reinterpret_cast<const uint8_t*>(entry.name.data()), entry.name.size()}, digest);
        for (;;) {
          const size_t n = BRENTA_TRY(data.read(buffer));
          if (n == 0) return true;
          digest = brenta::crc32(std::span(buffer).first(n), digest);
          total += n;
          if (total > kMaxOutput) return false;
        }
      });
  if (!result) return std::nullopt;
  return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto single = decode(input, 1);
  const auto threaded = decode(input, 2);
  if (single && threaded && *single != *threaded) std::abort();
  return 0;
}
