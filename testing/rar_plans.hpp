// Data for the RAR test encoders to write, made up the same way on every
// run: bytes of no pattern, text-like literals with matches of every reach
// the RAR 1.5 and 2.0 methods code, sampled sound for RAR 2.0's multimedia
// blocks, x86 code for the filters, and long runs of matches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/rar15_rar20_encoder.hpp"
#include "testing/rar29_encoder.hpp"
#include "testing/rar50_encoder.hpp"

namespace launcher::fixtures {

// Bytes that no short match reproduces.
std::string noise(std::size_t size, std::uint32_t seed);

// `count` literals and matches: text-like literals, then matches back into
// them and into one another, near and far, each of a length the method
// codes at its distance (RAR 1.5's short and long forms, RAR 2.0's lengths
// that grow with the distance).
std::vector<LzStep> text_steps(std::size_t count, std::uint32_t seed, bool rar15);

// `count` bytes of `channels` interleaved waves, as sampled sound is.
std::string sound(unsigned channels, std::size_t count);

// x86 code as the filters see it: calls and jumps whose operands are near
// and far, forward and backward, between other bytes.
std::string x86_code();

// A RAR 2.9 stream that opens with the complete LZ tables.
Rar29Encoder lz_stream();

// The packed data of a solid RAR 2.9 stream of three members: 100 bytes; an
// empty member whose packed bytes end it at once and say that new tables,
// `third`, open the next; then 26 bytes read with them.
std::array<std::string, 3> empty_member_announcing(const Rar29Encoder::Tables& third);

// `size` bytes of `pattern` over and over: the pattern, then matches.
void repeat(Rar29Encoder& e, const std::string& pattern, std::uint32_t size);

// RAR 5 matches `distance` back, `total` bytes in all.
std::vector<Rar50Op> copies(std::uint64_t distance, std::uint64_t total);

}  // namespace launcher::fixtures
