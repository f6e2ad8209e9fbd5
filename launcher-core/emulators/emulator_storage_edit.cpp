#include "emulators/emulator_storage_edit.hpp"

#include <optional>

#include "support/ascii.hpp"
#include "support/ini.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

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

SettingMap with_settings(SettingMap current, std::span<const SettingName> names,
                         std::span<const LaunchSetting> settings) {
  for (std::size_t i = 0; i < names.size(); ++i) current.insert_or_assign(names[i], settings[i].value);
  return current;
}

Result<std::string> rewrite_settings(std::string_view text, IniFormat format,
                                     std::span<const LaunchSetting> settings) {
  if (!unicode::is_valid_utf8(text)) return fail(emulator_config());
  const std::vector<SettingName> names = TRY(canonical_names(format, settings));
  std::vector<bool> found(settings.size(), false);
  std::string out;
  out.reserve(text.size() + 1024);
  std::string section;

  // The reader drops the byte-order marks that open the file, and only those,
  // before it reads the first line; the editor keeps them as they were. A
  // mark anywhere else is part of its line for both: after a line feed,
  // U+FEFF then "[UI]=" is a key, not a header.
  const std::size_t marks = text.size() - unicode::without_byte_order_marks(text).size();
  out.append(text.substr(0, marks));
  std::size_t start = marks;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;

    // Every line is classified by the reader's own rule, so a line the
    // editor takes for a setting is the setting the reader sees there.
    const ini::Line read =
        ini::read_line(feed == std::string_view::npos ? line : line.substr(0, line.size() - 1));
    if (read.kind == ini::Line::Kind::invalid) return fail(emulator_config());
    if (read.kind == ini::Line::Kind::header) section = TRY(format.section(read.name));
    if (read.kind != ini::Line::Kind::property) {
      out += line;
      continue;
    }
    const auto index = matching(names, TRY(format.key(section, read.key)));
    if (!index) {
      out += line;
      continue;
    }
    const std::string_view raw_key = line.substr(0, line.find('='));
    out.append(raw_key).append("=").append(settings[*index].value).append(line_ending(line));
    found[*index] = true;
  }
  append_missing(out, settings, found);
  return out;
}

}  // namespace launcher
