// Reading a command's JSON argument object into typed values, key by key as
// its row of the command table says. A missing key or a value of the wrong
// type or range rejects the whole invocation with one text that names the
// command and the key, never the value (a token or a path must not reach an
// answer or a log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "emulators/package_source.hpp"
#include "host/command_table.hpp"
#include "records/install_model.hpp"
#include "records/model.hpp"
#include "support/json.hpp"

namespace launcher {

// The text a refused invocation is answered with instead of a LauncherError.
struct ArgumentRejection {
  std::string text;

  friend bool operator==(const ArgumentRejection&, const ArgumentRejection&) = default;
};

// The typed arguments of one invocation. The accessors are for the body of
// the row the arguments were read for: asking for a key the row does not
// have, or as another type, is a programming error and throws
// std::logic_error.
class Arguments {
 public:
  // std::monostate stands for an optional key that was absent or null.
  using Value =
      std::variant<std::monostate, std::string, bool, std::uint8_t, std::uint64_t, std::vector<std::string>,
                   std::vector<DownloadStatus>, CatalogQuery, std::vector<EmulatorPackageSource>>;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint8_t byte(std::string_view key) const;
  std::uint64_t index(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const std::vector<DownloadStatus>& statuses(std::string_view key) const;
  const CatalogQuery& catalog_query(std::string_view key) const;
  std::optional<std::vector<EmulatorPackageSource>> package_sources(std::string_view key) const;

  // In the row's key order.
  const std::vector<std::pair<std::string_view, Value>>& values() const noexcept { return values_; }

 private:
  friend tl::expected<Arguments, ArgumentRejection> read_arguments(const CommandRow& row,
                                                                   const json::Value& args);
  const Value& find(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const;

  std::vector<std::pair<std::string_view, Value>> values_;
};

// What a key of `type` must hold, as the rejection text says it.
std::string_view argument_expectation(ArgType type);

// Reads `args` for `row`, keys in the row's order; the first failing key
// decides the text. `args` is the invocation's argument object; null stands
// for an invocation that carried none, which suits a command without keys.
// Keys the row does not name are left unread.
tl::expected<Arguments, ArgumentRejection> read_arguments(const CommandRow& row, const json::Value& args);

}  // namespace launcher
