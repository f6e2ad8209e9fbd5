/*
 * Decides whether a profile, or a game on its profile, can run, and collects every reason it
 * cannot as an issue instead of stopping at the first. prepare_profile_for runs three checks in
 * order: the host check, the registration check (verification, then either the standalone system
 * checks or the PPSSPP save folder) and the system-file check. ready comes only from an empty
 * issue list. prepare_game adds the installation's verification, the entry point's extension and a
 * walk through its cue sheets and m3u playlists. validate_content_references drives that walk and
 * uses content_list_references to parse each list. A failed lookup, a failed store read or an
 * interrupted hash ends the check with an error rather than a status.
 */
#include "emulators/readiness.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_system.hpp"
#include "emulators/system_checks.hpp"
#include "records/data_layout.hpp"
#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "store/store.hpp"
#include "support/ascii.hpp"
#include "support/error_json.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

LauncherError system_file_missing(std::string_view name) {
  return {"SYSTEM_FILE_MISSING", "Importe o arquivo " + std::string(name) + " exigido por este console."};
}
LauncherError system_file_differs(std::string_view name) {
  return {"SYSTEM_FILE_UNKNOWN", "O arquivo " + std::string(name) + " não corresponde à versão conhecida."};
}

// A successful check adds nothing. A failed one adds its error as one issue, so the later checks
// still run.
void add_error(std::vector<LauncherError>& issues, const Result<void>& result) {
  if (!result) issues.push_back(result.error());
}

// The registered emulator's problems, or its data folder's system files.
Result<void> registration_issues(const EmulatorManager& manager, const EmulatorProfile& chosen,
                                 const std::optional<stdfs::path>& entry, std::vector<LauncherError>& issues,
                                 const std::stop_token& stop) {
  // A failed read of the registration is an error for the whole check, not an issue.
  const std::optional<EmulatorRegistration> registration = TRY(manager.registration(chosen.id));
  // Without a registration there is nothing to verify. The emulator is missing, and so is the core
  // for profiles that name one.
  if (!registration) {
    issues.push_back(profile_emulator_missing());
    if (chosen.core_name) issues.push_back(profile_core_missing());
    return {};
  }
  const Result<void> verified = verify_registration(manager, *registration, stop);
  // A check cut short proves nothing about the emulator: no issue, no status.
  if (!verified && stop.stop_requested()) return fail(hash_interrupted());
  add_error(issues, verified);
  // Standalone system checks run only on a registration that verified and records a data folder.
  // If that check itself fails, its error stands as the single issue in place of its findings. The
  // save-folder branch is reached whenever the first branch is not, so a PPSSPP registration that
  // failed verification still reports an unset memory-stick folder.
  if (verified && is_standalone_kind(chosen.kind) && registration->data_directory) {
    auto found = advanced_system_issues(chosen, *registration->data_directory, manager.host(), entry);
    if (!found) {
      issues.push_back(found.error());
    } else {
      issues.insert(issues.end(), found->begin(), found->end());
    }
  } else if (chosen.kind == EmulatorKind::ppsspp && !registration->memstick_directory) {
    issues.push_back(ppsspp_saves_pending());
  }
  return {};
}

void system_file_issues(const EmulatorManager& manager, const EmulatorProfile& chosen,
                        std::vector<LauncherError>& issues) {
  const stdfs::path folder = manager.root() / emulator_system_folder(chosen.id);
  for (const SystemFile& file : chosen.system_files) {
    const Result<bool> matches = system_file_matches(folder / std::string(file.name), file);
    // Any failed check of the file counts as missing. A file that is read but does not match
    // counts as SYSTEM_FILE_UNKNOWN.
    if (!matches) {
      issues.push_back(system_file_missing(file.name));
    } else if (!*matches) {
      issues.push_back(system_file_differs(file.name));
    }
  }
}

bool is_white_space_at(std::string_view text, std::size_t offset, std::size_t& next) {
  // next receives the position after the code point at offset. A sequence that does not decode is
  // not white space.
  next = offset;
  const auto code_point = unicode::decode_next(text, next);
  return code_point && unicode::is_white_space(*code_point);
}

// The text up to the first white space, and what follows it.
std::pair<std::string_view, std::optional<std::string_view>> first_word(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t next = 0;
    // The split is at the first white-space code point. The rest begins just after that one
    // character and is not trimmed here. E.g. "FILE track.bin binary" gives "FILE" and "track.bin
    // binary".
    if (is_white_space_at(text, offset, next)) return {text.substr(0, offset), text.substr(next)};
    next = offset;
    unicode::decode_next(text, next);
    offset = next;
  }
  // No white space at all gives no rest, and callers tell that apart from an empty rest.
  return {text, std::nullopt};
}

bool is_cue_file_type(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kTypes = {"BINARY", "MOTOROLA", "WAVE", "AIFF", "MP3"};
  std::string upper(type);
  // Only ASCII letters are raised, so "binary" matches BINARY.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::find(kTypes.begin(), kTypes.end(), upper) != kTypes.end();
}

