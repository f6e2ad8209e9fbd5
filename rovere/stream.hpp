// What the decoder of each method shares with the others inside one
// archive: the window, and the interface through which the archive's
// decoder hands each member to its method. Internal to rovere.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rovere/decoder.hpp"

namespace rovere {

// The LZ window: a ring of a power-of-two size that every method writes its
// output into and copies matches from. `pos` counts the bytes the current
// stream has produced since it began, across the members that continue it;
// a match may reach back at most `pos` bytes and at most the window's size
// (MemberOutput checks it).
struct Window {
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
  std::uint64_t size = 0;
  std::uint64_t mask = 0;
  std::uint64_t pos = 0;

  std::uint8_t* data() const { return bytes.get(); }
};

// One method's decoder, kept for the whole archive so a solid member finds
// the state the last member of its stream left.
class MethodDecoder {
 public:
  virtual ~MethodDecoder() = default;
  // Forgets the stream: the next member starts from the initial state. Keeps
  // allocations (a PPM model) that a later stream may reuse.
  virtual void reset() = 0;
  // Decodes one member into `window` from `window.pos` on, handing its bytes
  // to `sink`; leaves `window.pos` after the member's last byte.
  virtual Result<void> decode(Window& window, Source& source, const MemberData& member, Sink& sink) = 0;
};

std::unique_ptr<MethodDecoder> make_rar15_decoder(const Limits& limits);
std::unique_ptr<MethodDecoder> make_rar20_decoder(const Limits& limits);
std::unique_ptr<MethodDecoder> make_rar29_decoder(const Limits& limits);
std::unique_ptr<MethodDecoder> make_rar50_decoder(const Limits& limits);

}  // namespace rovere
