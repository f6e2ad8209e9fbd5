// What the RAR 1.5 and 2.0 decoders share around their own steps: neither
// has filters, so a member is decoded step by step straight into its
// output until it holds its stated size, and the method's decoder keeps
// the stream's state from one member to the next. Internal to rovere.
#pragma once

#include "rovere/bit_input.hpp"
#include "rovere/huffman.hpp"
#include "rovere/member_output.hpp"
#include "rovere/stream.hpp"

namespace rovere {

// The next symbol of `code`; one the table holds no code for is corrupt.
inline Result<unsigned> read_symbol(BitInput& in, const Huffman& code) {
  const int symbol = code.decode(in);
  if (symbol < 0) return corrupt("bad code");
  return static_cast<unsigned>(symbol);
}

// Runs `step` until the member holds its stated size, then hands the rest
// on. A step that read past the packed data means it was cut short.
template <class Step>
Result<void> decode_steps(BitInput& in, MemberOutput& out, Step&& step) {
  while (!out.full()) {
    ROVERE_TRY(out.make_room());
    if (in.needs_fill()) ROVERE_TRY(in.fill());
    ROVERE_TRY(step());
  }
  if (in.past_end() > 0) return corrupt("packed data cut short");
  return out.write_window(out.pos());
}

// A method as the archive's decoder sees it: `State` is what its stream
// keeps between members, `Unpacker` decodes one member over it.
template <class State, class Unpacker>
class StepDecoder final : public MethodDecoder {
 public:
  StepDecoder() { state_.reset(); }
  void reset() override { state_.reset(); }
  Result<void> decode(Window& window, Source& source, const MemberData& member, Sink& sink) override {
    if (!member.unpacked_size) return corrupt("RAR 4 members state their size");
    Unpacker unpacker(state_, window, source, member.packed_size, *member.unpacked_size, sink);
    return unpacker.run();
  }

 private:
  State state_;
};

}  // namespace rovere
