/*
 * Undoes the 7z branch conversions on a stream. Each per-architecture decode function rewrites the
 * absolute targets in one buffer back to relative ones and returns how many leading bytes are
 * final. BranchFilterReader drives them through a 64 KiB buffer that holds converted bytes not yet
 * handed out, followed by bytes still waiting for conversion. It refills that buffer from its
 * input when the converted part is used up, and tracks the stream offset so each instruction is
 * converted against its absolute position. Only the x86 decoder carries state (BranchState) from
 * one buffer to the next.
 */
#include "brenta/branch_filters.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "brenta/byte_order.hpp"

namespace brenta {

namespace {

enum class Branch { x86, powerpc, ia64, arm, arm_thumb, sparc, arm64, riscv };

// Carried across buffers for x86 only: prev_mask holds flags about E8/E9 bytes seen just before
// the current one, and prev_pos is the stream position of the last such byte. Starting at -5 (mod
// 2^32) makes an opcode at position 0 appear exactly 5 bytes after it, so the mask is shifted
// while still 0 and nothing earlier is assumed.
struct BranchState {
  uint32_t prev_mask = 0;
  uint32_t prev_pos = static_cast<uint32_t>(-5);
};

// x86 targets are only converted when their top byte is 0x00 or 0xFF.
bool x86_ms_byte(uint8_t b) {
  return b == 0x00 || b == 0xFF;
}

// Scans for E8/E9 opcodes followed by four address bytes, never reading past buf[size-1]. Fewer
// than 5 bytes gives 0, so everything waits for more input. With no match at the end, i stops at
// size-4, so an opcode among the last four bytes is examined on the next call.
size_t x86_decode(BranchState& state, uint32_t pos, uint8_t* buf, size_t size) {
  static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
  static constexpr uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  if (size < 5) return 0;
  uint32_t prev_mask = state.prev_mask;
  uint32_t prev_pos = state.prev_pos;
  // An opcode more than 5 bytes back no longer affects the mask, so prev_pos is moved to pos-5;
  // the unsigned offset below then stays small however far back the old one was.
  if (pos - prev_pos > 5) prev_pos = pos - 5;
  const size_t limit = size - 5;
  size_t i = 0;
  while (i <= limit) {
    uint8_t b = buf[i];
    if (b != 0xE8 && b != 0xE9) {
      ++i;
      continue;
    }
    // offset is the distance from the previous opcode. Over 5, the mask is cleared; otherwise it
    // is masked with 0x77 and shifted left once per byte of distance, so older flags age out.
    // Example: opcodes at p and p+2 shift twice.
    const uint32_t offset = pos + static_cast<uint32_t>(i) - prev_pos;
    prev_pos = pos + static_cast<uint32_t>(i);
    if (offset > 5) {
      prev_mask = 0;
    } else {
      for (uint32_t k = 0; k < offset; ++k) {
        prev_mask &= 0x77;
        prev_mask <<= 1;
      }
    }
    b = buf[i + 4];
    // Converts only when the fifth byte is 0x00 or 0xFF and the recent-opcode pattern in prev_mask
    // passes kAllowed and stays below 0x10 after the shift.
    if (x86_ms_byte(b) && kAllowed[(prev_mask >> 1) & 7] && (prev_mask >> 1) < 0x10) {
      // The stored target, little-endian in bytes 1 to 4.
      uint32_t src = uint32_t{b} << 24 | uint32_t{buf[i + 3]} << 16 | uint32_t{buf[i + 2]} << 8 | buf[i + 1];
      uint32_t dest = 0;
      // Subtracts the address of the next instruction (position + 5). While prev_mask is nonzero
      // and the byte of dest picked through kBitNumber is again 0x00 or 0xFF, src becomes dest
      // with its bits below bit 32-8*index flipped, and the subtraction repeats.
      for (;;) {
        dest = src - (pos + static_cast<uint32_t>(i) + 5);
        if (prev_mask == 0) break;
        const uint32_t index = kBitNumber[prev_mask >> 1];
        b = static_cast<uint8_t>(dest >> (24 - index * 8));
        if (!x86_ms_byte(b)) break;
        src = dest ^ ((1u << (32 - index * 8)) - 1);
      }
      // Byte 4 becomes 0xFF when bit 24 of dest is 1 ((1-1) inverted) and 0x00 when it is 0 ((0-1)
      // inverted), so it again passes the top-byte test.
      buf[i + 4] = static_cast<uint8_t>(~(((dest >> 24) & 1) - 1));
      buf[i + 3] = static_cast<uint8_t>(dest >> 16);
      buf[i + 2] = static_cast<uint8_t>(dest >> 8);
      buf[i + 1] = static_cast<uint8_t>(dest);
      // Skips the whole converted instruction and clears the mask, so its address bytes are never
      // taken as opcodes.
      i += 5;
      prev_mask = 0;
    } else {
      // Not converted: steps one byte and records in bit 0 that an opcode was here, setting bit 4
      // too when its fifth byte was 0x00 or 0xFF.
      ++i;
      prev_mask |= 1;
      if (x86_ms_byte(b)) prev_mask |= 0x10;
    }
  }
  // Saved for the next call, whose pos continues from pos plus the returned count.
  state.prev_mask = prev_mask;
  state.prev_pos = prev_pos;
  return i;
}

// Checks each 4-byte big-endian word whose first byte has top six bits 0x12 and whose last byte
// has low bits 01. The 26-bit target (low two bits zero) is made relative to the word's own
// position, e.g. target 0x1000 at position 0x400 stores 0xC00, and the last byte's two flag bits
// are kept. A 1–3 byte tail waits.
size_t powerpc_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if ((buf[i] >> 2) != 0x12 || (buf[i + 3] & 3) != 1) continue;
    const uint32_t src = (uint32_t{buf[i]} & 3) << 24 | uint32_t{buf[i + 1]} << 16 |
                         uint32_t{buf[i + 2]} << 8 | (uint32_t{buf[i + 3]} & ~3u);
    const uint32_t dest = src - (pos + static_cast<uint32_t>(i));
    buf[i] = static_cast<uint8_t>(0x48 | ((dest >> 24) & 0x03));
    buf[i + 1] = static_cast<uint8_t>(dest >> 16);
    buf[i + 2] = static_cast<uint8_t>(dest >> 8);
    buf[i + 3] = static_cast<uint8_t>((buf[i + 3] & 0x03) | (dest & ~3u));
  }
  return i;
}

