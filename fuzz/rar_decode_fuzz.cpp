// The RAR decoders of every method over untrusted bytes, under small memory
// bounds (a 4 MiB window, a 16 MiB PPM model) whatever the data asks for:
// never crash, never write more than a member's size, and a member that
// decodes writes exactly its size. A window or model over the bounds must be
// refused before anything is allocated, so libFuzzer's limit on one
// allocation (set below) sees none past them.
//
// A RAR 4 or RAR 5 archive is walked and its file members decoded in order
// through one rovere::Decoder, as the package path does, so solid members
// continue the stream before them. Any other input is packed data:
//   byte 0   bits 0-1: the method (RAR 1.5, 2.0, 2.9, 5.0); bit 2: the data
//            is two members, the second continuing the first's stream;
//            bit 3: RAR 5 sizes unknown; bits 4-6: a RAR 5 dictionary of
//            128 KiB << n
//   byte 1-2 each member's size, little-endian
//   byte 3   where the second member's packed data begins, in 256ths
//
// Two of libarchive's samples among the seeds are a little over 1 MiB,
// libFuzzer's default longest input, which would cut them: rar_decode.options
// holds the -max_len that takes them whole.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/archive_rar.hpp"
#include "rovere/decoder.hpp"

namespace {

// What a member of unknown size may write, and what a stated size is cut to
// so that one input decodes quickly.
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

// Holds a member to its stated size, or to kMaxOutput when it has none. A
// decoder that writes on after a refusal has ignored it.
class BoundedSink final : public rovere::Sink {
 public:
  explicit BoundedSink(std::optional<std::uint64_t> size) : size_(size) {}
  rovere::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (refused_) std::abort();
    written_ += bytes.size();
    if (size_ && written_ > *size_) std::abort();
    if (!size_ && written_ > kMaxOutput) {
      refused_ = true;
      return rovere::fail(rovere::ErrorKind::output, "over the bound");
    }
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  std::optional<std::uint64_t> size_;
  std::uint64_t written_ = 0;
  bool refused_ = false;
};

void decode(rovere::Decoder& decoder, const rovere::MemberData& member,
            std::span<const std::uint8_t> packed) {
  MemorySource source(packed);
  BoundedSink sink(member.unpacked_size);
  const auto decoded = decoder.decode(member, source, sink);
  if (decoded && member.unpacked_size && sink.written() != *member.unpacked_size) std::abort();
}

void decode_archive(const launcher::RarArchiveInfo& info, std::span<const std::uint8_t> bytes) {
  rovere::Decoder decoder(launcher::rar_window_bytes(info), kLimits);
  for (const auto& m : info.members) {
    const auto method = launcher::rar_decoder_method(m, info.version);
    if (!method || m.data_offset > bytes.size() || m.packed_size > bytes.size() - m.data_offset) continue;
    if (info.version == 4 && (!m.unpacked_size || (m.packed_size == 0 && *m.unpacked_size == 0))) continue;
    std::optional<std::uint64_t> size;
    if (m.unpacked_size) size = std::min(*m.unpacked_size, kMaxOutput);
    decode(decoder,
           {.method = *method,
            .packed_size = m.packed_size,
            .unpacked_size = size,
            .continues = m.continues,
            .dictionary_bytes = m.dictionary_bytes},
           bytes.subspan(m.data_offset, m.packed_size));
  }
}

void decode_raw(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return;
  static constexpr rovere::Method kMethods[] = {rovere::Method::rar15, rovere::Method::rar20,
                                                rovere::Method::rar29, rovere::Method::rar50};
  const rovere::Method method = kMethods[bytes[0] & 3];
  const bool two = bytes[0] & 4;
  const bool unknown = method == rovere::Method::rar50 && (bytes[0] & 8);
  const std::uint64_t dictionary = std::uint64_t{128} << 10 << ((bytes[0] >> 4) & 7);
  const std::uint64_t size = bytes[1] | (std::uint64_t{bytes[2]} << 8);
  const auto packed = bytes.subspan(4);
  const std::size_t split = two ? packed.size() * bytes[3] / 256 : packed.size();

  rovere::Decoder decoder(rovere::window_bytes(method, dictionary), kLimits);
  rovere::MemberData member{.method = method,
                            .packed_size = split,
                            .unpacked_size = unknown ? std::nullopt : std::optional<std::uint64_t>(size),
                            .continues = false,
                            .dictionary_bytes = dictionary};
  decode(decoder, member, packed.first(split));
  if (!two) return;
  member.packed_size = packed.size() - split;
  member.continues = true;
  decode(decoder, member, packed.subspan(split));
}

}  // namespace

// A single allocation over 64 MiB is a failure, whatever the command line
// says: the bounds above allow nothing near it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char limit[] = "-malloc_limit_mb=64";
  args.assign(*argv, *argv + *argc);
  args.push_back(limit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  launcher::fs::UniqueFd fd(::memfd_create("rar", MFD_CLOEXEC));
  if (!fd || !launcher::fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  launcher::HeaderReader reader(fd.get(), launcher::HeaderReader::make_budget(64 * 1024));
  const auto walked = launcher::walk_rar(reader);
  if (walked) {
    decode_archive(*walked, bytes);
  } else {
    decode_raw(bytes);
  }
  return 0;
}