bool is_playlist_target(std::string_view reference) {
  static constexpr std::array<std::string_view, 6> kTargets = {"cue", "chd", "pbp", "m3u", "iso", "img"};
  // Matching is by lower-cased extension, so "2.CHD" counts as chd, while a wav track is refused.
  return std::find(kTargets.begin(), kTargets.end(), lower_extension(stdfs::path(std::string(reference)))) !=
         kTargets.end();
}

Result<std::string> cue_reference(std::string_view rest) {
  rest = unicode::trim_white_space(rest);
  if (rest.empty()) return fail(invalid_disc_reference());
  std::string_view reference;
  std::string_view type;
  // In the quoted form the name runs to the next quote and may hold blanks, and the type is
  // whatever follows that quote. E.g. "Track 01.bin" BINARY gives the name Track 01.bin and the
  // type " BINARY", which is trimmed below.
  if (rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return fail(invalid_disc_reference());
    reference = rest.substr(1, close - 1);
    type = rest.substr(close + 1);
  } else {
    // In the unquoted form the first word is the name and a type must follow it, so a bare
    // track.bin fails.
    const auto [word, after] = first_word(rest);
    if (!after) return fail(invalid_disc_reference());
    reference = word;
    type = *after;
  }
  // The type must be one of the five listed, so e.g. OGG is refused.
  if (!is_cue_file_type(unicode::trim_white_space(type))) return fail(invalid_disc_reference());
  return std::string(reference);
}

std::string resolve_reference(std::string_view list, std::string_view reference) {
  // A reference is relative to the list's folder: the list disc/game.cue with a.bin gives
  // disc/a.bin, and a list at the top gives the reference as it is. This only joins text, so each
  // reference is checked before joining and the joined path again when it leaves the stack.
  const std::size_t slash = list.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference);
  return std::string(list.substr(0, slash + 1)) + std::string(reference);
}