// Works on 16-byte bundles: the low five bits of byte 0 index kBranchTable, whose bits select
// which of the three 41-bit slots, starting at bit 5, are examined. A selected slot is read as 6
// little-endian bytes and shifted into place, and it is converted only when the tests on bits
// 37–40 and 9–11 pass. Its 21-bit field (20 bits at 13, top bit at 36) counts 16-byte units, so it
// is shifted left 4, the bundle position is subtracted, and the result is shifted back.
size_t ia64_decode(uint32_t pos, uint8_t* buf, size_t size) {
  static constexpr uint32_t kBranchTable[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const uint32_t mask = kBranchTable[buf[i] & 0x1F];
    uint32_t bit_pos = 5;
    for (size_t slot = 0; slot < 3; ++slot, bit_pos += 41) {
      if (((mask >> slot) & 1) == 0) continue;
      const size_t byte_pos = bit_pos >> 3;
      const uint32_t bit_res = bit_pos & 7;
      uint64_t instruction = 0;
      for (size_t j = 0; j < 6; ++j) instruction |= uint64_t{buf[i + j + byte_pos]} << (8 * j);
      uint64_t norm = instruction >> bit_res;
      if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0) continue;
      uint32_t src = static_cast<uint32_t>((norm >> 13) & 0xFFFFF);
      src |= static_cast<uint32_t>((norm >> 36) & 1) << 20;
      src <<= 4;
      uint32_t dest = src - (pos + static_cast<uint32_t>(i));
      dest >>= 4;
      // Clears bits 13–32 and bit 36 of norm (0x8FFFFF << 13) before the new field goes in.
      norm &= ~(uint64_t{0x8FFFFF} << 13);
      norm |= uint64_t{dest & 0xFFFFF} << 13;
      norm |= uint64_t{dest & 0x100000} << (36 - 20);
      // Keeps the bits of the first byte below the slot and splices the rewritten slot above them.
      instruction &= (uint64_t{1} << bit_res) - 1;
      instruction |= norm << bit_res;
      for (size_t j = 0; j < 6; ++j) buf[i + j + byte_pos] = static_cast<uint8_t>(instruction >> (8 * j));
    }
  }
  return i;
}

