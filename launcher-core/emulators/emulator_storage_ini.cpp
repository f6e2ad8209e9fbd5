/*
 * Turns INI text in memory into canonical setting names and decodes the raw values stored under
 * them. parse_settings checks UTF-8, drops leading byte-order marks and hands the text to the
 * generic line grammar. It then names each section through IniFormat::section and each property
 * through IniFormat::key, and refuses any canonical pair that comes twice. Values stay raw in the
 * map; text_value and boolean decode one only when a caller asks for it. In the Qt dialect, names
 * pass through qt_key, whose "%" escapes rely on the hex helpers.
 */
#include "emulators/emulator_storage_ini.hpp"

#include "support/ascii.hpp"
#include "support/ini.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// `count` hexadecimal digits at `at`, or nothing when any is missing.
std::optional<char32_t> hex_code(std::string_view text, std::size_t at, std::size_t count) {
  // Too few characters left for the digits is the same as a non-hex digit: none. For example,
  // "%U00e" with four digits wanted after "%U" finds only three.
  if (at + count > text.size()) return std::nullopt;
  // At most four digits are read, so the code stays at or below 0xFFFF.
  char32_t code = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const auto digit = hex_digit(text[i]);
    if (!digit) return std::nullopt;
    code = code * 16 + *digit;
  }
  return code;
}

}  // namespace

// Tests compare whole errors against these, so the code and the message are fixed per kind.
LauncherError emulator_config() {
  return LauncherError::make("EMULATOR_CONFIG",
                             "A configuração de armazenamento não pôde ser verificada. Revise o arquivo de "
                             "configuração do emulador antes de jogar.");
}

LauncherError save_directory_changed() {
  return LauncherError::make("SAVE_DIRECTORY_CHANGED",
                             "A configuração redireciona dados para fora da pasta preparada. Revise os "
                             "caminhos de saves nas configurações do emulador.");
}

// Decodes in one pass. A backslash becomes "/", which IniFormat::key later splits on as a group
// separator. "%U" always takes the four-digit branch, and any other "%" takes two digits. Example:
// "a\\b%41%U00C9" gives "a/bA" followed by É in UTF-8.
Result<std::string> qt_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      out.push_back('/');
      ++i;
    } else if (c != '%') {
      out.push_back(c);
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == 'U') {
      const auto code = hex_code(text, i + 2, 4);
      // A surrogate code cannot stand alone as a UTF-8 character, so it is refused like a bad
      // escape.
      if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return fail(emulator_config());
      unicode::append_utf8(out, *code);
      i += 6;
    } else {
      const auto code = hex_code(text, i + 1, 2);
      if (!code) return fail(emulator_config());
      unicode::append_utf8(out, *code);
      i += 3;
    }
  }
  return out;
}

Result<std::string> IniFormat::section(std::string_view header) const {
  // In the plain dialect only "%20" is decoded; any other "%" stays literal before lower-casing.
  if (!qt_) return unicode::to_lower(ascii::replace_all(header, "%20", " "));
  std::string name;
  // Only the literal spelling "%general", in any case, keeps its text after the percent as a real
  // section. "%47eneral" misses this branch and reaches "General" through qt_key instead. A header
  // "general" in any case leaves the name empty, which is the unnamed section.
  if (header.size() == 8 && ascii::iequal(header, "%general")) {
    name = std::string(header.substr(1));
  } else if (!ascii::iequal(header, "general")) {
    name = TRY(qt_key(header));
  }
  return normalize(name);
}

