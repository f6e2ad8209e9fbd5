/*
 * Keeps the download queue in SQLite: one download_jobs row per job (status, manifest JSON, error
 * JSON, queue_order, timestamps) and one download_artifacts row per manifest artifact, holding
 * byte counts and HTTP validators. Job reads are assembled from shared column, source and order
 * fragments and mapped by read_job, read_entry or read_listed, with byte counts summed over a
 * job's artifacts. State-changing store operations open a connection and run in an immediate
 * transaction, checking the status table in download_transition_allowed or the job's status before
 * writing. Progress saves pass check_progress first and are stored only while the job is
 * downloading or verifying.
 */
#include "store/download_store.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "records/model.hpp"
#include "store/store.hpp"
#include "store/store_rows.hpp"
#include "support/error_json.hpp"
#include "support/http_date.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

using sqlite::TransactionKind;

// ---- Job reads ----
//
// Every job read joins the artifact rows: the byte counts are sums over them.

constexpr std::string_view kJobColumns = R"sql(
  SELECT j.id,j.game_id,json_quote(j.status),SUM(a.downloaded_bytes),
    CASE WHEN COUNT(a.total_bytes)=COUNT(*) THEN SUM(a.total_bytes) ELSE NULL END,
    COALESCE(j.error_json,'null'))sql";
// Columns 6 and 7 of the select, read by read_entry after the six job columns.
constexpr std::string_view kEntryTimeColumns = ",j.created_at,j.updated_at";
// An inner join, so a job with no artifact rows yields no row at all and get_job reports it as not
// found.
constexpr std::string_view kJobSource = " FROM download_jobs j JOIN download_artifacts a ON a.job_id=j.id";
// GROUP BY folds a job's artifact rows into one, so the SUMs in kJobColumns are per job.
constexpr std::string_view kOneJob = " WHERE j.id=?1 GROUP BY j.id";
// created_at and then id break ties in queue_order, so jobs sharing a number still list in a fixed
// order.
constexpr std::string_view kQueueOrder = " GROUP BY j.id ORDER BY j.queue_order,j.created_at,j.id";

// Column 4 is NULL unless every artifact has a total, because COUNT(a.total_bytes) skips NULLs.
// For example, with three artifacts and one unknown size, 2 differs from 3, so the total is
// unknown.
Result<DownloadJob> read_job(const sqlite::Statement& row) {
  DownloadJob job;
  job.id = TRY(row.text(0));
  job.game_id = TRY(row.text(1));
  // The SQL wraps the status in json_quote so the text parses as a JSON string for enum_from_json.
  job.status = TRY(store_rows::json_column(
      row, 2, [](const json::Value& v) { return enum_from_json<DownloadStatus>(v); }));
  job.downloaded_bytes = TRY(row.integer<std::uint64_t>(3));
  job.total_bytes = TRY(row.optional_integer<std::uint64_t>(4));
  // Only the download manager knows live speeds.
  job.bytes_per_second = 0;
  // COALESCE turns a missing error_json into the text 'null', so this column always holds JSON.
  job.error = TRY(store_rows::json_column(row, 5, optional_error_from_json));
  return job;
}

// ready and canceled are terminal: download_transition_allowed permits no move out of them, and
// the queue reads skip them.
bool is_finished(DownloadStatus status) {
  return status == DownloadStatus::ready || status == DownloadStatus::canceled;
}

Result<std::string> error_json_text(const LauncherError& error) {
  return json::write(error_to_json(error));
}

// ---- Enqueue ----

Result<void> check_game_offered(sqlite::Connection& connection, const InstallManifest& manifest) {
  // A game missing from the catalog and an inactive game both give GAME_UNAVAILABLE; only an
  // offered game is checked against the manifest's console.
  auto statement = TRY(connection.prepare("SELECT console_slug,active FROM catalog_games WHERE id=?1"));
  TRY(statement.bind(1, manifest.game_id));
  if (!TRY(statement.step())) return fail(game_unavailable());
  const std::string console_slug = TRY(statement.text(0));
  if (!TRY(statement.boolean(1))) return fail(game_unavailable());
  if (console_slug != manifest.console_slug) return fail(manifest_game_mismatch());
  return {};
}