// Converts little-endian words whose top byte is 0xEB. The 24-bit field counts 4-byte units,
// relative to position + 8: field 0x000100 at position 0x100 gives (0x400 - 0x108) >> 2 = 0xBE.
// The 0xEB byte is never rewritten.
size_t arm_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    uint32_t src = uint32_t{buf[i + 2]} << 16 | uint32_t{buf[i + 1]} << 8 | buf[i];
    src <<= 2;
    const uint32_t dest = (src - (pos + static_cast<uint32_t>(i) + 8)) >> 2;
    buf[i + 2] = static_cast<uint8_t>(dest >> 16);
    buf[i + 1] = static_cast<uint8_t>(dest >> 8);
    buf[i] = static_cast<uint8_t>(dest);
  }
  return i;
}

// Tries every 2-byte position for two halfwords whose high bytes have top five bits 0xF0 and 0xF8.
// Their 11-bit fields form a 22-bit target in 2-byte units, made relative to position + 4. The
// extra i += 2 after a conversion skips the second halfword, so it is never read as the start of
// another pair.
size_t arm_thumb_decode(uint32_t pos, uint8_t* buf, size_t size) {
  if (size < 4) return 0;
  const size_t limit = size - 4;
  size_t i = 0;
  for (; i <= limit; i += 2) {
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) continue;
    uint32_t src = (uint32_t{buf[i + 1]} & 7) << 19 | uint32_t{buf[i]} << 11 |
                   (uint32_t{buf[i + 3]} & 7) << 8 | buf[i + 2];
    src <<= 1;
    const uint32_t dest = (src - (pos + static_cast<uint32_t>(i) + 4)) >> 1;
    buf[i + 1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 0x7));
    buf[i] = static_cast<uint8_t>(dest >> 11);
    buf[i + 3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 0x7));
    buf[i + 2] = static_cast<uint8_t>(dest);
    i += 2;
  }
  return i;
}

// Converts big-endian words starting 0x40 with the next two bits 00, or 0x7F with the next two
// bits 11. Shifting left 2 drops the word's two top bits, the position is subtracted, and the
// result is shifted back.
size_t sparc_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const bool call =
        (buf[i] == 0x40 && (buf[i + 1] & 0xC0) == 0x00) || (buf[i] == 0x7F && (buf[i + 1] & 0xC0) == 0xC0);
    if (!call) continue;
    uint32_t src = load32be(buf + i);
    src <<= 2;
    uint32_t dest = (src - (pos + static_cast<uint32_t>(i))) >> 2;
    // Rebuilds the word: bit 22 of dest is copied into bits 22–29, the low 22 bits stay, and bits
    // 30–31 become 01, so the word again starts 0x40 (bit 22 clear) or 0x7F (bit 22 set).
    dest = (((0 - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
    buf[i] = static_cast<uint8_t>(dest >> 24);
    buf[i + 1] = static_cast<uint8_t>(dest >> 16);
    buf[i + 2] = static_cast<uint8_t>(dest >> 8);
    buf[i + 3] = static_cast<uint8_t>(dest);
  }
  return i;
}

// Handles little-endian words of two kinds. For BL, the 26-bit field counts 4-byte units, so pc is
// shifted right 2 before the subtraction and the opcode bits are written back. For ADRP, the
// 21-bit page value is gathered from bits 29–30 and bits 5–23 and compared against the page of pc
// (pc >> 12).
size_t arm64_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t pc = pos + static_cast<uint32_t>(i);
    uint32_t instr = load32le(buf + i);
    if ((instr >> 26) == 0x25) {  // BL
      const uint32_t src = instr;
      pc >>= 2;
      store32le(buf + i, 0x94000000 | ((src - pc) & 0x03FFFFFF));
    } else if ((instr & 0x9F000000) == 0x90000000) {  // ADRP
      const uint32_t src = ((instr >> 29) & 3) | ((instr >> 3) & 0x001FFFFC);
      // Only addresses within +-512 MiB were converted.
      if ((src + 0x00020000) & 0x001C0000) continue;
      // Keeps the fixed opcode bits and the register in bits 0–4.
      instr &= 0x9000001F;
      pc >>= 12;
      const uint32_t dest = src - pc;
      instr |= (dest & 3) << 29;
      instr |= (dest & 0x0003FFFC) << 3;
      // Instruction bits 21–23 repeat bit 17 of dest, which sign-extends the 18-bit page
      // difference that the range check above lets through.
      instr |= (0u - (dest & 0x00020000)) & 0x00E00000;
      store32le(buf + i, instr);
    }
  }
  return i;
}

