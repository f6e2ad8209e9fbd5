/*
 * Linear searches over the bind pairs answer which stream is wired to which; both the final size
 * and the coder order follow those links rather than coder positions.
 */
#include "brenta/block.hpp"

namespace brenta {

uint64_t Block::get_unpack_size() const {
  // Scans from the highest output index down, so among several unbound outputs the highest one
  // wins.
  for (size_t i = total_output_streams; i-- > 0;) {
    // An index past unpack_sizes gives 0 instead of reading out of range.
    if (!find_bind_pair_for_out_stream(i)) return i < unpack_sizes.size() ? unpack_sizes[i] : 0;
  }
  return 0;
}

std::optional<size_t> Block::find_bind_pair_for_in_stream(uint64_t in_stream_index) const {
  for (size_t i = 0; i < bind_pairs.size(); ++i) {
    if (bind_pairs[i].in_index == in_stream_index) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Block::find_bind_pair_for_out_stream(uint64_t out_stream_index) const {
  for (size_t i = 0; i < bind_pairs.size(); ++i) {
    if (bind_pairs[i].out_index == out_stream_index) return i;
  }
  return std::nullopt;
}

OrderedCoderIter::OrderedCoderIter(const Block& block) : block_(block) {
  if (!block.packed_streams.empty()) current_ = block.packed_streams.front();
}

std::optional<std::pair<size_t, const Coder*>> OrderedCoderIter::next() {
  // Stops when no stream is current, when the index is not a valid coder, or after one yield per
  // coder.
  if (!current_ || *current_ >= block_.coders.size() || yielded_ >= block_.coders.size()) return std::nullopt;
  const size_t index = *current_;
  ++yielded_;
  const auto pair = block_.find_bind_pair_for_out_stream(index);
  // Uses the coder index as its output stream index, which holds when each coder has one output,
  // then steps to the input stream the pair feeds.
  current_ = pair ? std::optional<uint64_t>(block_.bind_pairs[*pair].in_index) : std::nullopt;
  return std::make_pair(index, &block_.coders[index]);
}

}  // namespace brenta
