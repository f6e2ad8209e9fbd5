/*
 * Turns a path into text for an emulator configuration value, refusing text that is not UTF-8 and
 * any quote or line break.
 */
#include "emulators/config_path.hpp"

#include <algorithm>

#include "support/unicode.hpp"

namespace launcher {

LauncherError config_path_not_text() {
  return {"CONFIG_PATH", "Este caminho não pode ser representado na configuração do emulador."};
}
LauncherError config_path_unsafe() {
  return {"CONFIG_PATH", "A pasta de dados não pode conter aspas ou quebras de linha."};
}

Result<std::string> config_path(const std::filesystem::path& path) {
  std::string text = path.native();
  // This check comes first, so bytes that are not UTF-8 report not-text even when a quote follows
  // them.
  if (!unicode::is_valid_utf8(text)) return fail(config_path_not_text());
  if (text.find_first_of("\"\r\n") != std::string::npos) return fail(config_path_unsafe());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace launcher
