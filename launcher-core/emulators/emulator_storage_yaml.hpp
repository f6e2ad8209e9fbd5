// RPCS3's virtual file system settings (vfs.yml): a YAML mapping from text
// keys to values, of which the launcher reads only whether a value is a
// string and which. Plain scalars are typed by the YAML 1.2 core schema, as
// RPCS3's own reader does: a plain 1, true, ~ or an empty value is no string,
// while a quoted one, or one tagged !!str, is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

// Each top-level key with its value: the text of a string, none for any other
// kind (null, number, boolean, sequence, mapping). A tag on a value is looked
// through. An empty stream is the empty mapping. Anything but one document
// holding a mapping with distinct text keys is EMULATOR_CONFIG.
using YamlStrings = std::map<std::string, std::optional<std::string>>;
Result<YamlStrings> parse_yaml_strings(std::string_view text);

}  // namespace launcher
