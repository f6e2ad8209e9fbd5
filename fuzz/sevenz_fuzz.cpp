// Opens the input as a 7z archive and decodes every entry under a small memory
// limit and a cap on the bytes decoded, once on the calling thread and once
// with worker threads and a small bound on the compressed bytes of a segment
// read ahead (the seed of three LZMA2 segments has its first one decoded on
// the caller's thread and the other two by workers); when both succeed they
// must have delivered the same entries and bytes.
//
// Under AddressSanitizer every allocation is counted, and the target stops at
// the first allocation that takes the memory held above its cap:
//   while opening, 160 MiB above what was held before: the packed header's
//   decoders within the header limit of 128 MiB, and the header as read and
//   as decoded within 16 MiB each;
//   while decoding, the decoder's figure for the limit used here
//   (lzma2_threaded_memory: 64 MiB under 16 MiB) and 4 MiB for the readers'
//   own buffers, above what was held when decoding started.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "brenta/archive.hpp"
#include "brenta/decoder.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SEVENZ_FUZZ_COUNTS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEVENZ_FUZZ_COUNTS_ALLOCATIONS 1
#endif
#endif

namespace {

constexpr uint64_t kLimitKib = 16 * 1024;
constexpr uint64_t kMaxOutput = 16 << 20;
constexpr uint64_t kSegmentBound = 345;
constexpr int64_t kOpeningCap = int64_t{160} << 20;
constexpr int64_t kBuffersCap = int64_t{4} << 20;

#ifdef SEVENZ_FUZZ_COUNTS_ALLOCATIONS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);

constexpr int64_t kNoCap = std::numeric_limits<int64_t>::max();
std::atomic<int64_t> held{0};
std::atomic<int64_t> cap{kNoCap};

void on_malloc(const volatile void*, size_t size) {
  const int64_t now = held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  if (now > cap.load()) {
    cap = kNoCap;
    static const char message[] = "sevenz_fuzz: an allocation took the memory held over its cap\n";
    (void)!write(2, message, sizeof message - 1);
    std::abort();
  }
}

void on_free(const volatile void* p) {
  held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

// Caps the memory held while it lives at `allowance` above what is held now.
class Cap {
 public:
  explicit Cap(int64_t allowance) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
    cap = held.load() + allowance;
  }
  ~Cap() { cap = kNoCap; }
  Cap(const Cap&) = delete;
  Cap& operator=(const Cap&) = delete;
};
#else
struct Cap {
  explicit Cap(int64_t) {}
};
#endif

std::optional<uint32_t> decode(std::span<const uint8_t> input, size_t threads) {
  std::optional<Cap> opening(std::in_place, kOpeningCap);
  auto reader = brenta::ArchiveReader::new_(std::make_unique<brenta::MemorySource>(input), {});
  opening.reset();
  if (!reader) return std::nullopt;
  reader->set_thread_count(threads);
  reader->set_max_segment_input(kSegmentBound);
  uint64_t total = 0;
  uint32_t digest = 0;
  std::vector<uint8_t> buffer(65536);
  const Cap decoding(static_cast<int64_t>(brenta::lzma2_threaded_memory(kLimitKib)) + kBuffersCap);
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

#undef SEVENZ_FUZZ_COUNTS_ALLOCATIONS
