/*
 * Builds fixed, repeatable inputs for the RAR test encoders: seeded pseudo-random bytes, literal
 * and match steps drawn from a short phrase, interleaved sine-wave samples and a fixed 32-byte
 * code sample. It also has helpers that drive a Rar29Encoder or build lists of Rar50Op. Every
 * generator runs its own linear congruential step from the seed it is given, so equal arguments
 * always give equal output. empty_member_announcing finishes three members in a row from one
 * encoder, so the later members follow the earlier ones.
 */
#include "testing/rar_plans.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace launcher::fixtures {

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    // Only the top byte is kept, because the low bits of a power-of-two linear congruential
    // generator repeat with short periods.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::vector<LzStep> text_steps(std::size_t count, std::uint32_t seed, bool rar15) {
  static constexpr std::string_view kText = "o jogo salvo na memoria do console, fase 1: ";
  std::vector<LzStep> steps;
  std::uint64_t produced = 0;
  std::uint32_t state = seed;
  // Returns a value in [0, bound) taken from bits 8 and up of the state, so `bound` must not be
  // zero.
  const auto next = [&](std::uint64_t bound) {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint32_t>((state >> 8) % bound);
  };
  while (steps.size() < count) {
    const std::uint32_t r = next(100);
    // The first 64 output bytes are all literals, so every match has history behind it; after
    // that, about 40% of steps are literals.
    if (produced < 64 || r < 40) {
      // About one literal in twelve is an arbitrary byte; the rest are taken from the phrase.
      const auto byte = next(12) == 0 ? next(256) : static_cast<std::uint8_t>(kText[next(kText.size())]);
      steps.push_back(literal(static_cast<std::uint8_t>(byte)));
      ++produced;
      continue;
    }
    std::uint32_t distance = 0;
    std::uint32_t length = 0;
    if (r < 70) {
      // Near matches reach back 1 to min(produced, 256) bytes, so a match never points before the
      // start of the output.
      distance = 1 + next(std::min<std::uint64_t>(produced, 256));
      length = rar15 ? 2 + next(9) : 5 + next(20);
    } else {
      distance = 1 + next(std::min<std::uint64_t>(produced, rar15 ? 0x7FFF : 0xFFFFF));
      // For RAR 1.5, a far match that lands within 256 bytes keeps the short 2–10 lengths, and
      // farther ones take 5–44; other methods take 5–64.
      length = rar15 ? (distance <= 256 ? 2 + next(9) : 5 + next(40)) : 5 + next(60);
    }
    steps.push_back(match(distance, length));
    // `produced` counts output bytes, not steps, so `count` steps can yield far more than `count`
    // bytes.
    produced += length;
  }
  return steps;
}

// `channels` must not be zero. Each wave peaks at 110 and the dither adds 0–4, so samples stay
// within 18..242 and fit in a byte.
std::string sound(unsigned channels, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned c = static_cast<unsigned>(i % channels);
    const auto t = static_cast<double>(i / channels);
    const double wave = 90 * std::sin(t * 0.031 * (c + 1)) + 20 * std::sin(t * 0.29 + c);
    out.push_back(static_cast<char>(static_cast<int>(128 + wave + static_cast<double>((i * 7919) % 5))));
  }
  return out;
}

std::string x86_code() {
  // The explicit length of 16 keeps the embedded zero bytes, which a plain C-string construction
  // would cut off.
  return std::string("\xE8\x10\x00\x00\x00\x90\x90\xE9\xF0\xFF\xFF\xFF\x55\x8B\xEC\xE8", 16) +
         std::string("\x00\x00\x40\x00\xC3\xE8\x00\xF0\xFF\xFF\x31\xC0\xE9\x34\x12\x00", 16);
}

Rar29Encoder lz_stream() {
  Rar29Encoder e;
  e.tables(Rar29Encoder::Tables::complete());
  return e;
}

// Worked example: "terceiro: " is 10 literals and the match adds 16 bytes, giving 26. The match
// sits at position 110 of the combined output, since the empty member adds nothing, so a distance
// of 110 reaches back to the first byte of the first member.
std::array<std::string, 3> empty_member_announcing(const Rar29Encoder::Tables& third) {
  auto e = lz_stream();
  repeat(e, "primeiro membro ", 100);
  e.end_of_file(false);
  std::string first = e.finish_member();
  e.end_of_file(true);
  std::string empty = e.finish_member();
  e.tables(third);
  e.literals("terceiro: ");
  e.match(16, 110);
  e.end_of_file(false);
  return {std::move(first), std::move(empty), e.finish_member()};
}

void repeat(Rar29Encoder& e, const std::string& pattern, std::uint32_t size) {
  const auto period = static_cast<std::uint32_t>(pattern.size());
  // With the 16-byte pattern and size 100, the pattern goes out as 16 literals, then one match of
  // 84 bytes at distance 16.
  std::uint32_t written = std::min(size, period);
  e.literals(pattern.substr(0, written));
  while (written < size) {
    const std::uint32_t left = size - written;
    // Matches shorter than 3 bytes are not written. The last 1 or 2 bytes go out as literals at
    // `written % period`, which keeps the pattern going. A non-empty pattern is needed once `size`
    // is above zero.
    if (left < 3) {
      e.literal(static_cast<std::uint8_t>(pattern[written % period]));
      ++written;
      continue;
    }
    const std::uint32_t length = std::min<std::uint32_t>(left, 258);
    e.match(length, period);
    written += length;
  }
}

std::vector<Rar50Op> copies(std::uint64_t distance, std::uint64_t total) {
  std::vector<Rar50Op> ops;
  for (std::uint64_t left = total; left > 0;) {
    auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 4097));
    // Example: a total of 4098 splits into 4096 and 2 rather than 4097 and 1. A total of 0 gives
    // no ops.
    if (left - take == 1) --take;  // no match is a byte long
    // Only the first piece carries the distance; each later piece is a Rar50Op::repeat(0, take).
    ops.push_back(ops.empty() ? Rar50Op::match(distance, take) : Rar50Op::repeat(0, take));
    left -= take;
  }
  return ops;
}

}  // namespace launcher::fixtures
