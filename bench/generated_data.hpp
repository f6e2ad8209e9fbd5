// Generated data for the archive benchmarks: text, incompressible bytes,
// structured records and long runs, deterministic for a seed, so 7zz, zip and
// our readers all work on the same mix a game package holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace launcher::bench {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

inline std::string text(std::size_t size, Random& rng) {
  static const char* const kWords[] = {
      "the",   "launcher", "installs", "games",   "from",   "archives", "and",     "keeps",  "saves", "of",
      "every", "console",  "session",  "level",   "player", "score",    "texture", "shader", "sound", "map",
      "\n",    "options",  "language", "version", "patch",  "region",   "=",       "1"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng.next() % std::size(kWords)];
    out += (rng.next() % 7) ? ' ' : '\n';
  }
  out.resize(size);
  return out;
}

inline std::string incompressible(std::size_t size, Random& rng) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Fixed-size records with counters, flags and a few random fields, like a
// game's data tables.
inline std::string records(std::size_t size, Random& rng) {
  std::string out(size, '\0');
  std::uint32_t id = 0;
  for (std::size_t i = 0; i + 32 <= size; i += 32) {
    const std::uint32_t fields[8] = {id++,
                                     static_cast<std::uint32_t>(rng.next() % 100),
                                     0x3F800000u,
                                     static_cast<std::uint32_t>(rng.next() % 4096) << 8,
                                     id * 16,
                                     0,
                                     static_cast<std::uint32_t>(rng.next()),
                                     0xFFFFFFFFu};
    std::memcpy(out.data() + i, fields, 32);
  }
  return out;
}

inline std::string runs(std::size_t size, Random& rng) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 4096 + rng.next() % 65536) {
    const std::size_t n = std::min<std::size_t>(size - i, 64 + rng.next() % 512);
    for (std::size_t k = 0; k < n; ++k) out[i + k] = static_cast<char>(rng.next());
  }
  return out;
}

}  // namespace launcher::bench
