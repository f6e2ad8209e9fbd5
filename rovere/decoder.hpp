// RAR's compression methods, from RAR 1.5 to RAR 5.0, over one archive's
// members in archive order. A solid member continues the stream the
// archive's last compressed member left: its window, so matches reach back
// into earlier members' bytes, and its method's state (tables, models,
// filter definitions). Every other member starts a new stream from the
// initial state and sees nothing of an earlier one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rovere/io.hpp"

namespace rovere {

enum class Method {
  rar15,  // RAR 1.5 (unpack version 15)
  rar20,  // RAR 2.0 (unpack versions 20 and 26), with its multimedia mode
  rar29,  // RAR 2.9 (unpack versions 29 and 36): LZ, PPMd and the standard filters
  rar50,  // RAR 5.0 (RAR 5's compression version 0)
};

struct Limits {
  // The window a caller allows; over it a decoder fails with `limit`
  // before anything is allocated.
  std::uint64_t max_window_bytes = 128u << 20;
  // A PPM block names its model size (1 to 256 MiB); over this it fails
  // with `limit` before the model is allocated.
  std::uint64_t max_model_bytes = 128u << 20;
};

// The window a member of `method` needs when its header states
// `dictionary_bytes`: at least the dictionary, rounded up to a power of two,
// and never less than what the method's own format requires.
std::uint64_t window_bytes(Method method, std::uint64_t dictionary_bytes);

struct MemberData {
  Method method = Method::rar29;
  std::uint64_t packed_size = 0;
  // Absent where RAR 5 leaves the size unknown: the member then ends with
  // its stream's last block, and the sink bounds what it takes.
  std::optional<std::uint64_t> unpacked_size;
  // Continues the stream of the archive's last compressed member (RAR's
  // solid mode). With no such member before it, it starts a new stream.
  bool continues = false;
  // The dictionary the member's header states. RAR 5 holds its matches
  // within the dictionary of its stream's first member; the other methods
  // keep their format's own window.
  std::uint64_t dictionary_bytes = 0;
};

class Decoder {
 public:
  // `window_bytes`: the largest window any member of the archive needs
  // (`window_bytes` above, over its members). It is allocated once, with
  // the first member decoded, and reused for every member after it.
  explicit Decoder(std::uint64_t window_bytes, const Limits& limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the member's packed bytes from `source` and writes its unpacked
  // bytes to `sink` in order: exactly its stated size, or all its stream
  // holds when the size is unknown. After a failure the stream is lost: a
  // later member that continues it fails too.
  Result<void> decode(const MemberData& member, Source& source, Sink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rovere
