// The first byte picks one of the 37 commands, the rest is the argument
// JSON. Whatever it holds, reading gives the row's keys with their types, or
// one rejection text built only from the command's name, one of its keys and
// a fixed phrase: never anything of the value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "host/command_arguments.hpp"
#include "host/command_table.hpp"
#include "support/json.hpp"

namespace {

using launcher::ArgKey;
using launcher::ArgType;
using launcher::Arguments;
using launcher::CommandRow;

// Checks that a read value holds the variant alternative its declared type calls for;
// optional_text and package_sources also accept monostate, so an absent value passes for them.
bool holds_its_type(ArgType type, const Arguments::Value& value) {
  switch (type) {
    case ArgType::text:
      return std::holds_alternative<std::string>(value);
    case ArgType::optional_text:
      return std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::string>(value);
    case ArgType::boolean:
      return std::holds_alternative<bool>(value);
    case ArgType::byte:
      return std::holds_alternative<std::uint8_t>(value);
    case ArgType::index:
      return std::holds_alternative<std::uint64_t>(value);
    case ArgType::texts:
      return std::holds_alternative<std::vector<std::string>>(value);
    case ArgType::statuses:
      return std::holds_alternative<std::vector<launcher::DownloadStatus>>(value);
    case ArgType::catalog_query:
      return std::holds_alternative<launcher::CatalogQuery>(value);
    case ArgType::package_sources:
      return std::holds_alternative<std::monostate>(value) ||
             std::holds_alternative<std::vector<launcher::EmulatorPackageSource>>(value);
  }
  // Reached only for a type value outside the listed enumerators, which counts as a mismatch.
  return false;
}

// Rebuilds every rejection text the row allows: the one for a non-object, plus a missing-key text
// and an invalid-value text for each key. For example, a row named "x" with key "y" allows
// "command x: missing required key y".
bool is_known_rejection(const CommandRow& row, const std::string& text) {
  const std::string prefix = "command " + std::string(row.name) + ": ";
  if (text == prefix + "the arguments must be a JSON object") return true;
  for (const ArgKey& arg : row.keys) {
    if (text == prefix + "missing required key " + std::string(arg.key)) return true;
    if (text == prefix + "invalid value for key " + std::string(arg.key) + ": expected " +
                    std::string(launcher::argument_expectation(arg.type)))
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder keeps any first byte inside the table. With N rows, byte N + 3 picks row 3.
  const CommandRow& row = launcher::kCommandTable[data[0] % launcher::kCommandCount];
  const auto args =
      launcher::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  // Text that is not strict JSON never reaches the argument reader, so it proves nothing here.
  if (!args) return 0;
  const auto read = launcher::read_arguments(row, *args);
  if (!read) {
    // Any other text might carry part of the value, which a rejection must never echo.
    if (!is_known_rejection(row, read.error().text)) std::abort();
    return 0;
  }
  const auto& values = read->values();
  // A successful read gives exactly one value per key, in the row's order, each with that key's
  // name and type.
  if (values.size() != row.keys.size()) std::abort();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].first != row.keys[i].key || !holds_its_type(row.keys[i].type, values[i].second))
      std::abort();
  }
  return 0;
}
