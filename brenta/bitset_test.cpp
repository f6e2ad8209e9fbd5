/*
 * Checks that insert reports duplicates and that inserting past the length grows it to bit + 1. It
 * also checks that removing twice, or beyond the length, changes nothing.
 */
#include "brenta/bitset.hpp"

#include <gtest/gtest.h>

namespace brenta {
namespace {

TEST(BitSet, CountsSetBitsAndGrowsOnInsert) {
  BitSet bits = BitSet::with_capacity(10);
  EXPECT_EQ(bits.bit_len(), 10u);
  EXPECT_EQ(bits.len(), 0u);
  EXPECT_TRUE(bits.insert(3));
  EXPECT_FALSE(bits.insert(3));
  EXPECT_TRUE(bits.insert(200));
  EXPECT_EQ(bits.bit_len(), 201u);
  EXPECT_EQ(bits.len(), 2u);
  EXPECT_TRUE(bits.contains(200));
  EXPECT_FALSE(bits.contains(199));
  EXPECT_FALSE(bits[100000]) << "beyond the length reads as clear";
  bits.remove(3);
  bits.remove(3);
  bits.remove(5000);
  EXPECT_FALSE(bits[3]);
  EXPECT_EQ(bits.len(), 1u);
}

}  // namespace
}  // namespace brenta
