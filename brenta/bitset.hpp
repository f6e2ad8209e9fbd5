// A growable set of bit positions, as the 7z header stores its per-entry flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenta {

class BitSet {
 public:
  BitSet() = default;

  // n bits, all clear.
  static BitSet with_capacity(size_t bits);

  // Sets the bit, growing as needed; answers whether it was newly set.
  bool insert(size_t bit);
  void remove(size_t bit);
  // A bit at or beyond the bit length reads as clear.
  bool contains(size_t bit) const;
  bool operator[](size_t bit) const { return contains(bit); }

  // The number of set bits (not the bit length).
  size_t len() const { return set_count_; }
  size_t bit_len() const { return bit_len_; }

  friend bool operator==(const BitSet&, const BitSet&) = default;

 private:
  std::vector<uint64_t> words_;
  size_t bit_len_ = 0;
  size_t set_count_ = 0;
};

}  // namespace brenta