struct UnfinishedJob {
  std::string id;
  InstallManifest manifest;
};

Result<std::optional<UnfinishedJob>> find_unfinished_job(sqlite::Connection& connection,
                                                         std::string_view game_id) {
  // Only the first matching row is taken.
  auto statement = TRY(connection.prepare(
      "SELECT id,manifest_json FROM download_jobs WHERE game_id=?1 AND status NOT IN ('ready','canceled')"));
  TRY(statement.bind(1, game_id));
  if (!TRY(statement.step())) return std::optional<UnfinishedJob>{};
  UnfinishedJob job;
  job.id = TRY(statement.text(0));
  job.manifest = TRY(store_rows::json_column(statement, 1, InstallManifest::from_json));
  return std::optional<UnfinishedJob>(std::move(job));
}

Result<void> insert_job(sqlite::Connection& connection, std::string_view job_id,
                        const InstallManifest& manifest) {
  const std::string manifest_json = TRY(manifest.to_json_text());
  // The new job gets one more than the largest queue_order of any job, finished ones included, so
  // it goes to the end. For example, orders 1, 2 and 5 give 6. ?4 sets created_at and updated_at
  // to the same time.
  auto job = TRY(connection.prepare(R"sql(
    INSERT INTO download_jobs(id,game_id,manifest_json,status,created_at,updated_at,queue_order)
    VALUES (?1,?2,?3,'queued',?4,?4,(SELECT COALESCE(MAX(queue_order),0)+1 FROM download_jobs)))sql"));
  TRY(job.bind_all(job_id, manifest.game_id, manifest_json, store_rows::now_text()));
  TRY(job.run());
  auto artifact =
      TRY(connection.prepare("INSERT INTO download_artifacts(job_id,id,total_bytes) VALUES (?1,?2,?3)"));
  for (const InstallArtifact& item : manifest.artifacts) {
    TRY(artifact.bind_all(job_id, item.id, item.size_bytes));
    TRY(artifact.run());
    // Reset after each run so the prepared insert can be bound and run again for the next
    // artifact.
    TRY(artifact.reset());
  }
  return {};
}

// ---- Progress ----

Result<void> check_progress(const ArtifactProgress& progress) {
  if (progress.resolved_url) TRY(validate_artifact_url(*progress.resolved_url));
  // Counts above kMaxSafeInteger are refused before anything is stored.
  if (progress.downloaded > kMaxSafeInteger) return fail(invalid_progress());
  if (progress.last_modified_is_strong) {
    // Only a Last-Modified may stand in as the strong validator, and only one
    // that reads as a date.
    if (progress.etag || !progress.last_modified) return fail(invalid_progress());
    if (!http_date::parse_http_date(*progress.last_modified)) return fail(invalid_progress());
  }
  if (progress.total) {
    const std::uint64_t total = *progress.total;
    // A known total must be positive, within the limit and not below the bytes already downloaded.
    // For example, total 100 with downloaded 150 is refused.
    if (total == 0 || total > kMaxSafeInteger || total < progress.downloaded) return fail(invalid_progress());
  }
  if (progress.sha256 && !is_lower_hex_digest(*progress.sha256)) return fail(invalid_progress());
  return {};
}

// Runs inside save_progress's transaction after the artifact update, so the sums already include
// the new values; unknown totals count as 0.
Result<void> check_job_sums(sqlite::Connection& connection, std::string_view job_id) {
  auto statement = TRY(connection.prepare(
      "SELECT SUM(downloaded_bytes),SUM(COALESCE(total_bytes,0)) FROM download_artifacts WHERE job_id=?1"));
  TRY(statement.bind(1, job_id));
  if (!TRY(statement.step())) return fail(errors::database());
  const std::int64_t downloaded = TRY(statement.int64(0));
  const std::int64_t total = TRY(statement.int64(1));
  constexpr auto kLimit = static_cast<std::int64_t>(kMaxSafeInteger);
  if (downloaded > kLimit || total > kLimit) return fail(progress_total_too_large());
  return {};
}

// Column order matches the select in CatalogStore::artifact_progress.
Result<ArtifactProgress> read_progress(const sqlite::Statement& row) {
  ArtifactProgress progress;
  progress.id = TRY(row.text(0));
  progress.downloaded = TRY(row.integer<std::uint64_t>(1));
  progress.total = TRY(row.optional_integer<std::uint64_t>(2));
  progress.etag = TRY(row.optional_text(3));
  progress.last_modified = TRY(row.optional_text(4));
  progress.sha256 = TRY(row.optional_text(5));
  progress.resolved_url = TRY(row.optional_text(6));
  progress.last_modified_is_strong = TRY(row.boolean(7));
  return progress;
}

// ---- Queue order ----

Result<std::vector<std::string>> read_queue(sqlite::Connection& connection) {
  // Only unfinished jobs, in the same order as kQueueOrder.
  auto statement = TRY(connection.prepare(R"sql(
    SELECT id FROM download_jobs WHERE status NOT IN ('ready','canceled')
    ORDER BY queue_order,created_at,id)sql"));
  std::vector<std::string> ids;
  while (TRY(statement.step())) ids.push_back(TRY(statement.text(0)));
  return ids;
}

// Gives positions 1..n in vector order. For example, [c, a, b] becomes c=1, a=2, b=3.
Result<void> renumber_queue(sqlite::Connection& connection, const std::vector<std::string>& ids) {
  auto statement = TRY(connection.prepare("UPDATE download_jobs SET queue_order=?2 WHERE id=?1"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TRY(statement.bind_all(ids[i], i + 1));
    TRY(statement.run());
    TRY(statement.reset());
  }
  return {};
}

// The element type is the value_type of the Result that `read` returns for a row; the first
// failing read ends the call with its error.
template <class Read>
auto read_all(sqlite::Connection& connection, std::string sql, Read&& read)
    -> Result<std::vector<typename decltype(read(std::declval<const sqlite::Statement&>()))::value_type>> {
  auto statement = TRY(connection.prepare(sql));
  std::vector<typename decltype(read(std::declval<const sqlite::Statement&>()))::value_type> rows;
  while (TRY(statement.step())) rows.push_back(TRY(read(statement)));
  return rows;
}

Result<std::uint8_t> read_concurrency(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare("SELECT concurrency FROM download_settings WHERE id=1"));
  // The settings live in the single row with id 1; if that row is missing, a database error is
  // returned.
  if (!TRY(statement.step())) return fail(errors::database());
  return statement.integer<std::uint8_t>(0);
}

// Columns of kJobColumns, then kEntryTimeColumns.
Result<DownloadEntry> read_entry(const sqlite::Statement& row) {
  DownloadEntry entry;
  entry.job = TRY(read_job(row));
  entry.created_at = TRY(row.text(6));
  entry.updated_at = TRY(row.text(7));
  return entry;
}

// The game's part of a listed job, from the record the last synchronisation
// stored; only the three keys the list shows are taken out of it.
constexpr std::string_view kListedGameColumns = R"sql(,
    g.id IS NOT NULL,json_extract(g.metadata_json,'$.name'),g.console_slug,
    json_extract(g.metadata_json,'$.coverUrl'))sql";
constexpr std::string_view kListedGameSource = " LEFT JOIN catalog_games g ON g.id=j.game_id";

// Column 8 is false when the LEFT JOIN found no catalog row; that fails the whole listing, because
// read_all stops at the first error.
Result<ListedDownload> read_listed(const sqlite::Statement& row) {
  if (!TRY(row.boolean(8))) return fail(game_not_found());
  ListedDownload listed;
  listed.entry = TRY(read_entry(row));
  listed.name = TRY(row.text(9));
  listed.console_slug = TRY(row.text(10));
  listed.cover_url = TRY(row.optional_text(11));
  return listed;
}

}  // namespace

