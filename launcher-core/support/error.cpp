/*
 * Out-of-line parts of the error types: LauncherError's display text, the three fixed launcher
 * errors, IoError's description, and the file-system conversions, which ignore their argument.
 */
#include "support/error.hpp"

#include <ostream>

namespace launcher {

std::string LauncherError::display() const {
  std::string text;
  // Reserves the exact final length: the code, the two bytes of ": " and the message.
  text.reserve(code.size() + 2 + message.size());
  text.append(code).append(": ").append(message);
  return text;
}

std::ostream& operator<<(std::ostream& out, const LauncherError& error) {
  return out << error.display();
}

namespace errors {

LauncherError filesystem() {
  return LauncherError::make("FILESYSTEM_ERROR",
                             "Não foi possível acessar os arquivos locais. Verifique espaço e permissões.");
}

LauncherError database() {
  return LauncherError::make(
      "DATABASE_ERROR",
      "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente.");
}

LauncherError invalid_data() {
  return LauncherError::make("INVALID_DATA", "Os dados do catálogo não têm o formato esperado.");
}

}  // namespace errors

std::string IoError::describe() const {
  // The os kind turns its errno into the generic category's message, while the other kinds return
  // their stored text. The return after the switch covers a kind value outside the enumerators.
  switch (kind_) {
    case Kind::os:
      return std::generic_category().message(errno_);
    case Kind::unexpected_end:
    case Kind::other:
      return text_;
  }
  return text_;
}

LauncherError from_io(const IoError&) {
  return errors::filesystem();
}
LauncherError from_io(std::error_code) {
  return errors::filesystem();
}

}  // namespace launcher