// AUIPC rd equals the paired instruction's rs1, and the pair's opcode is a
// 32-bit one.
bool riscv_not_auipc_pair(uint32_t auipc, uint32_t inst2) {
  return (((auipc << 8) ^ (inst2 - 3)) & 0xF8003) != 0;
}

// The AUIPC rd is x2 with the packed opcode bits set, and rs1 is neither x0
// nor x2: the form the encoder gives a converted pair.
bool riscv_not_special_auipc(uint32_t auipc, uint32_t inst2_rs1) {
  return static_cast<uint32_t>((auipc - 0x3117) << 18) >= (inst2_rs1 & 0x1D);
}

// Steps 2 bytes at a time, and each candidate needs 8 bytes, so buf[size-1] is never passed. A JAL
// (byte 0 is 0xEF and byte 1 has no bit of 0x0D set) has its scattered offset gathered, made
// relative to its position and scattered back, and then 4 bytes are skipped in all. An AUIPC (low
// seven bits 0x17) comes in one of two forms, told apart by bits 7–11.
size_t riscv_decode(uint32_t pos, uint8_t* buf, size_t size) {
  if (size < 8) return 0;
  const size_t limit = size - 8;
  size_t i = 0;
  for (; i <= limit; i += 2) {
    uint32_t inst = buf[i];
    if (inst == 0xEF) {  // JAL with rd x1 or x5
      const uint32_t b1 = buf[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const uint32_t b2 = buf[i + 2];
      const uint32_t b3 = buf[i + 3];
      // Gathers the target as the encoder left it: the high nibble of byte 1 goes to bits 17–20,
      // byte 2 to bits 9–16 and byte 3 to bits 1–8.
      uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= pos + static_cast<uint32_t>(i);
      // Scatters the relative offset back into the JAL field layout, keeping the low nibble of
      // byte 1.
      buf[i + 1] = static_cast<uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buf[i + 2] = static_cast<uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
      buf[i + 3] = static_cast<uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 2;
      continue;
    }
    if ((inst & 0x7F) != 0x17) continue;  // not AUIPC
    inst = load32le(buf + i);
    uint32_t inst2 = 0;
    if (inst & 0xE80) {
      // rd is neither x0 nor x2: a pair the encoder left alone in its
      // bijective form.
      inst2 = load32le(buf + i + 4);
      // Not a matching pair: skips 6 bytes in all, 4 here plus the loop's 2.
      if (riscv_not_auipc_pair(inst, inst2)) {
        i += 4;
        continue;
      }
      // Rewrites the pair into the encoder's special form: the first word becomes an AUIPC with rd
      // x2 carrying inst2 in bits 12 and up, and the second holds the AUIPC upper bits plus
      // inst2's top 12 bits, with no position subtracted.
      const uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
      inst = 0x17 | (2 << 7) | (inst2 << 12);
      inst2 = addr;
    } else {
      // In the special form, the second instruction's rs1 sits in bits 27–31 of the AUIPC word.
      const uint32_t inst2_rs1 = inst >> 27;
      if (riscv_not_special_auipc(inst, inst2_rs1)) {
        // Not the special form: skips 4 bytes in all.
        i += 2;
        continue;
      }
      // The second word holds the absolute address big-endian. Once the position is subtracted, it
      // is split into inst2's 12-bit immediate and the AUIPC upper part, and adding 0x800 makes
      // the sign-extended low part add back up: addr 0x1800 gives upper 0x2000 and low 0x800,
      // which is -0x800.
      uint32_t addr = load32be(buf + i + 4);
      addr -= pos + static_cast<uint32_t>(i);
      inst2 = (inst >> 12) | (addr << 20);
      inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
    }
    store32le(buf + i, inst);
    store32le(buf + i + 4, inst2);
    // Both words are final: skips 8 bytes in all.
    i += 6;
  }
  return i;
}

// Dispatches on branch; only x86 reads and updates state. The result is the count of leading bytes
// now final.
size_t branch_decode(Branch branch, BranchState& state, uint32_t pos, uint8_t* buf, size_t size) {
  switch (branch) {
    case Branch::x86:
      return x86_decode(state, pos, buf, size);
    case Branch::powerpc:
      return powerpc_decode(pos, buf, size);
    case Branch::ia64:
      return ia64_decode(pos, buf, size);
    case Branch::arm:
      return arm_decode(pos, buf, size);
    case Branch::arm_thumb:
      return arm_thumb_decode(pos, buf, size);
    case Branch::sparc:
      return sparc_decode(pos, buf, size);
    case Branch::arm64:
      return arm64_decode(pos, buf, size);
    case Branch::riscv:
      return riscv_decode(pos, buf, size);
  }
  return 0;
}

// Buffer regions: [ready_begin_, ready_end_) is converted and not yet delivered, and [ready_end_,
// data_end_) is read but not yet final. position_ is the stream offset, mod 2^32, of the first
// byte that is not yet final.
class BranchFilterReader final : public Reader {
 public:
  BranchFilterReader(Decoder input, Branch branch)
      : input_(std::move(input)), branch_(branch), buffer_(kBuffer) {}

  // An empty out returns 0 at once without reading. Otherwise it refills until converted bytes
  // exist or the input has ended, which may take several fills when a filter finalizes nothing, as
  // x86 does with under 5 bytes. 0 after the end means end of stream, and errors from fill pass
  // through.
  IoResult<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    while (ready_begin_ == ready_end_) {
      if (input_ended_) return 0;
      BRENTA_TRY(fill());
    }
    const size_t n = std::min(out.size(), ready_end_ - ready_begin_);
    std::memcpy(out.data(), buffer_.data() + ready_begin_, n);
    ready_begin_ += n;
    return n;
  }

 private:
  // The waiting tail is at most 15 bytes (IA-64's 16-byte bundles), so each fill has nearly the
  // whole buffer free for input.
  static constexpr size_t kBuffer = 64 * 1024;

  // Moves the bytes still waiting for conversion to the front, reads more
  // and converts what it can.
  IoResult<void> fill() {
    // Called only when the ready region is empty, so moving the waiting tail to the front loses
    // nothing.
    const size_t waiting = data_end_ - ready_end_;
    std::memmove(buffer_.data(), buffer_.data() + ready_end_, waiting);
    ready_begin_ = ready_end_ = 0;
    data_end_ = waiting;
    const size_t n = BRENTA_TRY(input_->read(std::span<uint8_t>(buffer_).subspan(data_end_)));
    // Input ended: the waiting tail is delivered as it is, unconverted.
    if (n == 0) {
      input_ended_ = true;
      ready_end_ = data_end_;
      return {};
    }
    data_end_ += n;
    // Reruns the filter over the old tail and the new bytes together, starting at position_, which
    // is the tail's stream offset.
    const size_t done = branch_decode(branch_, state_, position_, buffer_.data(), data_end_);
    position_ += static_cast<uint32_t>(done);
    ready_end_ = done;
    return {};
  }

  Decoder input_;
  Branch branch_;
  BranchState state_;
  uint32_t position_ = 0;
  std::vector<uint8_t> buffer_;
  size_t ready_begin_ = 0;
  size_t ready_end_ = 0;
  size_t data_end_ = 0;
  bool input_ended_ = false;
};