// ---- Errors ----

LauncherError download_not_found() {
  return LauncherError::make("DOWNLOAD_NOT_FOUND", "Este download não foi encontrado na fila.");
}

LauncherError game_unavailable() {
  return LauncherError::make("GAME_UNAVAILABLE", "O jogo não está disponível no catálogo atual.");
}

LauncherError manifest_game_mismatch() {
  return LauncherError::make("MANIFEST_GAME_MISMATCH", "O manifesto não corresponde ao console deste jogo.");
}

LauncherError download_already_queued() {
  return LauncherError::make(
      "DOWNLOAD_ALREADY_QUEUED",
      "Já existe um download deste jogo com outro manifesto. Cancele o anterior antes de trocar a versão.");
}

LauncherError invalid_download_transition() {
  return LauncherError::make("INVALID_DOWNLOAD_TRANSITION",
                             "Esta ação não está disponível no estado atual do download.");
}

LauncherError download_refresh_needs_pause() {
  // Shares the INVALID_DOWNLOAD_TRANSITION code with invalid_download_transition; only the message
  // differs.
  return LauncherError::make("INVALID_DOWNLOAD_TRANSITION",
                             "Pause o download antes de atualizar sua origem.");
}

LauncherError download_not_in_queue() {
  return LauncherError::make("DOWNLOAD_NOT_IN_QUEUE", "Só downloads em andamento mudam de lugar na fila.");
}

