/*
 * Synchronises the local catalog with the server's snapshot. sync_catalog_for builds the request
 * and reads the stored state on a blocking thread, so its revision can be sent as If-None-Match.
 * It then sends the request and turns transport, access and status failures into errors. A 200
 * JSON answer is read in capped 1 MiB blocks and the response is closed. apply_answer then parses,
 * validates and applies the answer on another blocking thread, and writes nothing when the
 * revision matches the stored one. The error constructors give each failure code its message.
 */
#include "catalog/sync.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/runtime.hpp"
#include "support/time.hpp"

namespace launcher {

namespace {

// Blocks of the answer, each released as soon as the snapshot reader has
// passed it: the answer and the records read from it are never both whole.
constexpr std::size_t kBodyBlock = 1024 * 1024;

// Fails with the network error when reading breaks, and with CATALOG_TOO_LARGE when the reader
// reports more than kCatalogAnswerLimit bytes; otherwise it hands on the blocks in arrival order.
Result<std::vector<std::string>> read_catalog_body(http::Response& response) {
  auto body = http::read_capped_blocks(response, kCatalogAnswerLimit, kBodyBlock);
  if (!body) return fail(sync_network_error(body.error()));
  if (body->over_limit) return fail(catalog_too_large());
  return std::move(body->blocks);
}

// Runs on a thread of its own with its own copies: the body, the store
// handle, the state read before the request.
Result<SyncResult> apply_answer(std::vector<std::string> body, const CatalogStore& store,
                                const CatalogState& stored) {
  // The blocks are moved in, so the parser can let go of each one once it has passed it.
  auto snapshot = TRY(CatalogSnapshot::parse(std::move(body)));
  TRY(snapshot.validate());
  // A 200 that carries the stored revision reports no change and returns the stored state
  // untouched, so synced_at is not refreshed.
  if (stored.revision && *stored.revision == snapshot.revision) return SyncResult{false, stored};
  // Whole seconds with a Z suffix, taken only when a snapshot is about to be written.
  const std::string synced_at = time::format_rfc3339_seconds_z(time::Instant::now());
  // Everything is written in the store's one transaction; a store error leaves the library as it
  // was.
  auto state = TRY(store.apply_snapshot(std::move(snapshot), synced_at));
  return SyncResult{true, std::move(state)};
}

}  // namespace

LauncherError sync_network_error(const http::Error& error) {
  if (error.kind == http::ErrorKind::timeout)
    return LauncherError::make(
        "SYNC_TIMEOUT", "A sincronização demorou mais de 30 segundos. Sua biblioteca local foi preservada.");
  return LauncherError::make(
      "SYNC_CONNECTION", "Não foi possível conectar ao catálogo. Sua biblioteca local continua disponível.");
}

LauncherError sync_http_error(std::uint16_t status) {
  return LauncherError::make("SYNC_HTTP_ERROR", "O catálogo respondeu com HTTP " + std::to_string(status) +
                                                    ". A biblioteca local foi preservada.");
}

LauncherError invalid_content_type() {
  return LauncherError::make("INVALID_CONTENT_TYPE", "A resposta recebida não é um catálogo JSON.");
}

LauncherError catalog_too_large() {
  return LauncherError::make("CATALOG_TOO_LARGE",
                             "O catálogo ultrapassa o limite de 32 MiB. A biblioteca local foi preservada.");
}

LauncherError catalog_read_failed() {
  return LauncherError::make("LOCAL_TASK_FAILED", "Não foi possível ler a biblioteca local.");
}

LauncherError catalog_update_failed() {
  return LauncherError::make("LOCAL_TASK_FAILED", "Não foi possível atualizar a biblioteca local.");
}

Result<SyncResult> sync_catalog_for(const CatalogStore& store, const CatalogApi& api, HostTarget target) {
  QueryPairs query;
  // Unsupported targets have no platform, so the request goes out with no query parameter.
  if (auto platform = catalog_platform(target)) query.emplace_back("platform", std::string(*platform));
  auto request = TRY(api.get_with_query("/api/catalog", query));

  // The store handle is copied into the task. A task that does not come back becomes
  // LOCAL_TASK_FAILED for reading, and the store's own errors pass through. This happens before
  // anything is sent.
  const CatalogState stored =
      TRY(rt::run_blocking([store]() { return store.state(); }, catalog_read_failed()));
  // Sent as a quoted entity tag: a revision abc goes out as "abc".
  if (stored.revision) request.headers.push_back({"If-None-Match", "\"" + *stored.revision + "\""});

  auto response = api.send(request);
  if (!response) return fail(sync_network_error(response.error()));
  const auto status = static_cast<std::uint16_t>(response->status());
  // 401 and 403 become access errors before any other status is looked at.
  TRY(check_access_status(status));
  // A 304 means unchanged only when a revision was sent; without one it falls through to
  // SYNC_HTTP_ERROR below.
  if (status == 304 && stored.revision) return SyncResult{false, stored};
  if (status != 200) return fail(sync_http_error(status));
  // The Content-Type is checked before any body byte is read.
  if (json_content_type(response->headers()) != JsonContentType::json) return fail(invalid_content_type());

  std::vector<std::string> body = TRY(read_catalog_body(*response));
  // Closed before the store work, so the connection is not held while parsing and applying.
  response->close();
  // The body is moved into the task, and the store and stored state are copied, so the task uses
  // nothing from this frame. A task that does not come back becomes LOCAL_TASK_FAILED for
  // updating.
  return rt::run_blocking([body = std::move(body), store,
                           stored]() mutable { return apply_answer(std::move(body), store, stored); },
                          catalog_update_failed());
}

}  // namespace launcher
