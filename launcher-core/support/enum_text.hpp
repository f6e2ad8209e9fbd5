// Enumerations travel in JSON and in the database as fixed strings. Each enum
// declares its strings once, in declaration order, through EnumText<E>.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// Specialise with `static constexpr std::array<std::string_view, N> names`,
// indexed by the enumerator's value.
template <class E>
struct EnumText;

template <class E>
constexpr std::string_view enum_text(E value) {
  return EnumText<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& names = EnumText<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Exactly one of the strings, byte for byte; anything else is INVALID_DATA.
template <class E>
Result<E> enum_from_json(const json::Value& value) {
  if (!value.is_string()) return fail(errors::invalid_data());
  auto parsed = enum_from_text<E>(value.get_ref<const std::string&>());
  if (!parsed) return fail(errors::invalid_data());
  return *parsed;
}

template <class E>
json::Value enum_to_json(E value) {
  return json::Value(std::string(enum_text(value)));
}

}  // namespace launcher