LauncherError download_still_active() {
  return LauncherError::make("DOWNLOAD_STILL_ACTIVE",
                             "Só downloads concluídos ou cancelados saem da lista. Cancele este antes.");
}

LauncherError download_not_active() {
  return LauncherError::make("DOWNLOAD_NOT_ACTIVE", "O arquivo não pertence a um download ativo.");
}

LauncherError invalid_progress() {
  return LauncherError::make("INVALID_PROGRESS", "O progresso do arquivo é inválido.");
}

LauncherError progress_total_too_large() {
  // Shares the INVALID_PROGRESS code; check_job_sums uses it when a job's summed bytes pass the
  // limit.
  return LauncherError::make("INVALID_PROGRESS", "O tamanho total excede o limite suportado pela fila.");
}

LauncherError invalid_concurrency() {
  // The message's range matches the 1..5 check in set_download_concurrency.
  return LauncherError::make("INVALID_CONCURRENCY", "Escolha entre 1 e 5 downloads simultâneos.");
}

// ---- Functions over a connection ----

bool download_transition_allowed(DownloadStatus from, DownloadStatus to) {
  using S = DownloadStatus;
  // No status may move to itself, so queued to queued is refused. paused and error can only return
  // to queued or be canceled, and downloading cannot go straight back to queued.
  switch (from) {
    case S::queued:
      return to == S::downloading || to == S::paused || to == S::canceled || to == S::error;
    case S::downloading:
      return to == S::paused || to == S::verifying || to == S::canceled || to == S::error;
    case S::paused:
      return to == S::queued || to == S::canceled;
    case S::verifying:
      return to == S::paused || to == S::installing || to == S::canceled || to == S::error;
    case S::installing:
      return to == S::paused || to == S::ready || to == S::canceled || to == S::error;
    case S::ready:
    case S::canceled:
      return false;
    case S::error:
      return to == S::queued || to == S::canceled;
  }
  // Reached only by a value outside the listed enumerators.
  return false;
}

Result<DownloadJob> get_job(sqlite::Connection& connection, std::string_view job_id) {
  auto statement = TRY(connection.prepare(std::string(kJobColumns).append(kJobSource).append(kOneJob)));
  TRY(statement.bind(1, job_id));
  if (!TRY(statement.step())) return fail(download_not_found());
  return read_job(statement);
}

