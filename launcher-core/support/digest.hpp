// SHA-256 over streamed bytes, and MD5 of bytes in memory (OpenSSL), as
// lower-case hexadecimal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // A failure of the digest is kept and reported by finish(); the bytes fed
  // after it change nothing.
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed since the last finish, after which the
  // state starts over. Fails (an I/O error of kind other) when any step of
  // the digest failed, so a digest of some of the bytes is never handed out
  // as the digest of all of them.
  IoResult<std::array<std::uint8_t, 32>> finish();
  // Two digits per byte, most significant first.
  IoResult<std::string> finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of bytes already in memory. The process ends when the digest
// cannot be computed at all, as it does when memory runs out: its callers
// derive names from it and have no way on without one.
std::string sha256_hex(std::string_view bytes);
std::string to_lower_hex(std::span<const std::uint8_t> bytes);
// MD5 only identifies known files (console BIOS images are catalogued by it);
// it proves nothing about where a file came from.
std::string md5_hex(std::string_view bytes);

}  // namespace launcher
