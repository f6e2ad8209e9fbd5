// What the method tests share: packed bytes in memory, a sink that keeps
// what it gets, and a writer of bits in the order the formats read them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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
  TestMember(std::vector<std::uint8_t> packed_bytes, std::uint64_t unpacked_size, bool continuing = false)
      : packed(std::move(packed_bytes)), size(unpacked_size), continues(continuing) {}
  // Packed bytes as a test encoder hands them out.
  TestMember(std::string_view packed_bytes, std::uint64_t unpacked_size, bool continuing = false)
      : packed(packed_bytes.begin(), packed_bytes.end()), size(unpacked_size), continues(continuing) {}

  std::vector<std::uint8_t> packed;
  std::uint64_t size = 0;
  bool continues = false;
};

// Decodes the members in order through one archive decoder; what each one
// came to, its bytes or its failure, a failure not stopping the next.
inline std::vector<Result<std::string>> decode_each(Method method, const std::vector<TestMember>& members,
                                                    const Limits& limits = {}) {
  Decoder decoder(window_bytes(method, 0), limits);
  std::vector<Result<std::string>> out;
  for (const auto& m : members) {
    MemorySource source(m.packed);
    StringSink sink;
    auto decoded = decoder.decode(
        {.method = method, .packed_size = m.packed.size(), .unpacked_size = m.size, .continues = m.continues},
        source, sink);
    if (decoded) {
      out.emplace_back(std::move(sink.out));
    } else {
      out.emplace_back(tl::make_unexpected(std::move(decoded).error()));
    }
  }
  return out;
}

// The bytes of all the members, or the first failure.
inline Result<std::string> decode_members(Method method, const std::vector<TestMember>& members,
                                          const Limits& limits = {}) {
  std::string out;
  const auto each = decode_each(method, members, limits);
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (!each[i]) return tl::make_unexpected(each[i].error());
    if (each[i]->size() != members[i].size) return corrupt("member of another size");
    out += *each[i];
  }
  return out;
}

}  // namespace rovere::test