// Runs inside the caller's transaction; both enqueue and replace_download open one before calling
// it.
Result<DownloadJob> enqueue_transaction(sqlite::Connection& connection, const InstallManifest& manifest) {
  TRY(manifest.validate());
  TRY(check_game_offered(connection, manifest));
  if (auto existing = TRY(find_unfinished_job(connection, manifest.game_id))) {
    // A second request for the same download is answered with the job already
    // there, whatever its status; another manifest must wait for it to end.
    if (existing->manifest != manifest) return fail(download_already_queued());
    return get_job(connection, existing->id);
  }
  // A new random v4 UUID names the job.
  const std::string job_id = uuid::generate_v4().text();
  TRY(insert_job(connection, job_id, manifest));
  return get_job(connection, job_id);
}

// ---- Operations of the store ----

Result<DownloadJob> CatalogStore::enqueue(const InstallManifest& manifest) const {
  auto connection = TRY(connect());
  return sqlite::in_transaction(connection, TransactionKind::immediate,
                                [&] { return enqueue_transaction(connection, manifest); });
}

Result<void> CatalogStore::set_download_status(std::string_view job_id, DownloadStatus target,
                                               const std::optional<LauncherError>& error) const {
  auto connection = TRY(connect());
  // Reading the status and writing the new one in one immediate transaction keeps another writer
  // from changing the job between the check and the update.
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<void> {
    const DownloadJob job = TRY(get_job(connection, job_id));
    if (!download_transition_allowed(job.status, target)) return fail(invalid_download_transition());
    // An error value goes with the status "error" and with nothing else.
    if ((target == DownloadStatus::error) != error.has_value()) return fail(invalid_download_transition());
    std::optional<std::string> error_json;
    if (error) error_json = TRY(error_json_text(*error));
    auto statement =
        TRY(connection.prepare("UPDATE download_jobs SET status=?2,error_json=?3,updated_at=?4 WHERE id=?1"));
    TRY(statement.bind_all(job_id, enum_text(target), error_json, store_rows::now_text()));
    return statement.run();
  });
}

Result<DownloadJob> CatalogStore::replace_download(std::string_view job_id,
                                                   const InstallManifest& manifest) const {
  // The manifest is validated before any connection is opened.
  TRY(manifest.validate());
  auto connection = TRY(connect());
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<DownloadJob> {
    const DownloadJob job = TRY(get_job(connection, job_id));
    // A manifest for another game is refused with the same error as a wrong status.
    if (job.game_id != manifest.game_id) return fail(download_refresh_needs_pause());
    if (job.status != DownloadStatus::paused && job.status != DownloadStatus::error)
      return fail(download_refresh_needs_pause());
    InstallManifest stored;
    {
      auto statement = TRY(connection.prepare("SELECT manifest_json FROM download_jobs WHERE id=?1"));
      TRY(statement.bind(1, job_id));
      if (!TRY(statement.step())) return fail(download_not_found());
      stored = TRY(store_rows::json_column(statement, 0, InstallManifest::from_json));
    }
    const bool same = stored == manifest;
    {
      auto statement = TRY(
          connection.prepare("UPDATE download_jobs SET status=?2,error_json=NULL,updated_at=?3 WHERE id=?1"));
      // Both writes are allowed by the transition table from paused and error: an equal manifest
      // re-queues the job, and a different one cancels it. Either way the stored error is cleared.
      TRY(statement.bind_all(job_id, enum_text(same ? DownloadStatus::queued : DownloadStatus::canceled),
                             store_rows::now_text()));
      TRY(statement.run());
    }
    if (same) return get_job(connection, job_id);

    // The old job is canceled now, so the game has no unfinished job and a new
    // one can be queued; it takes the old one's place in the queue.
    const DownloadJob replacement = TRY(enqueue_transaction(connection, manifest));
    // The replacement copies the old job's queue_order; the old job is now canceled and drops out
    // of read_queue, so the new job takes its place.
    auto statement = TRY(connection.prepare(R"sql(
      UPDATE download_jobs SET queue_order=(SELECT queue_order FROM download_jobs WHERE id=?2)
      WHERE id=?1)sql"));
    TRY(statement.bind_all(replacement.id, job_id));
    TRY(statement.run());
    return replacement;
  });
}

