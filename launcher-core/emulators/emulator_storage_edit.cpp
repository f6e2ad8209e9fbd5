#include "emulators/emulator_storage_edit.hpp"

#include <optional>

#include "support/ascii.hpp"
#include "support/ini.hpp"

namespace launcher {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view without_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::string_view line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return {};
}

std::optional<std::size_t> matching(std::span<const SettingName> names, const SettingName& name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// The header of `section` as the reader reads it back.
std::string header(std::string_view section) {
  return "[" + ascii::replace_all(section, " ", "%20") + "]\n";
}

void append_missing(std::string& out, std::span<const LaunchSetting> settings,
                    const std::vector<bool>& found) {
  const LaunchSetting* previous = nullptr;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (found[i]) continue;
    if (previous == nullptr) {
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
    }
    if (previous == nullptr || previous->section != settings[i].section) out += header(settings[i].section);
    out.append(settings[i].key).append("=").append(settings[i].value).append("\n");
    previous = &settings[i];
  }
}

}  // namespace

Result<std::vector<SettingName>> canonical_names(IniFormat format, std::span<const LaunchSetting> settings) {
  std::vector<SettingName> names;
  names.reserve(settings.size());
  for (const LaunchSetting& setting : settings)
    names.push_back(TRY(format.key(format.normalize(setting.section), setting.key)));
  return names;
}

bool settings_hold(const SettingMap& current, std::span<const SettingName> names,
                   std::span<const LaunchSetting> settings) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto found = current.find(names[i]);
    if (found == current.end() || found->second != settings[i].value) return false;
  }
  return true;
}

Result<std::string> rewrite_settings(std::string_view text, IniFormat format,
                                     std::span<const LaunchSetting> settings) {
  const std::vector<SettingName> names = TRY(canonical_names(format, settings));
  std::vector<bool> found(settings.size(), false);
  std::string out;
  out.reserve(text.size() + 1024);
  std::string section;

  // The reader drops the byte-order marks that open the file before it reads
  // the first line; so does the editor, and writes them back unchanged.
  const std::size_t marks = text.size() - without_marks(text).size();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::string_view prefix = start == 0 ? line.substr(0, marks) : std::string_view();
    const std::string_view body = line.substr(prefix.size());
    start = end;

    const std::string_view trimmed = ini::trim(without_marks(ini::trim(body)));
    const std::size_t close = trimmed.find(']', 1);
    if (trimmed.starts_with('[') && close != std::string_view::npos) {
      section = TRY(format.section(ini::trim(trimmed.substr(1, close - 1))));
      out += line;
      continue;
    }
    const std::size_t equals = body.find('=');
    if (trimmed.starts_with('#') || trimmed.starts_with(';') || equals == std::string_view::npos) {
      out += line;
      continue;
    }
    const std::string_view raw_key = body.substr(0, equals);
    const auto index = matching(names, TRY(format.key(section, ini::trim(raw_key))));
    if (!index) {
      out += line;
      continue;
    }
    out.append(prefix).append(raw_key).append("=").append(settings[*index].value).append(line_ending(line));
    found[*index] = true;
  }
  append_missing(out, settings, found);
  return out;
}

}  // namespace launcher
