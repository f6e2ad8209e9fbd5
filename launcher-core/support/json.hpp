// The one way JSON enters the launcher (a strict reader) and leaves it (a
// compact writer that keeps each record's declared key order).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace launcher::json {

// Objects keep insertion order, so a writer that inserts keys in declaration
// order writes them in that order.
using Value = nlohmann::ordered_json;

struct ParseLimits {
  // Deeper documents are refused rather than risking the stack of whoever
  // walks the tree later.
  std::size_t max_depth = 128;
};

// Refuses: syntax errors, repeated keys in one object, invalid UTF-8 (also in
// escapes: lone surrogates), a byte-order mark, anything but white space after
// the value, and nesting beyond the limit. Every failure is INVALID_DATA.
Result<Value> parse_strict(std::string_view text, ParseLimits limits = {});

// As parse_strict in every rule but one: a key repeated in one object is not
// an error, its last value wins (in the place of its first occurrence). Only
// for formats that are defined that way: the update channel's configuration
// and release manifest.
Result<Value> parse_keeping_last_repeat(std::string_view text, ParseLimits limits = {});

// Compact, UTF-8 written as is (only what JSON requires is escaped). A string
// holding invalid UTF-8 cannot be written: INVALID_DATA.
Result<std::string> write(const Value& value);

// An absent optional is written as null, never left out.
template <class T>
Value from_optional(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// Kind-exact accessors: an integer field takes only a JSON integer that fits
// the target width (1.0 and 1e2 are not integers); every failure INVALID_DATA.
template <std::integral T>
Result<T> as_integer(const Value& value);
Result<bool> as_bool(const Value& value);
Result<std::string> as_string(const Value& value);
Result<double> as_number(const Value& value);

// Reads one JSON object as a record. Every accessor marks its key as known;
// `close()` then refuses the keys nobody asked for, for closed records. Open
// records simply never call it.
class ObjectReader {
 public:
  static Result<ObjectReader> open(const Value& value);

  // The value of a present key, or INVALID_DATA when it is missing.
  Result<const Value*> required(std::string_view key);
  // The value of a key, or nullptr when it is missing.
  const Value* find(std::string_view key);

  Result<std::string> string(std::string_view key);
  Result<bool> boolean(std::string_view key);
  Result<double> number(std::string_view key);
  template <std::integral T>
  Result<T> integer(std::string_view key);

  // A missing key and `null` both read as absent.
  Result<std::optional<std::string>> optional_string(std::string_view key);
  template <std::integral T>
  Result<std::optional<T>> optional_integer(std::string_view key);

  Result<void> close() const;

 private:
  explicit ObjectReader(const Value& object) : object_(&object) {}
  void mark(std::string_view key);

  const Value* object_;
  std::vector<std::string_view> known_;
};

// ---------------------------------------------------------------------------

template <std::integral T>
Result<T> as_integer(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return as_bool(value);
  } else {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(errors::invalid_data());
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          return fail(errors::invalid_data());
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return fail(errors::invalid_data());
      }
      return static_cast<T>(v);
    }
    return fail(errors::invalid_data());
  }
}

template <std::integral T>
Result<T> ObjectReader::integer(std::string_view key) {
  const Value* value = TRY(required(key));
  return as_integer<T>(*value);
}

template <std::integral T>
Result<std::optional<T>> ObjectReader::optional_integer(std::string_view key) {
  const Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  return as_integer<T>(*value).map([](T v) { return std::optional<T>(v); });
}

}  // namespace launcher::json