Result<void> CatalogStore::move_download(std::string_view job_id, std::size_t index) const {
  auto connection = TRY(connect());
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<void> {
    const DownloadJob job = TRY(get_job(connection, job_id));
    if (is_finished(job.status)) return fail(download_not_in_queue());
    std::vector<std::string> queue = TRY(read_queue(connection));
    const auto found = std::find(queue.begin(), queue.end(), job_id);
    if (found == queue.end()) return fail(download_not_found());
    queue.erase(found);
    // The index is clamped to the end. For example, in [a, b, c], moving c to 0 gives [c, a, b],
    // and an index of 10 puts c last.
    queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(std::min(index, queue.size())),
                 std::string(job_id));
    // Finished jobs keep their old numbers; only the queue is renumbered.
    return renumber_queue(connection, queue);
  });
}

Result<std::size_t> CatalogStore::remove_finished_downloads(const std::vector<std::string>& job_ids) const {
  auto connection = TRY(connect());
  // All ids are removed or none are. A duplicate id fails at its second occurrence with
  // DOWNLOAD_NOT_FOUND, since the first occurrence deleted the job; the count returned is the
  // number of ids given.
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<std::size_t> {
    auto artifacts = TRY(connection.prepare("DELETE FROM download_artifacts WHERE job_id=?1"));
    auto jobs = TRY(connection.prepare("DELETE FROM download_jobs WHERE id=?1"));
    for (const std::string& job_id : job_ids) {
      const DownloadJob job = TRY(get_job(connection, job_id));
      if (!is_finished(job.status)) return fail(download_still_active());
      // The artifact rows are deleted before the job row, using the same id.
      for (sqlite::Statement* statement : {&artifacts, &jobs}) {
        TRY(statement->bind(1, job_id));
        TRY(statement->run());
        TRY(statement->reset());
      }
    }
    return job_ids.size();
  });
}

Result<void> save_progress(sqlite::Connection& connection, std::string_view job_id,
                           const ArtifactProgress& progress) {
  // Invalid progress is refused before any transaction is opened.
  TRY(check_progress(progress));
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<void> {
    {
      // The status is read in the same statement, so a pause or cancel that
      // came first wins and the late progress is not stored.
      auto statement = TRY(connection.prepare(R"sql(
        UPDATE download_artifacts
        SET downloaded_bytes=?3,total_bytes=?4,etag=?5,last_modified=?6,sha256=?7,resolved_url=?8,
          last_modified_is_strong=?9
        WHERE job_id=?1 AND id=?2
          AND EXISTS(SELECT 1 FROM download_jobs WHERE id=?1 AND status IN ('downloading','verifying')))sql"));
      TRY(statement.bind_all(job_id, progress.id, progress.downloaded, progress.total, progress.etag,
                             progress.last_modified, progress.sha256, progress.resolved_url,
                             progress.last_modified_is_strong));
      TRY(statement.run());
      // No changed row covers both an unknown artifact id and a job that is not downloading or
      // verifying.
      if (connection.changes() == 0) return fail(download_not_active());
    }
    return check_job_sums(connection, job_id);
  });
}

Result<sqlite::Connection> CatalogStore::connect_for_progress() const {
  auto connection = TRY(connect());
  // A transfer saves every 256 KiB, and syncing the log on each of those
  // commits was most of a save's cost. The partial file is synced before its
  // row is written, so a save that a power loss takes back leaves the stored
  // progress behind the file, never ahead of it, and the next attempt resumes
  // from the older offset. A crash of the process alone loses nothing: the log
  // is written before the commit returns.
  TRY(connection.execute("PRAGMA synchronous=NORMAL"));
  return connection;
}