// Any method not listed here, BCJ_X86 included, maps to x86, so make_branch_filter depends on its
// caller passing a branch filter.
Branch branch_of(Method method) {
  switch (method) {
    case Method::BCJ_PPC:
      return Branch::powerpc;
    case Method::BCJ_IA64:
      return Branch::ia64;
    case Method::BCJ_ARM:
      return Branch::arm;
    case Method::BCJ_ARM64:
      return Branch::arm64;
    case Method::BCJ_ARM_THUMB:
      return Branch::arm_thumb;
    case Method::BCJ_SPARC:
      return Branch::sparc;
    case Method::BCJ_RISCV:
      return Branch::riscv;
    default:
      return Branch::x86;
  }
}

}  // namespace

bool is_branch_filter(Method method) {
  switch (method) {
    case Method::BCJ_X86:
    case Method::BCJ_PPC:
    case Method::BCJ_IA64:
    case Method::BCJ_ARM:
    case Method::BCJ_ARM64:
    case Method::BCJ_ARM_THUMB:
    case Method::BCJ_SPARC:
    case Method::BCJ_RISCV:
      return true;
    default:
      return false;
  }
}

Decoder make_branch_filter(Decoder input, Method method) {
  return std::make_unique<BranchFilterReader>(std::move(input), branch_of(method));
}

}  // namespace brenta
