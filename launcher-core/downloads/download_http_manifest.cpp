// Fetching one game's install manifest from the catalog server.
#include "downloads/download_http_manifest.hpp"

#include <string>

#include "catalog/api.hpp"
#include "downloads/download_http.hpp"
#include "support/ascii.hpp"
#include "support/uuid.hpp"

namespace launcher {

namespace {

// The hyphenated layout in any letter case; braces, URNs and bare digits are
// not ids the server knows, and the id becomes part of a request path.
bool is_hyphenated_uuid(std::string_view id) {
  // Accepts any hex letter case and any version; the text comparison then rejects layouts that
  // parse but differ from the hyphenated form, such as braces, a URN prefix or 32 bare digits.
  auto parsed = uuid::parse(id, {uuid::HexCase::any, /*require_v4=*/false});
  if (!parsed) return false;
  return parsed->text() == ascii::to_lower(id);
}

// The access check runs first, so 401 and 403 become access errors. Only 200 passes, 404 means no
// manifest, and anything else, a redirect included, is an invalid answer.
Result<void> check_manifest_status(int status) {
  TRY(check_access_status(static_cast<std::uint16_t>(status)));
  if (status == 200) return {};
  if (status == 404) return fail(manifest_unavailable());
  return fail(invalid_manifest_response());
}

// A JSON type with parameters such as a charset passes; an undecodable header is a protocol error,
// not a wrong type.
Result<void> check_manifest_content_type(const http::Headers& headers) {
  switch (json_content_type(headers)) {
    case JsonContentType::json:
      return {};
    case JsonContentType::unreadable:
      return fail(protocol_error());
    case JsonContentType::missing:
    case JsonContentType::other:
      break;
  }
  return fail(invalid_manifest_response());
}

// A transport failure while reading maps the same way as a failed send; a body past 1 MiB is
// refused as inconsistent instead of being cut short.
Result<std::string> read_manifest_body(http::Response& response) {
  auto body = http::read_capped(response, kManifestAnswerLimit);
  if (!body) return fail(manifest_network_error(body.error()));
  if (body->over_limit) return fail(protocol_error());
  return std::move(body->bytes);
}

}  // namespace

LauncherError manifest_network_error(const http::Error& error) {
  constexpr std::string_view kMessage =
      "Não foi possível consultar a instalação. Verifique a conexão e tente novamente.";
  if (error.kind == http::ErrorKind::timeout) return LauncherError::make("MANIFEST_TIMEOUT", kMessage);
  return LauncherError::make("MANIFEST_CONNECTION", kMessage);
}

LauncherError manifest_unavailable() {
  return LauncherError::make("MANIFEST_UNAVAILABLE",
                             "Este jogo ainda não possui um manifesto de instalação disponível.");
}

LauncherError invalid_manifest_response() {
  return LauncherError::make(
      "INVALID_MANIFEST_RESPONSE",
      "Não foi possível obter o manifesto atualizado. O download anterior foi preservado.");
}

LauncherError manifest_for_another_game() {
  return LauncherError::make(
      "MANIFEST_GAME_MISMATCH",
      "O manifesto recebido pertence a outro jogo. O download anterior foi preservado.");
}

Result<InstallManifest> fetch_install_manifest(const CatalogApi& api, std::string_view game_id) {
  // The id is checked before any request is built, so text such as a trailing /../x never reaches
  // the request path.
  if (!is_hyphenated_uuid(game_id)) return fail(protocol_error());
  auto request = TRY(api.get("/api/games/" + std::string(game_id) + "/manifest"));
  auto response = api.send(request);
  if (!response) return fail(manifest_network_error(response.error()));

  TRY(check_manifest_status(response->status()));
  TRY(check_manifest_content_type(response->headers()));
  const std::string body = TRY(read_manifest_body(*response));

  auto manifest = TRY(InstallManifest::parse(body));
  TRY(manifest.validate());
  // The comparison is exact: an upper-case id answered with a lower-case manifest id is a
  // mismatch.
  if (manifest.game_id != game_id) return fail(manifest_for_another_game());
  return manifest;
}

}  // namespace launcher