Result<void> CatalogStore::save_artifact_progress(std::string_view job_id,
                                                  const ArtifactProgress& progress) const {
  auto connection = TRY(connect_for_progress());
  return save_progress(connection, job_id, progress);
}

Result<std::vector<ArtifactProgress>> CatalogStore::artifact_progress(std::string_view job_id) const {
  auto connection = TRY(connect());
  // Looked up first, so an unknown job gives DOWNLOAD_NOT_FOUND instead of an empty list.
  TRY(get_job(connection, job_id));
  auto statement = TRY(connection.prepare(R"sql(
    SELECT id,downloaded_bytes,total_bytes,etag,last_modified,sha256,resolved_url,last_modified_is_strong
    FROM download_artifacts WHERE job_id=?1 ORDER BY id)sql"));
  TRY(statement.bind(1, job_id));
  std::vector<ArtifactProgress> rows;
  while (TRY(statement.step())) rows.push_back(TRY(read_progress(statement)));
  return rows;
}

Result<void> CatalogStore::recover_downloads() const {
  auto connection = TRY(connect());
  // Any job left downloading, verifying or installing is set to paused with its error cleared;
  // from paused it can later be re-queued.
  auto statement = TRY(connection.prepare(R"sql(
    UPDATE download_jobs SET status='paused',error_json=NULL,updated_at=?1
    WHERE status IN ('downloading','verifying','installing'))sql"));
  TRY(statement.bind(1, store_rows::now_text()));
  return statement.run();
}

Result<std::uint8_t> CatalogStore::download_concurrency() const {
  auto connection = TRY(connect());
  return read_concurrency(connection);
}

Result<void> CatalogStore::set_download_concurrency(std::uint8_t concurrency) const {
  // 0 and anything above 5 are refused before a connection is opened.
  if (concurrency < 1 || concurrency > 5) return fail(invalid_concurrency());
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare("UPDATE download_settings SET concurrency=?1 WHERE id=1"));
  TRY(statement.bind(1, concurrency));
  return statement.run();
}

Result<DownloadJob> CatalogStore::download_job(std::string_view job_id) const {
  auto connection = TRY(connect());
  return get_job(connection, job_id);
}

Result<InstallManifest> CatalogStore::job_manifest(std::string_view job_id) const {
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare("SELECT manifest_json FROM download_jobs WHERE id=?1"));
  TRY(statement.bind(1, job_id));
  if (!TRY(statement.step())) return fail(download_not_found());
  InstallManifest manifest = TRY(store_rows::json_column(statement, 0, InstallManifest::from_json));
  // The stored manifest is validated again on the way out.
  TRY(manifest.validate());
  return manifest;
}

Result<std::vector<DownloadJob>> CatalogStore::download_jobs() const {
  auto connection = TRY(connect());
  // Finished jobs are included and keep their old queue numbers, so they sort among the unfinished
  // ones.
  return read_all(connection, std::string(kJobColumns).append(kJobSource).append(kQueueOrder), read_job);
}

Result<std::vector<DownloadEntry>> CatalogStore::download_entries() const {
  auto connection = TRY(connect());
  const std::string sql =
      std::string(kJobColumns).append(kEntryTimeColumns).append(kJobSource).append(kQueueOrder);
  return read_all(connection, sql, read_entry);
}

Result<DownloadListing> CatalogStore::download_listing() const {
  auto connection = TRY(connect());
  // A deferred transaction so the job rows and the concurrency setting are read from one snapshot.
  return sqlite::in_transaction(connection, TransactionKind::deferred, [&]() -> Result<DownloadListing> {
    const std::string sql = std::string(kJobColumns)
                                .append(kEntryTimeColumns)
                                .append(kListedGameColumns)
                                .append(kJobSource)
                                .append(kListedGameSource)
                                .append(kQueueOrder);
    DownloadListing listing;
    listing.jobs = TRY(read_all(connection, sql, read_listed));
    listing.concurrency = TRY(read_concurrency(connection));
    return listing;
  });
}

}  // namespace launcher
