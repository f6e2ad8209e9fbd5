// The RAR 5.0 test encoder writes streams that unar, the oracle, decodes to
// the bytes the plan describes.
#include "testing/rar50_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/rar_plans.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unar.hpp"

namespace launcher::fixtures {
namespace {

using Op = Rar50Op;

// The stored form of `plain` under the delta filter: each channel's bytes in
// turn, as differences.
std::string delta_stored(const std::string& plain, unsigned channels) {
  std::string stored;
  // Channel c takes every `channels`th byte from c. Each stored byte is the channel's previous
  // plain byte (0 at first) minus the current one, so plain is previous minus stored.
  for (unsigned channel = 0; channel < channels; ++channel) {
    std::uint8_t previous = 0;
    for (std::size_t at = channel; at < plain.size(); at += channels) {
      stored.push_back(static_cast<char>(previous - static_cast<std::uint8_t>(plain[at])));
      previous = static_cast<std::uint8_t>(plain[at]);
    }
  }
  return stored;
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  // Overwrites four bytes already in s, lowest first.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// x86 code with CALLs (and JMPs) to targets a short way ahead, in the plain
// form and in the form the E8/E8E9 filter stores: each operand made absolute
// from the position after its opcode, `start` bytes into the member.
struct X86 {
  std::string plain, stored;
};
X86 x86_calls(std::uint64_t start, bool jumps) {
  X86 code;
  code.plain = noise(4096, 7);
  // E8 and E9 bytes in the noise are replaced, so the only opcodes are the ones placed below.
  for (auto& c : code.plain) {
    if (c == '\xE8' || c == '\xE9') c = '\x90';
  }
  code.stored = code.plain;
  // An opcode every 64 bytes from 16, a JMP at every other one when jumps is set. The stored
  // operand adds the member offset after the opcode, mod 2^24: start 100 and at 16 give 0x110 +
  // 117.
  for (std::size_t at = 16; at + 5 < code.plain.size(); at += 64) {
    const bool jump = jumps && at % 128 == 16;
    code.plain[at] = code.stored[at] = jump ? '\xE9' : '\xE8';
    const std::uint32_t relative = 0x100 + static_cast<std::uint32_t>(at);
    put32(code.plain, at + 1, relative);
    put32(code.stored, at + 1, relative + static_cast<std::uint32_t>((start + at + 1) % 0x1000000));
  }
  return code;
}

// ARM code with BL instructions (condition "always").
X86 arm_code(std::uint64_t start) {
  X86 code;
  code.plain = noise(4096, 11);
  for (std::size_t at = 0; at < code.plain.size(); at += 4) {
    // Top bytes of 0xEB are cleared, so only the words placed below carry it.
    if (code.plain[at + 3] == '\xEB') code.plain[at + 3] = 0;
  }
  code.stored = code.plain;
  // Every 32 bytes from 8, the low three bytes hold the target, and in the stored form the target
  // plus the word's member offset over 4: start 64 and at 8 give 0x123C + 18.
  for (std::size_t at = 8; at + 4 <= code.plain.size(); at += 32) {
    const std::uint32_t target = 0x1234 + static_cast<std::uint32_t>(at);
    const std::uint32_t stored = target + static_cast<std::uint32_t>((start + at) / 4);
    for (int i = 0; i < 3; ++i) {
      code.plain[at + i] = static_cast<char>(target >> (8 * i));
      code.stored[at + i] = static_cast<char>(stored >> (8 * i));
    }
    code.plain[at + 3] = code.stored[at + 3] = '\xEB';
  }
  return code;
}

struct Member {
  Rar50Plan plan;
  bool solid;
  std::uint8_t dictionary_bits;
  std::string expected;  // empty: the encoder's window
};

Member member(Rar50Plan plan, bool solid = false, std::uint8_t dictionary_bits = 0,
              std::string expected = "") {
  return {std::move(plan), solid, dictionary_bits, std::move(expected)};
}

struct Case {
  std::string name;
  std::vector<Member> members;
};

Rar50Block block(std::vector<Op> ops, bool new_tables = true, bool every_symbol = false) {
  return {std::move(ops), new_tables, every_symbol};
}

Rar50Plan plan_of(std::vector<Op> ops) {
  return Rar50Plan{{block(std::move(ops))}};
}

// A megabyte of noise copied out to 65 MiB, then matches from past 64 MiB
// back into the noise.
std::vector<Op> far_matches() {
  // Repeats at the 1 MiB distance until the window holds exactly 65 MiB of copies of the noise.
  // The last two matches reach 65 MiB minus 1000 and 64 MiB plus 1 back, and repeat index 1 then
  // reuses the first of those.
  std::vector<Op> ops = {Op::literal(noise(1 << 20, 4)), Op::match(1 << 20, 4096)};
  for (std::uint64_t size = (1 << 20) + 4096; size < (65 << 20); size += 4096)
    ops.push_back(Op::repeat(0, 4096));
  ops.push_back(Op::match((65 << 20) - 1000, 4100));
  ops.push_back(Op::match((64 << 20) + 1, 4100));
  ops.push_back(Op::repeat(1, 50));
  return ops;
}

std::vector<Case> cases() {
  const std::string text = noise(3000, 1);
  const X86 e8 = x86_calls(100, false);
  const X86 e8e9 = x86_calls(100, true);
  const X86 arm = arm_code(64);
  const std::string plain_samples = noise(999, 3);
  // Distance 3000 with 4098, 0x2001 with 4099 and 257 with 3 write lengths of 4097, 4097 and 2
  // after the bonus. Filter offsets place each filter where its code begins, matching the start
  // given to x86_calls and arm_code, and those cases expect the plain bytes, since the window
  // holds the stored ones.
  std::vector<Case> out = {
      {"literals", {member(plan_of({Op::literal("Olá, mundo!")}))}},
      {"matches of every distance class",
       {member(plan_of({Op::literal(text), Op::match(1, 40), Op::match(3, 2), Op::match(200, 9),
                        Op::match(1000, 20), Op::match(3000, 4098), Op::literal(noise(0x50000, 2)),
                        Op::match(0x40001, 300), Op::match(0x2001, 4099), Op::match(257, 3)}),
               false, 2)}},
      {"distances past 64 MiB under a 128 MiB dictionary", {member(plan_of(far_matches()), false, 10)}},
      {"repeated distances and the last length",
       {member(plan_of({Op::literal(text), Op::match(100, 10), Op::match(200, 11), Op::match(300, 12),
                        Op::match(400, 13), Op::repeat(3, 5), Op::repeat(2, 4097), Op::repeat(1, 2),
                        Op::repeat(0, 7), Op::last(), Op::last()}))}},
      {"blocks with new tables and without",
       {member(Rar50Plan{{block({Op::literal(text)}), block({Op::match(2000, 50)}, false),
                          block({Op::literal("xyz"), Op::match(5, 8)}), block({Op::match(1, 3)}, false)}})}},
      {"a solid member continues the window and tables",
       {member(Rar50Plan{{block({Op::literal(text)}, true, true)}}),
        member(Rar50Plan{{block({Op::match(3000, 100), Op::repeat(0, 10), Op::literal("fim")}, false)}},
               true),
        member(plan_of({Op::match(50, 50)}), true)}},
      {"E8E9 filter",
       {member(plan_of({Op::literal(std::string(100, 'a')), Op::filter_block(2, 0, 4096),
                        Op::literal(e8e9.stored)}),
               false, 0, std::string(100, 'a') + e8e9.plain)}},
      {"delta filter, then bytes it does not cover",
       {member(plan_of({Op::filter_block(0, 0, 999, 3), Op::literal(delta_stored(plain_samples, 3)),
                        Op::literal("tail bytes")}),
               false, 0, plain_samples + "tail bytes")}},
      {"E8 filter, then bytes it does not cover",
       {member(plan_of({Op::literal(std::string(100, 'a')), Op::filter_block(1, 0, 4096),
                        Op::literal(e8.stored), Op::literal("tail")}),
               false, 0, std::string(100, 'a') + e8.plain + "tail")}},
      {"ARM filter",
       {member(plan_of({Op::filter_block(3, 64, 4096), Op::literal(std::string(64, 'b')),
                        Op::literal(arm.stored)}),
               false, 0, std::string(64, 'b') + arm.plain)}},
  };
  return out;
}

TEST(Rar50Encoder, UnarDecodesWhatThePlanSays) {
  ASSERT_TRUE(tool_exists("unar")) << missing_tool("unar");
  testing::TempDir dir;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Rar50Encoder encoder;
    RarArchive archive;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = c.members[i];
      // A member not marked solid begins a new stream, so tables, distances and window are
      // dropped.
      if (!m.solid) encoder.reset();
      const std::size_t before = encoder.window().size();
      RarMember entry;
      entry.name = "m" + std::to_string(i);
      entry.data = encoder.encode(m.plan);
      entry.rar5_method = 3;
      entry.solid = m.solid;
      entry.dictionary_bits = m.dictionary_bits;
      // Unless the case gives them, a member's expected bytes are what its plan added to the
      // window.
      expected.push_back(m.expected.empty() ? encoder.window().substr(before) : m.expected);
      entry.unpacked_size = expected.back().size();
      entry.crc = crc32(expected.back());
      archive.members.push_back(entry);
    }
    const auto path = dir / "encoded.rar";
    write_file(path, write_rar5(archive));
    // Members are decoded by index only after the archive holding all of them is written.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      const auto unar = unar_member(path, i);
      ASSERT_TRUE(unar.ok);
      EXPECT_TRUE(unar.bytes == expected[i])
          << "unar gave " << unar.bytes.size() << " bytes of " << expected[i].size();
    }
  }
}

}  // namespace
}  // namespace launcher::fixtures
