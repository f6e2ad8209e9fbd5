/*
 * Decodes an archive's members in order through one Decoder whose State holds a shared window, one
 * lazily built decoder per method, and two flags that track the current stream. decode either
 * continues the open stream or resets it. It then checks the method's minimum window against the
 * archive-wide window, allocates that window on first use, and hands off to the method's decoder.
 * The lost flag is set before decoding and cleared only on success, so a failure or a caught
 * bad_alloc makes a later continuing member fail.
 */
#include "rovere/decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

#include "rovere/stream.hpp"

namespace rovere {

namespace {

// The windows the formats themselves fix: RAR 1.5 and 2.0 address 64 KiB and
// 1 MiB, RAR 2.9 always keeps 4 MiB (its filter blocks must fit whole), and
// RAR 5 states a dictionary of at least 128 KiB.
std::uint64_t minimum_window(Method method) {
  switch (method) {
    case Method::rar15:
      return std::uint64_t{64} << 10;
    case Method::rar20:
      return std::uint64_t{1} << 20;
    case Method::rar29:
      return std::uint64_t{4} << 20;
    case Method::rar50:
      return std::uint64_t{128} << 10;
  }
  // Reached only for a value outside the four enumerators; it gives the largest of the fixed
  // windows.
  return std::uint64_t{4} << 20;
}

// Smallest power of two not below bytes, capped at 2^62 so the shift cannot overflow: 0 and 1 give
// 1, 5 MiB gives 8 MiB, and 4 MiB stays 4 MiB.
std::uint64_t round_up_to_power_of_two(std::uint64_t bytes) {
  std::uint64_t size = 1;
  while (size < bytes && size < (std::uint64_t{1} << 62)) size <<= 1;
  return size;
}

std::size_t index(Method method) {
  return static_cast<std::size_t>(method);
}

}  // namespace

std::uint64_t window_bytes(Method method, std::uint64_t dictionary_bytes) {
  // For example, rar50 with a 3 MiB dictionary rounds max(3 MiB, 128 KiB) up to 4 MiB, while rar29
  // with 1 MiB gets its 4 MiB floor.
  return round_up_to_power_of_two(std::max(dictionary_bytes, minimum_window(method)));
}

struct Decoder::State {
  Limits limits;
  std::uint64_t window_bytes = 0;
  Window window;
  std::array<std::unique_ptr<MethodDecoder>, 4> methods;
  bool stream_open = false;  // a compressed member was decoded and its stream may go on
  bool lost = false;         // the stream's last member failed

  // Allocates only once, so later calls keep the size fixed by the constructor; the mask works
  // only because window_bytes is a power of two.
  Result<void> allocate_window() {
    if (window.data()) return {};
    if (window_bytes > limits.max_window_bytes) return fail(ErrorKind::limit, "window over the memory limit");
    // calloc: the pages a small member never touches are never made resident.
    window.bytes.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(window_bytes), 1)));
    if (!window.data()) return fail(ErrorKind::limit, "no memory for the window");
    window.size = window_bytes;
    window.mask = window_bytes - 1;
    return {};
  }

  // Each decoder is built on first use and kept in the slot its enum value indexes, so its tables
  // and models survive across members of a solid stream.
  MethodDecoder& method(Method m) {
    auto& slot = methods[index(m)];
    if (!slot) {
      switch (m) {
        case Method::rar15:
          slot = make_rar15_decoder(limits);
          break;
        case Method::rar20:
          slot = make_rar20_decoder(limits);
          break;
        case Method::rar29:
          slot = make_rar29_decoder(limits);
          break;
        case Method::rar50:
          slot = make_rar50_decoder(limits);
          break;
      }
    }
    return *slot;
  }

  void start_stream() {
    window.pos = 0;
    for (auto& m : methods) {
      if (m) m->reset();
    }
    lost = false;
  }
};

Decoder::Decoder(std::uint64_t window_bytes, const Limits& limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->window_bytes = round_up_to_power_of_two(window_bytes);
}

Decoder::~Decoder() = default;

Result<void> Decoder::decode(const MemberData& member, Source& source, Sink& sink) {
  State& s = *state_;
  // A continuing member reuses the stream only if an earlier call opened one; otherwise it starts
  // fresh, like any non-continuing member.
  if (member.continues && s.stream_open) {
    if (s.lost) return corrupt("the stream this member continues was lost");
  } else {
    s.start_stream();
  }
  if (minimum_window(member.method) > s.window_bytes)
    return corrupt("the archive's window is smaller than the method needs");
  ROVERE_TRY(s.allocate_window());
  s.stream_open = true;
  // Set before decoding so that every early return from ROVERE_TRY or the catch leaves the stream
  // marked lost.
  s.lost = true;
  try {
    ROVERE_TRY(s.method(member.method).decode(s.window, source, member, sink));
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::limit, "out of memory");
  }
  s.lost = false;
  return {};
}

}  // namespace rovere
