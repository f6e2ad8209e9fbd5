// A cursor over fixed-layout ASCII text (dates and times): each accept moves
// past what it matched and leaves the position alone otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - position_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    position_ += count;
    return value;
  }

  bool accept(char c) {
    if (position_ == text_.size() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  bool accept(std::string_view literal) {
    if (text_.substr(position_).substr(0, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  bool accept_either(char a, char b) { return accept(a) || accept(b); }

  // The index of the name at the current position. No name of a list may be
  // a prefix of another, so the first match is the only one.
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
      if (accept(names[i])) return static_cast<unsigned>(i);
    return std::nullopt;
  }

  // "." and one or more digits, kept to nanoseconds (later digits dropped);
  // 0 when there is no fraction, nothing for a "." without digits.
  std::optional<std::uint32_t> fraction() {
    if (!accept('.')) return 0;
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[position_] - '0');
      ++count;
      ++position_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

  bool at_end() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace launcher
