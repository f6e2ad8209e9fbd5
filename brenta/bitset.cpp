/*
 * Bits are packed 64 per word, lowest bit first. bit_len_ tracks the logical length apart from the
 * word count, and set_count_ is updated on each insert and remove, so len() needs no scan.
 */
#include "brenta/bitset.hpp"

namespace brenta {

namespace {
constexpr size_t kWordBits = 64;
size_t words_for(size_t bits) {
  // Rounds up: 65 bits need 2 words, 0 bits need none.
  return bits / kWordBits + (bits % kWordBits != 0);
}
}  // namespace

BitSet BitSet::with_capacity(size_t bits) {
  BitSet set;
  set.words_.assign(words_for(bits), 0);
  set.bit_len_ = bits;
  return set;
}

bool BitSet::insert(size_t bit) {
  if (bit >= bit_len_) {
    bit_len_ = bit + 1;
    // Growth only adds zeroed words, so bits between the old and new length read as clear.
    if (words_.size() < words_for(bit_len_)) words_.resize(words_for(bit_len_), 0);
  }
  uint64_t& word = words_[bit / kWordBits];
  const uint64_t mask = uint64_t{1} << (bit % kWordBits);
  if (word & mask) return false;
  word |= mask;
  ++set_count_;
  return true;
}

void BitSet::remove(size_t bit) {
  if (bit >= bit_len_) return;
  uint64_t& word = words_[bit / kWordBits];
  const uint64_t mask = uint64_t{1} << (bit % kWordBits);
  // Removing a clear bit leaves the count unchanged.
  if (!(word & mask)) return;
  word &= ~mask;
  --set_count_;
}

bool BitSet::contains(size_t bit) const {
  if (bit >= bit_len_) return false;
  return (words_[bit / kWordBits] >> (bit % kWordBits)) & 1;
}

}  // namespace brenta