Result<SettingName> IniFormat::key(std::string_view canonical_section, std::string_view key) const {
  // In the plain dialect the section is already canonical and the key is only lower-cased, so its
  // backslashes and "%" stay as written.
  if (!qt_) return SettingName{std::string(canonical_section), unicode::to_lower(key)};
  const std::string decoded = TRY(qt_key(key));
  // In the Qt dialect the section and the key are joined with "/" and split again at the first
  // "/". Example: section "A/B" with key "c" gives "A/B/c", then ("A", "B\\c"). Under General,
  // "UI\\x" becomes "UI/x" and then ("UI", "x").
  const std::string full =
      canonical_section.empty() ? decoded : std::string(canonical_section) + "/" + decoded;
  const std::size_t slash = full.find('/');
  // With no slash at all, the setting is in the unnamed section.
  if (slash == std::string::npos) return SettingName{"", normalize(full)};
  return SettingName{normalize(full.substr(0, slash)),
                     normalize(ascii::replace_all(full.substr(slash + 1), "/", "\\"))};
}

std::string IniFormat::normalize(std::string_view text) const {
  // Case folds in the plain dialect and for Qt files of Windows builds.
  return folds_case() ? unicode::to_lower(text) : std::string(text);
}

Result<SettingMap> parse_settings(std::string_view text, IniFormat format) {
  // The UTF-8 check covers the whole text, byte-order marks included.
  if (!unicode::is_valid_utf8(text)) return fail(emulator_config());
  // Only marks at the very start are dropped; a mark inside a line stays part of the name.
  text = unicode::without_byte_order_marks(text);
  const auto sections = ini::parse(text);
  if (!sections) return fail(emulator_config());

  SettingMap settings;
  for (const ini::Section& section : *sections) {
    // Properties before any header have no section name and go to the unnamed section "".
    const std::string canonical = section.name ? TRY(format.section(*section.name)) : std::string();
    for (const ini::Property& property : section.properties) {
      SettingName name = TRY(format.key(canonical, property.key));
      // emplace fails when the pair is already present: a repeated line, a repeated header with a
      // key seen before, or two spellings that meet in canonical form. Any of these refuses the
      // whole file rather than keeping one value.
      if (!settings.emplace(std::move(name), std::string(property.value)).second)
        return fail(emulator_config());
    }
  }
  return settings;
}

std::optional<std::string> value(const SettingMap& settings, std::string_view section, std::string_view key) {
  // The lookup is exact: nothing is normalized here, so callers must pass canonical names.
  const auto found = settings.find(SettingName{std::string(section), std::string(key)});
  if (found == settings.end()) return std::nullopt;
  return found->second;
}

Result<std::string> text_value(std::string_view raw, bool qt) {
  std::string_view text = ini::trim(raw);
  // Quotes are detected after trimming, so spaces outside the quotes are dropped. A value that
  // only ends in a quote, such as abc", is kept as written.
  const bool quoted = !text.empty() && text.front() == '"';
  if (quoted) {
    // A single quote character alone, or an opening quote with no closing one, is refused.
    if (text.size() < 2 || text.back() != '"') return fail(emulator_config());
    text = text.substr(1, text.size() - 2);
  }
  // The plain dialect stops here, so backslashes are kept as written: "C:\\x" stays as is.
  if (!qt) return std::string(text);

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (i + 1 == text.size()) return fail(emulator_config());
    const char escaped = text[++i];
    if (escaped != '"' && escaped != '\'' && escaped != '\\') return fail(emulator_config());
    out.push_back(escaped);
  }
  // Typed values (@ByteArray, @Variant, ...) and lists have no plain text form.
  if (!out.empty() && out.front() == '@') return fail(emulator_config());
  // A comma is refused only outside quotes, so "\"a,b\"" in the Qt dialect reads as a,b.
  if (!quoted && out.find(',') != std::string::npos) return fail(emulator_config());
  return out;
}

// Any number of double quotes is stripped from each end, so "\"\"1\"" reads as 1 and is true.
// Spaces inside the quotes are not trimmed again.
Result<bool> boolean(const std::optional<std::string>& raw) {
  if (!raw) return false;
  std::string_view text = ini::trim(*raw);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const std::string lowered = ascii::to_lower(text);
  if (lowered.empty() || lowered == "0" || lowered == "false") return false;
  if (lowered == "1" || lowered == "true") return true;
  return fail(emulator_config());
}

}  // namespace launcher
