/*
 * Turns an invocation's JSON arguments into an Arguments object. It walks the command row's keys
 * in order, reads each present value by its ArgType into one alternative of Arguments::Value, and
 * stops at the first key that is missing or unreadable. Rejection texts are built only from the
 * row's name, the key and argument_expectation, so no value is ever echoed. The typed accessors
 * then look names up in the stored list and throw std::logic_error when a body asks for a key or a
 * type the row did not produce.
 */
#include "host/command_arguments.hpp"

#include <stdexcept>

#include "support/enum_text.hpp"

namespace launcher {
namespace {

using Rejected = tl::unexpected<ArgumentRejection>;

std::string command_prefix(const CommandRow& row) {
  return "command " + std::string(row.name) + ": ";
}

Rejected not_an_object(const CommandRow& row) {
  return tl::make_unexpected(ArgumentRejection{command_prefix(row) + "the arguments must be a JSON object"});
}

Rejected missing(const CommandRow& row, const ArgKey& arg) {
  return tl::make_unexpected(
      ArgumentRejection{command_prefix(row) + "missing required key " + std::string(arg.key)});
}

}  // namespace

// Each ArgType listed here returns its own text; the final return serves a value that no case
// names.
std::string_view argument_expectation(ArgType type) {
  switch (type) {
    case ArgType::text:
      return "a string";
    case ArgType::optional_text:
      return "a string or null";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::byte:
      return "an integer from 0 to 255";
    case ArgType::index:
      // 18446744073709551615 is 2^64 - 1, the largest std::uint64_t.
      return "an integer from 0 to 18446744073709551615";
    case ArgType::texts:
      return "an array of strings";
    case ArgType::statuses:
      return "an array of download statuses";
    case ArgType::catalog_query:
      return "a catalog query";
    case ArgType::package_sources:
      return "an array of package sources or null";
  }
  return "another value";
}

namespace {

Rejected invalid(const CommandRow& row, const ArgKey& arg) {
  return tl::make_unexpected(ArgumentRejection{command_prefix(row) + "invalid value for key " +
                                               std::string(arg.key) + ": expected " +
                                               std::string(argument_expectation(arg.type))});
}

// The first unreadable element fails the whole array, since TRY passes that element's error up.
template <class T, class Item>
Result<std::vector<T>> read_array(const json::Value& value, Item&& item) {
  if (!value.is_array()) return fail(errors::invalid_data());
  std::vector<T> out;
  out.reserve(value.size());
  for (const json::Value& element : value) out.push_back(TRY(item(element)));
  return out;
}

// INVALID_DATA for anything the type does not admit; the caller turns that
// into the rejection text.
Result<Arguments::Value> read_value(ArgType type, const json::Value& value) {
  // A null optional_text or package_sources becomes std::monostate, the same value an absent key
  // gets, so a body cannot tell the two apart.
  switch (type) {
    case ArgType::text:
      return Arguments::Value(TRY(json::as_string(value)));
    case ArgType::optional_text:
      if (value.is_null()) return Arguments::Value();
      return Arguments::Value(TRY(json::as_string(value)));
    case ArgType::boolean:
      return Arguments::Value(TRY(json::as_bool(value)));
    case ArgType::byte:
      return Arguments::Value(TRY(json::as_integer<std::uint8_t>(value)));
    case ArgType::index:
      return Arguments::Value(TRY(json::as_integer<std::uint64_t>(value)));
    case ArgType::texts:
      return Arguments::Value(TRY(read_array<std::string>(value, json::as_string)));
    case ArgType::statuses:
      return Arguments::Value(TRY(read_array<DownloadStatus>(value, enum_from_json<DownloadStatus>)));
    case ArgType::catalog_query:
      // The record's own reader; its rules (page and pageSize required, the
      // enumerations' texts) are checked here, its range rules by the store.
      if (!value.is_object()) return fail(errors::invalid_data());
      return Arguments::Value(TRY(CatalogQuery::from_json(value)));
    case ArgType::package_sources:
      if (value.is_null()) return Arguments::Value();
      return Arguments::Value(
          TRY(read_array<EmulatorPackageSource>(value, EmulatorPackageSource::from_json)));
  }
  // Reached by a type no case names.
  return fail(errors::invalid_data());
}

// Only these two types may be absent. A null for any other type is not treated as absence: it
// still goes to that type's reader.
bool may_be_absent(ArgType type) {
  return type == ArgType::optional_text || type == ArgType::package_sources;
}

// Scans the members in order, and the first one with the name is taken.
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.items())
    if (name == key) return &value;
  return nullptr;
}

[[noreturn]] void misused(std::string_view key) {
  throw std::logic_error("argument " + std::string(key) +
                         " read as a type or for a command it does not have");
}

}  // namespace

tl::expected<Arguments, ArgumentRejection> read_arguments(const CommandRow& row, const json::Value& args) {
  // Null args act as an empty object, so every key counts as absent and any required key draws
  // "missing required key".
  if (!args.is_object() && !args.is_null()) return not_an_object(row);
  Arguments out;
  out.values_.reserve(row.keys.size());
  for (const ArgKey& arg : row.keys) {
    const json::Value* value = args.is_object() ? member(args, arg.key) : nullptr;
    if (value == nullptr) {
      if (!may_be_absent(arg.type)) return missing(row, arg);
      // Storing monostate keeps every row key in values_, so find never throws for a key the row
      // has.
      out.values_.emplace_back(arg.key, Arguments::Value());
      continue;
    }
    auto read = read_value(arg.type, *value);
    // The reader's own error is dropped; the text comes from the row and the key alone.
    if (!read) return invalid(row, arg);
    // Names are stored as views of the row's key text, so that text must outlive this Arguments.
    out.values_.emplace_back(arg.key, std::move(*read));
  }
  return out;
}

const Arguments::Value& Arguments::find(std::string_view key) const {
  for (const auto& [name, value] : values_)
    if (name == key) return value;
  misused(key);
}

template <class T>
const T& Arguments::get(std::string_view key) const {
  // A key stored as std::monostate that is asked for through a non-optional accessor also throws
  // here.
  const T* value = std::get_if<T>(&find(key));
  if (value == nullptr) misused(key);
  return *value;
}

const std::string& Arguments::text(std::string_view key) const {
  return get<std::string>(key);
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const {
  const Value& value = find(key);
  // Looks the key up twice: once to catch the absent case, then through get, which checks the
  // type.
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return get<std::string>(key);
}

bool Arguments::boolean(std::string_view key) const {
  return get<bool>(key);
}

std::uint8_t Arguments::byte(std::string_view key) const {
  return get<std::uint8_t>(key);
}

std::uint64_t Arguments::index(std::string_view key) const {
  return get<std::uint64_t>(key);
}

const std::vector<std::string>& Arguments::texts(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}

const std::vector<DownloadStatus>& Arguments::statuses(std::string_view key) const {
  return get<std::vector<DownloadStatus>>(key);
}

const CatalogQuery& Arguments::catalog_query(std::string_view key) const {
  return get<CatalogQuery>(key);
}

std::optional<std::vector<EmulatorPackageSource>> Arguments::package_sources(std::string_view key) const {
  const Value& value = find(key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  // Returns a copy of the stored vector.
  return get<std::vector<EmulatorPackageSource>>(key);
}

}  // namespace launcher
