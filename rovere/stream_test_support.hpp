// What the method tests share: packed bytes in memory, a sink that keeps
// what it gets, and a writer of bits in the order the formats read them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rovere/decoder.hpp"

namespace rovere::test {

class MemorySource final : public Source {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

class StringSink final : public Sink {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    out.append(bytes.begin(), bytes.end());
    return {};
  }
  std::string out;
};

// Bits, most significant first.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t bits_ = 0;
};

// One member of a stream: its packed bytes, its size, whether it continues.
struct TestMember {
  std::vector<std::uint8_t> packed;
  std::uint64_t size = 0;
  bool continues = false;
};

// Decodes the members in order through one archive decoder; the bytes of
// all of them, or the first failure.
inline Result<std::string> decode_members(Method method, const std::vector<TestMember>& members,
                                          const Limits& limits = {}) {
  Decoder decoder(window_bytes(method, 0), limits);
  std::string out;
  for (const auto& m : members) {
    MemorySource source(m.packed);
    StringSink sink;
    ROVERE_TRY(decoder.decode(
        {.method = method, .packed_size = m.packed.size(), .unpacked_size = m.size, .continues = m.continues},
        source, sink));
    if (sink.out.size() != m.size) return corrupt("member of another size");
    out += sink.out;
  }
  return out;
}

}  // namespace rovere::test
