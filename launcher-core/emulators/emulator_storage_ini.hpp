// The two INI dialects of the standalone emulators' configuration files, on
// top of the generic line grammar (support/ini.hpp), and the decoders of the
// raw values they hold. Everything here works on text already in memory; the
// file side is emulator_storage_files.hpp.
//
// A setting is named by its canonical pair (section, key): the form in which
// names read from a file and the program's own names are compared, so that
// the different ways a file may spell one setting all meet.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/host_target.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError emulator_config();         // EMULATOR_CONFIG
LauncherError save_directory_changed();  // SAVE_DIRECTORY_CHANGED

struct SettingName {
  std::string section;
  std::string key;

  friend auto operator<=>(const SettingName&, const SettingName&) = default;
};

// Canonical pair to the raw value, trimmed, quotes and backslashes untouched.
// Sorted by section, then key, byte for byte.
using SettingMap = std::map<SettingName, std::string>;

class IniFormat {
 public:
  // Qt's settings files: the header "General" stands for no section,
  // "%General" for a real section of that name; names carry "%" escapes and a
  // backslash in a key separates groups. Names are case-sensitive, except
  // that files of Windows builds are compared lower-cased.
  static IniFormat qt(HostTarget host) { return IniFormat(true, host); }
  // Names compare case-insensitively, "%20" in a header is a space, keys are
  // taken literally.
  static IniFormat plain() { return IniFormat(false, HostTarget::unsupported); }

  bool is_qt() const { return qt_; }

  // The canonical section of a header name; the unnamed section is "".
  Result<std::string> section(std::string_view header) const;
  // The canonical pair of a key name found under `canonical_section`. In the
  // Qt dialect a key may move the setting to another section: "UI\x" under
  // General is ("UI", "x").
  Result<SettingName> key(std::string_view canonical_section, std::string_view key) const;
  // Lower-cased where the dialect ignores case; unchanged otherwise.
  std::string normalize(std::string_view text) const;

 private:
  IniFormat(bool qt, HostTarget host) : qt_(qt), host_(host) {}
  bool folds_case() const { return !qt_ || host_ == HostTarget::windows_x64; }

  bool qt_;
  HostTarget host_;
};

// Qt's escapes in a name: "\" is "/", "%hh" the character U+00hh, "%Uhhhh"
// the character U+hhhh. A "%" without its digits, or a surrogate code, is
// EMULATOR_CONFIG.
Result<std::string> qt_key(std::string_view text);

// A whole file's text as a setting map: leading byte-order marks dropped,
// then every property under its canonical pair. Not UTF-8, a syntax error, or
// one setting given twice (a repeated line, a repeated header, or two
// spellings of one name): EMULATOR_CONFIG.
Result<SettingMap> parse_settings(std::string_view text, IniFormat format);

// Exact lookup; the names must already be canonical.
std::optional<std::string> value(const SettingMap& settings, std::string_view section, std::string_view key);

// A raw value as text: trimmed, one pair of enclosing double quotes removed
// (an opening quote must be closed). With `qt`, the escapes \" \' and \\ are
// decoded and any other is refused, as are Qt's typed values ("@...") and an
// unquoted list (a ","). Refusals are EMULATOR_CONFIG.
Result<std::string> text_value(std::string_view raw, bool qt);

// Absent, empty, "0" and "false" are false; "1" and "true" true, in any case
// and within double quotes; anything else EMULATOR_CONFIG.
Result<bool> boolean(const std::optional<std::string>& raw);

}  // namespace launcher
