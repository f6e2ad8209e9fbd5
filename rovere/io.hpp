// What the decoder reads from and writes to: the caller's packed bytes and
// the caller's destination, so the library never touches a file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rovere/error.hpp"

namespace rovere {

class Source {
 public:
  virtual ~Source() = default;
  // Fills a prefix of `into`; 0 only at the end of the data.
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace rovere
