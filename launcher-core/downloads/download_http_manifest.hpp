// Install manifests from the catalog server.
#pragma once

#include <cstddef>
#include <string_view>

#include "records/install_model.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace launcher {

class CatalogApi;

// The largest manifest answer read: 1 MiB.
inline constexpr std::size_t kManifestAnswerLimit = 1024 * 1024;

// Asks the catalog server for the install manifest of `game_id` (a hyphenated
// UUID in any letter case, sent as given) and returns it parsed, validated and
// checked to belong to that game. Writes nothing. Errors: an id of another
// form, an unreadable Content-Type or a body over the limit are
// INVALID_DOWNLOAD_RESPONSE; ACCESS_REQUIRED before anything is sent to a
// remote server without a token; MANIFEST_TIMEOUT / MANIFEST_CONNECTION;
// ACCESS_REQUIRED / ACCESS_DENIED for 401 / 403; MANIFEST_UNAVAILABLE for 404;
// INVALID_MANIFEST_RESPONSE for any other status or a non-JSON answer;
// INVALID_DATA, the manifest rules' own errors, then MANIFEST_GAME_MISMATCH.
Result<InstallManifest> fetch_install_manifest(const CatalogApi& api, std::string_view game_id);

// MANIFEST_TIMEOUT for a time-out, MANIFEST_CONNECTION for any other failure.
LauncherError manifest_network_error(const http::Error& error);
LauncherError manifest_unavailable();       // MANIFEST_UNAVAILABLE
LauncherError invalid_manifest_response();  // INVALID_MANIFEST_RESPONSE
// MANIFEST_GAME_MISMATCH as the server's answer raises it: the manifest names
// another game. (The download queue raises the same code with its own
// sentence, for a manifest of another console.)
LauncherError manifest_for_another_game();

}  // namespace launcher
