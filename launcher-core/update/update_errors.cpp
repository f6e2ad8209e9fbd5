/*
 * Builds each update error as a code with a Portuguese message for the user. Every call makes a
 * fresh LauncherError, so a caller may keep or change the value it gets. Only shutdown_failed
 * takes input, appending the drain's message after its fixed text.
 */
#include "update/update_errors.hpp"

#include <string>

namespace launcher::update_errors {

// The update manager returns this when another check, download or install already holds its lock.
LauncherError busy() {
  return LauncherError::make("UPDATE_BUSY", "Uma atualização já está em andamento.");
}

LauncherError configuration() {
  return LauncherError::make(
      "UPDATE_CONFIGURATION",
      "O canal de atualização está configurado incorretamente. Solicite uma versão corrigida do Launcher.");
}

// Used when the channel policy produced neither an updater nor an error of its own.
LauncherError not_configured() {
  return LauncherError::make("UPDATE_NOT_CONFIGURED",
                             "O canal de atualização ainda não foi configurado nesta versão.");
}

LauncherError check_failed() {
  return LauncherError::make("UPDATE_CHECK_FAILED",
                             "Não foi possível verificar atualizações. Confira a conexão e tente novamente.");
}

LauncherError response_too_large() {
  return LauncherError::make(
      "UPDATE_RESPONSE_TOO_LARGE",
      "A resposta do canal excede o limite permitido. Solicite a correção da atualização.");
}

LauncherError url_invalid() {
  return LauncherError::make(
      "UPDATE_URL_INVALID",
      "O pacote de atualização usa um endereço inválido. Solicite a correção do canal de atualização.");
}

// Given when a cancel wins the race against a running check or download.
LauncherError canceled() {
  return LauncherError::make("UPDATE_CANCELED", "Atualização cancelada. Você pode tentar novamente.");
}

// download() returns this when no check has left an offered update to fetch.
LauncherError not_available() {
  return LauncherError::make("UPDATE_NOT_AVAILABLE", "Verifique se há uma atualização antes de baixar.");
}

LauncherError download_failed() {
  return LauncherError::make("UPDATE_DOWNLOAD_FAILED",
                             "Não foi possível baixar a atualização. Confira a conexão e tente novamente.");
}

LauncherError verification_failed() {
  return LauncherError::make(
      "UPDATE_VERIFICATION_FAILED",
      "A assinatura ou a versão do pacote não confere. Nada foi instalado. Verifique o canal "
      "de atualização antes de tentar novamente.");
}

// begin_install returns this unless the phase is ready and both the offered update and its package
// are held.
LauncherError not_ready() {
  return LauncherError::make("UPDATE_NOT_READY", "Baixe e verifique a atualização antes de instalar.");
}

LauncherError install_failed() {
  return LauncherError::make(
      "UPDATE_INSTALL_FAILED",
      "Não foi possível concluir a instalação. Feche e reabra o Launcher antes de tentar novamente.");
}

// A single space separates the fixed text from the drain's message, so an empty message leaves a
// trailing space.
LauncherError shutdown_failed(std::string_view drain_message) {
  return LauncherError::make(
      "UPDATE_SHUTDOWN_FAILED",
      "A atualização não foi instalada porque as operações não puderam ser encerradas. Feche e "
      "reabra o Launcher. " +
          std::string(drain_message));
}

}  // namespace launcher::update_errors
