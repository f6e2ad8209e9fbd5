// Catalog synchronisation: replaces the local catalog with the catalog
// server's current snapshot for this build's platform. The stored revision
// travels as an entity tag, so an unchanged catalog costs one round trip and no
// body; nothing in the library changes unless the whole answer arrived, was
// read as a snapshot, validated and applied in the store's one transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog/api.hpp"
#include "records/host_target.hpp"
#include "records/model.hpp"
#include "store/store.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace launcher {

// The largest snapshot answer read: 32 MiB.
inline constexpr std::size_t kCatalogAnswerLimit = 32 * 1024 * 1024;

// Asks /api/catalog for `target`'s platform (no parameter for an unsupported
// target) and applies a snapshot whose revision differs from the stored one.
// `changed` is false for a 304 and for a snapshot of the stored revision; the
// stored state then comes back as it was, its synchronisation time included.
// Errors leave the library as it was: ACCESS_REQUIRED (before anything is
// sent to a remote server without a token), SYNC_TIMEOUT / SYNC_CONNECTION,
// ACCESS_REQUIRED / ACCESS_DENIED for 401 / 403, SYNC_HTTP_ERROR,
// INVALID_CONTENT_TYPE, CATALOG_TOO_LARGE, INVALID_DATA, INVALID_SNAPSHOT, the
// store's own errors, and LOCAL_TASK_FAILED when the store work does not come
// back.
Result<SyncResult> sync_catalog_for(const CatalogStore& store, const CatalogApi& api,
                                    HostTarget target = build_host_target());

// SYNC_TIMEOUT for a time-out, SYNC_CONNECTION for any other transport failure.
LauncherError sync_network_error(const http::Error& error);
LauncherError sync_http_error(std::uint16_t status);  // SYNC_HTTP_ERROR
LauncherError invalid_content_type();                 // INVALID_CONTENT_TYPE
LauncherError catalog_too_large();                    // CATALOG_TOO_LARGE
LauncherError catalog_read_failed();                  // LOCAL_TASK_FAILED, reading the stored state
LauncherError catalog_update_failed();                // LOCAL_TASK_FAILED, parsing and applying

}  // namespace launcher
