// Data for the RAR test encoders to write, made up the same way on every
// run: bytes of no pattern, text-like literals with matches of every reach
// the RAR 1.5 and 2.0 methods code, and sampled sound for RAR 2.0's
// multimedia blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/rar15_rar20_encoder.hpp"

namespace launcher::fixtures {

std::string noise(std::size_t size, std::uint32_t seed);

// `count` literals and matches: text-like literals, then matches back into
// them and into one another, near and far, each of a length the method
// codes at its distance (RAR 1.5's short and long forms, RAR 2.0's lengths
// that grow with the distance).
std::vector<LzStep> text_steps(std::size_t count, std::uint32_t seed, bool rar15);

// `count` bytes of `channels` interleaved waves, as sampled sound is.
std::string sound(unsigned channels, std::size_t count);

}  // namespace launcher::fixtures
