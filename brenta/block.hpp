// Blocks (the format's folders) and their coders: one unit of compressed data
// that decodes into one stream holding the data of one or more entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brenta {

// One decoding step of a block.
struct Coder {
  std::array<uint8_t, 15> method_id{};
  size_t method_id_size = 0;
  uint64_t num_in_streams = 1;
  uint64_t num_out_streams = 1;
  std::vector<uint8_t> properties;

  std::span<const uint8_t> encoder_method_id() const { return {method_id.data(), method_id_size}; }
  std::span<uint8_t> decompression_method_id_mut() { return {method_id.data(), method_id_size}; }
};

// Connects the output stream out_index of one coder to the input stream
// in_index of another.
struct BindPair {
  uint64_t in_index = 0;
  uint64_t out_index = 0;
};

struct Block {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  // Input-stream indices fed directly from pack streams, in pack-stream order.
  std::vector<uint64_t> packed_streams;
  // One size per coder output stream.
  std::vector<uint64_t> unpack_sizes;
  uint64_t crc = 0;
  bool has_crc = false;
  uint64_t total_input_streams = 0;
  uint64_t total_output_streams = 0;
  // How many entries' data the block's output holds.
  uint64_t num_unpack_sub_streams = 0;

  // The size of the block's final output: the highest-numbered output stream
  // that no bind pair consumes; 0 when there is none.
  uint64_t get_unpack_size() const;
  std::optional<size_t> find_bind_pair_for_in_stream(uint64_t in_stream_index) const;
  std::optional<size_t> find_bind_pair_for_out_stream(uint64_t out_stream_index) const;
};

// The coders of a block whose coders each have one input and one output, in
// decoding order: the first reads the pack stream, each later one the output
// of the one before. Yields at most as many coders as the block has, so a
// cycle of bind pairs ends.
class OrderedCoderIter {
 public:
  explicit OrderedCoderIter(const Block& block);
  // (coder index, coder), or nothing at the end.
  std::optional<std::pair<size_t, const Coder*>> next();

 private:
  const Block& block_;
  std::optional<uint64_t> current_;
  size_t yielded_ = 0;
};

}  // namespace brenta
