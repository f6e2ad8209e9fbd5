/*
 * Builds a two-coder block whose bind pair feeds coder 1's output into coder 0. Checks that the
 * unpack size comes from the output no pair consumes, and that iteration starts at the pack stream
 * and follows bind pairs. Also checks that a cycle, or an empty pack list, ends iteration.
 */
#include "brenta/block.hpp"

#include <gtest/gtest.h>

namespace brenta {
namespace {

// Coder 0 filters the output of coder 1, which reads the pack stream.
Block filter_after_lzma() {
  Block block;
  block.coders.resize(2);
  block.bind_pairs = {{0, 1}};
  block.packed_streams = {1};
  block.unpack_sizes = {100, 90};
  block.total_input_streams = 2;
  block.total_output_streams = 2;
  return block;
}

TEST(Block, UnpackSizeIsTheUnboundOutput) {
  Block block = filter_after_lzma();
  // Output 1 is bound, so output 0's size of 100 is the answer.
  EXPECT_EQ(block.get_unpack_size(), 100u);
  block.bind_pairs = {{1, 0}};
  EXPECT_EQ(block.get_unpack_size(), 90u);
  block.bind_pairs = {{1, 0}, {0, 1}};
  // With both outputs bound, no output qualifies and the size is 0.
  EXPECT_EQ(block.get_unpack_size(), 0u);
  EXPECT_EQ(block.find_bind_pair_for_in_stream(0), std::optional<size_t>(1));
  EXPECT_EQ(block.find_bind_pair_for_in_stream(7), std::nullopt);
}

TEST(OrderedCoderIter, StartsAtThePackStreamAndFollowsBindPairs) {
  Block block = filter_after_lzma();
  OrderedCoderIter order(block);
  EXPECT_EQ(order.next()->first, 1u);
  EXPECT_EQ(order.next()->first, 0u);
  EXPECT_FALSE(order.next().has_value());

  block.bind_pairs = {{0, 1}, {1, 0}};  // a cycle ends after every coder once
  OrderedCoderIter cycle(block);
  size_t yielded = 0;
  while (cycle.next()) ++yielded;
  EXPECT_EQ(yielded, 2u);

  // Without a pack stream there is no first coder.
  block.packed_streams.clear();
  EXPECT_FALSE(OrderedCoderIter(block).next().has_value());
}

}  // namespace
}  // namespace brenta