Result<std::string> read_list(const stdfs::path& path) {
  // An opening failure is returned with its own code rather than INVALID_DISC_REFERENCE.
  const fs::UniqueFd file = TRY(open_checked(path, false));
  std::string bytes;
  // One byte past the limit is read, so a list over the limit shows up by its size without the
  // rest of it being read.
  bytes.resize(kContentListLimit + 1);
  std::size_t filled = 0;
  // read_some may fill less than asked, so reading repeats until the buffer is full or a read
  // returns 0 at the end of the file.
  while (filled < bytes.size()) {
    const auto got = fs::read_some(
        file.get(), std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
    if (!got) return fail(errors::filesystem());
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

json::Value PreparationStatus::to_json() const {
  json::Value out = json::Value::object();
  out["profileId"] = profile_id;
  out["ready"] = ready;
  json::Value list = json::Value::array();
  // Issues keep the order in which the checks found them.
  for (const LauncherError& issue : issues) list.push_back(error_to_json(issue));
  out["issues"] = std::move(list);
  return out;
}

Result<std::string> write_preparation_status(const PreparationStatus& status) {
  return json::write(status.to_json());
}

LauncherError profile_emulator_missing() {
  return {"EMULATOR_MISSING", "Selecione o emulador deste console."};
}
LauncherError profile_core_missing() {
  return {"CORE_MISSING", "Selecione o core deste console."};
}
LauncherError ppsspp_saves_pending() {
  return {"SAVE_DIRECTORY_PENDING", "Confirme a pasta de saves do PPSSPP antes de jogar."};
}
LauncherError entrypoint_unsupported() {
  return {"ENTRYPOINT_UNSUPPORTED", "Este formato não é aceito pelo perfil do console."};
}
LauncherError invalid_disc_reference() {
  return {"INVALID_DISC_REFERENCE",
          "A lista de discos ou faixas contém uma referência ausente, externa ou inválida."};
}

Result<PreparationStatus> prepare_profile(const EmulatorManager& manager, std::string_view profile_id,
                                          std::stop_token stop) {
  return prepare_profile_for(manager, profile_id, std::nullopt, std::move(stop));
}

Result<PreparationStatus> prepare_profile_for(const EmulatorManager& manager, std::string_view profile_id,
                                              const std::optional<stdfs::path>& entry, std::stop_token stop) {
  // An unknown profile id ends with the lookup's error rather than a status.
  const EmulatorProfile chosen = TRY(profile(profile_id));
  PreparationStatus status;
  status.profile_id = std::string(profile_id);
  // A host problem is an issue, not an error, so the registration and system files are still
  // checked after it.
  add_error(status.issues, check_profile_host(manager, chosen.id));
  // Only an interrupted hash or a failed registration read leaves here as an error.
  TRY(registration_issues(manager, chosen, entry, status.issues, stop));
  system_file_issues(manager, chosen, status.issues);
  status.ready = status.issues.empty();
  return status;
}

Result<PreparationStatus> prepare_game(const EmulatorManager& manager, std::string_view game_id,
                                       const InstallationVerifier& verify, std::stop_token stop) {
  const CatalogStore store = CatalogStore::existing(manager.database());
  // The console comes from the installation record when there is one and otherwise from the
  // catalog's game record, so a game that is not installed still gets its profile checked. A game
  // in neither ends with the catalog lookup's error.
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  const std::string console =
      recorded ? recorded->manifest.console_slug : TRY(store.get_game(game_id)).game.console_slug;
  // A failed verification does not end the check. The profile is checked without an entry file,
  // the failure is added as the last issue, and the extension and disc-list checks are skipped.
  const Result<Installation> verified = verify(store, manager.root(), game_id);
  std::optional<stdfs::path> entry;
  stdfs::path content;
  if (verified) {
    // The entry point is relative to the installation's content folder.
    content = manager.root() / verified->relative_path / kContentFolder;
    entry = content / verified->manifest.entrypoint;
  }
  PreparationStatus status = TRY(prepare_profile_for(manager, console, entry, std::move(stop)));
  if (!verified) {
    status.issues.push_back(verified.error());
    status.ready = false;
    return status;
  }
  const EmulatorProfile chosen = TRY(profile(status.profile_id));
  // The extension is compared lower-cased against the extensions the profile accepts.
  const std::string extension = lower_extension(stdfs::path(verified->manifest.entrypoint));
  if (std::find(chosen.extensions.begin(), chosen.extensions.end(), extension) == chosen.extensions.end())
    status.issues.push_back(entrypoint_unsupported());
  // The installation's recorded file paths are the set that every disc-list reference must fall
  // in.
  std::vector<std::string> files;
  files.reserve(verified->files.size());
  for (const InstalledFile& file : verified->files) files.push_back(file.path);
  add_error(status.issues, validate_content_references(content, verified->manifest.entrypoint, files));
  status.ready = status.issues.empty();
  return status;
}

Result<std::vector<std::string>> content_list_references(std::string_view text, bool playlist) {
  // The whole text must be valid UTF-8 before any line is read.
  if (!unicode::is_valid_utf8(text)) return fail(invalid_disc_reference());
  // Leading byte-order marks are dropped, even when one is repeated.
  text = unicode::without_byte_order_marks(text);
  std::vector<std::string> references;
  std::size_t start = 0;
  // The <= also visits the text after the last line feed, so a last line without a feed is still
  // read. Text that ends in a feed gives a final empty line, which is skipped.
  while (start <= text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) feed = text.size();
    std::string_view line = text.substr(start, feed - start);
    start = feed + 1;
    // A carriage return before the feed is cut, so CRLF lines read like LF lines.
    if (feed < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim_white_space(line);
    // Blank lines and lines starting with # are skipped in both forms.
    if (line.empty() || line.front() == '#') continue;
    if (playlist) {
      if (!is_playlist_target(line)) return fail(invalid_disc_reference());
      references.emplace_back(line);
      continue;
    }
    const auto [word, rest] = first_word(line);
    // In a cue sheet only FILE lines, in any letter case, name files. TRACK, INDEX and other lines
    // are passed over.
    if (!ascii::iequal(word, "FILE")) continue;
    // A FILE line with nothing after it is parsed as an empty rest and fails.
    references.push_back(TRY(cue_reference(rest.value_or(std::string_view()))));
  }
  return references;
}

Result<void> validate_content_references(const stdfs::path& content_folder, std::string_view entry_point,
                                         const std::vector<std::string>& files) {
  const std::set<std::string, std::less<>> installed(files.begin(), files.end());
  std::set<std::string, std::less<>> seen;
  // A stack of paths still to check, each with its depth: the entry point is at 0 and each
  // reference is one deeper than the list naming it.
  std::vector<std::pair<std::string, int>> work{{std::string(entry_point), 0}};
  std::uint64_t read = 0;
  while (!work.empty()) {
    // The pair is moved out before pop_back frees its slot.
    const auto [path, depth] = std::move(work.back());
    work.pop_back();
    // Every path, the entry point included, must be a valid relative path among the installed
    // files and at most 8 deep. E.g. a chain whose disc image sits at depth 9 fails.
    if (!validate_installation_path(path) || !installed.contains(path) || depth > kContentReferenceDepth)
      return fail(invalid_disc_reference());
    const std::string extension = lower_extension(stdfs::path(path));
    // Only cue sheets and m3u playlists are opened. Any other file just has to be installed.
    if (extension != "cue" && extension != "m3u") continue;
    // A list reached a second time fails, which catches a list that names itself, a cycle and a
    // list named twice.
    if (!seen.insert(path).second) return fail(invalid_disc_reference());
    const std::string text = TRY(read_list(content_folder / path));
    // read_list stops one byte past the 1 MiB limit, so a larger size means the list is too big. A
    // list of exactly 1,048,576 bytes passes, and one more byte fails.
    if (text.size() > kContentListLimit) return fail(invalid_disc_reference());
    read += text.size();
    // The 16 MiB cap counts every list read during the walk together.
    if (read > kContentListsLimit) return fail(invalid_disc_reference());
    for (const std::string& reference : TRY(content_list_references(text, extension == "m3u"))) {
      // Each reference is checked as a path of its own before it is joined, so a .. part or an
      // absolute path is refused before joining.
      if (!validate_installation_path(reference)) return fail(invalid_disc_reference());
      work.emplace_back(resolve_reference(path, reference), depth + 1);
    }
  }
  return {};
}

}  // namespace launcher
