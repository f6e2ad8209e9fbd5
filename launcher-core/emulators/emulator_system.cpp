/*
 * Imports a system file chosen by the user (a BIOS image, key file or known firmware) into an
 * emulator's data, and provides size-capped file reads for other checks. import_system_file
 * branches on the profile's kind. For basic kinds, the source must match a known size and MD5 and
 * is copied into the profile's system folder. For other kinds, a registered emulator with a
 * prepared data folder is required; the emulator's data lock is held while the content is
 * validated by kind, written, and recorded in a JSON import record under the imports folder. No
 * write overwrites: identical existing bytes count as success, and different bytes are a conflict.
 * Every read goes through read_up_to, which never pulls in more than its count.
 */
#include "emulators/emulator_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_data.hpp"
#include "emulators/emulator_storage_files.hpp"
#include "emulators/emulator_storage_ini.hpp"
#include "records/data_layout.hpp"
#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// The size is measured on the same descriptor that is later read, so both refer to one file even
// if the path is replaced in between.
struct SizedFile {
  fs::UniqueFd fd;
  std::uint64_t size = 0;
};

Result<SizedFile> sized(fs::UniqueFd fd) {
  const std::uint64_t size = TRY(io_to_result(fs::size_of(fd.get())));
  return SizedFile{std::move(fd), size};
}

Result<SizedFile> open_sized(const stdfs::path& path) {
  return sized(TRY(open_checked(path, false)));
}

// The file the user picked for an import: their own file outside the data
// folder may have a second hard link.
Result<SizedFile> open_source(const stdfs::path& data_root, const stdfs::path& source) {
  return sized(TRY(open_for_reading(data_root, source)));
}

// Up to `count` bytes from `offset`, fewer only at the end of the file.
Result<std::string> read_up_to(int fd, std::uint64_t offset, std::uint64_t count) {
  // The buffer starts at no more than 1 MiB and doubles as it fills, so a large count on a small
  // file does not allocate the whole count. For a 5 MiB count it grows 1, 2, 4 and then to 5 MiB.
  std::string bytes;
  // A count of 0 leaves the buffer empty and the loop never runs, so the result is "".
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 20)));
  std::size_t filled = 0;
  while (filled < count) {
    // Growth happens only when the buffer is full and still short of count; min keeps it from
    // passing count.
    if (filled == bytes.size())
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, filled * 2)));
    const ssize_t got =
        ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      // pread at explicit offsets leaves the descriptor's position untouched, and an interrupted
      // call is simply retried.
      if (errno == EINTR) continue;
      return fail(errors::filesystem());
    }
    // Zero bytes read means end of file, which is the one case where the result is shorter than
    // count.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Whether something is at the path; with `follow` a final link is followed.
Result<bool> present(const stdfs::path& path, bool follow) {
  struct stat info {};
  // Without follow, lstat reports a link itself as present even when its target is missing.
  const int result = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result == 0) return true;
  // Only "no such entry" counts as absent; any other error fails instead of being treated as a
  // missing file.
  if (errno == ENOENT) return false;
  return fail(errors::filesystem());
}

// The bytes are synced before close, and close's result is returned too, so success means the
// whole file was written and flushed.
Result<void> write_new(const ManagedDirectory& folder, std::string_view name, std::string_view bytes) {
  fs::UniqueFd file = TRY(create_regular(folder, name));
  TRY(io_to_result(fs::write_all(file.get(), bytes)));
  TRY(io_to_result(fs::full_sync(file.get())));
  return io_to_result(file.close());
}

// Writes `bytes` as `name` unless it is there already; other bytes there are
// `conflict`.
Result<void> write_or_match(const ManagedDirectory& folder, std::string_view name, std::string_view bytes,
                            std::uint64_t limit, const LauncherError& conflict) {
  // An existing file larger than limit fails as system_file_unfit instead of being compared.
  const auto existing = TRY(optional_bytes(folder.path / std::string(name), limit));
  if (!existing) return write_new(folder, name, bytes);
  if (*existing != bytes) return fail(conflict);
  return {};
}

// Rebuilds the text one code point at a time with decode_next until it returns none, appending
// each as UTF-8.
std::string lossy_text(const std::string& raw) {
  std::string text;
  std::size_t offset = 0;
  while (const auto code_point = unicode::decode_next(raw, offset)) unicode::append_utf8(text, *code_point);
  return text;
}

// The folder below the data folder, created level by level; EMULATOR_CONFIG
// when it is not below it by its components.
Result<ManagedDirectory> target_folder(const stdfs::path& data_folder, const stdfs::path& folder) {
  // Empty components, such as the one a trailing separator leaves, are skipped, so "/d/" and "/d"
  // compare equal.
  std::vector<stdfs::path> base;
  for (const stdfs::path& part : data_folder)
    if (!part.empty()) base.push_back(part);
  std::vector<stdfs::path> target;
  for (const stdfs::path& part : folder)
    if (!part.empty()) target.push_back(part);
  // The comparison is of whole components, not a text prefix, so "/data2" is not treated as inside
  // "/data". A target outside gives EMULATOR_CONFIG through system_config_unverifiable.
  if (target.size() < base.size() || !std::equal(base.begin(), base.end(), target.begin()))
    return fail(system_config_unverifiable());
  std::string relative;
  for (auto part = target.begin() + static_cast<std::ptrdiff_t>(base.size()); part != target.end(); ++part) {
    if (!relative.empty()) relative += '/';
    relative += lossy_text(part->string());
  }
  // A folder equal to the data folder maps to its root. For example, data folder "/u/d" with
  // folder "/u/d/bios/ps2" gives the relative "bios/ps2".
  if (relative.empty()) return managed_root(data_folder);
  // Backslashes in the joined names become separators in the relative text handed to
  // managed_directory.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return managed_directory(data_folder, relative);
}

// The validated bytes together with the folder they are to be written into.
struct Accepted {
  std::string content;
  stdfs::path folder;
};

Result<std::string> bounded_content(const SizedFile& opened, std::uint64_t limit) {
  if (opened.size > limit) return fail(system_file_unfit());
  // One byte beyond limit is requested, so a file that grew after its size was taken is still
  // caught. With limit 100 and a file that grew to 150 bytes, 101 bytes come back and the file is
  // unfit.
  std::string bytes = TRY(read_up_to(opened.fd.get(), 0, limit + 1));
  if (bytes.size() > limit) return fail(system_file_unfit());
  return bytes;
}

// Holds references only; it is built as a temporary argument, so the referenced paths outlive it.
struct Source {
  const stdfs::path& data_root;
  const stdfs::path& path;

  // Each call opens the source afresh and reads it under the given limit.
  Result<std::string> bytes(std::uint64_t limit) const {
    return bounded_content(TRY(open_source(data_root, path)), limit);
  }
};

// The file name is checked before any bytes are read. PCSX2 takes any name and stores the file in
// the BIOS folder set by PCSX2.ini. Cemu takes only keys.txt, stored at the data folder's root.
// Eden takes prod.keys or title.keys, stored under "keys", and switch_keys is told which of the
// two it checks.
Result<Accepted> accept_for(const EmulatorProfile& profile, const stdfs::path& data_folder,
                            const Source& source, const std::string& name) {
  switch (profile.kind) {
    case EmulatorKind::pcsx2: {
      std::string content = TRY(source.bytes(kPs2BiosMaxBytes));
      if (!valid_ps2_bios(content)) return fail(system_file_unfit());
      return Accepted{std::move(content), TRY(bios_directory(data_folder))};
    }
    case EmulatorKind::cemu: {
      if (name != "keys.txt") return fail(system_file_unfit());
      std::string content = TRY(source.bytes(kKeyFileLimit));
      if (!valid_cemu_keys(content)) return fail(system_file_unfit());
      return Accepted{std::move(content), data_folder};
    }
    case EmulatorKind::eden: {
      if (name != "prod.keys" && name != "title.keys") return fail(system_file_unfit());
      std::string content = TRY(source.bytes(kKeyFileLimit));
      TRY(switch_keys(content, name == "title.keys"));
      return Accepted{std::move(content), data_folder / "keys"};
    }
    // RPCS3 firmware is never imported here; the error tells the user to install it from inside
    // the emulator.
    case EmulatorKind::rpcs3:
      return fail(firmware_install_required());
    default:
      return fail(system_file_unfit());
  }
}

}  // namespace

// These errors share codes where the caller needs only the kind of failure. system_file_conflict,
// system_file_kept and import_record_changed all report SYSTEM_FILE_CONFLICT and differ only in
// their messages.
LauncherError system_file_not_known() {
  return {"SYSTEM_FILE_UNKNOWN",
          "O tamanho e o hash deste arquivo não correspondem a um arquivo de sistema conhecido do perfil."};
}
LauncherError system_file_conflict() {
  return {"SYSTEM_FILE_CONFLICT",
          "Já existe um arquivo diferente neste destino. Revise-o antes de importar."};
}
LauncherError system_file_kept() {
  return {"SYSTEM_FILE_CONFLICT",
          "Já existe um arquivo diferente neste destino. Preserve-o e revise-o antes de importar."};
}
LauncherError import_record_changed() {
  return {"SYSTEM_FILE_CONFLICT", "O registro de importação mudou. Revise-o antes de importar novamente."};
}
LauncherError import_emulator_missing() {
  return {"EMULATOR_MISSING", "Prepare o emulador antes de importar arquivos de sistema."};
}
LauncherError import_data_directory_pending() {
  return {"SAVE_DIRECTORY_PENDING", "Prepare a pasta de dados do emulador antes de importar."};
}
LauncherError firmware_install_required() {
  return {"FIRMWARE_INSTALL_REQUIRED",
          "Abra a configuração do RPCS3 e use File > Install Firmware para instalar seu arquivo PUP. Depois "
          "confira a preparação novamente."};
}
// Uses the EMULATOR_CONFIG code, so callers see it like any other configuration error.
LauncherError system_config_unverifiable() {
  return {"EMULATOR_CONFIG",
          "Não foi possível verificar a configuração dos arquivos de sistema. Revise-a no emulador."};
}

// Basic kinds skip the registration, the lock and the data folder check, writing into the root's
// system folder instead.
Result<std::string> import_system_file(const EmulatorManager& manager, std::string_view profile_id,
                                       const stdfs::path& source) {
  const EmulatorProfile chosen = TRY(profile(profile_id));
  if (is_basic_kind(chosen.kind))
    return import_known_system_file(manager.root(), chosen.id, chosen.system_files, source);
  const std::optional<EmulatorRegistration> registration = TRY(manager.registration(chosen.id));
  if (!registration) return fail(import_emulator_missing());
  // Held to the end, so the emulator cannot start while its files change.
  const FileLock lock =
      TRY(lock_emulator_data(manager.root(), chosen.kind, manager.host(), manager.options()));
  // The registration is verified only after the lock is taken, so what it checks cannot change
  // before the import writes.
  TRY(verify_registration(manager, *registration));
  if (!registration->data_directory) return fail(import_data_directory_pending());
  return import_advanced_system_file(manager.root(), chosen, *registration->data_directory, source);
}

Result<std::string> import_known_system_file(const stdfs::path& data_root, std::string_view profile_id,
                                             std::span<const SystemFile> known, const stdfs::path& source) {
  std::string bytes;
  {
    // The size is compared to the known entries before anything is read, so a file of any other
    // size is refused without a read.
    SizedFile file = TRY(open_source(data_root, source));
    if (std::none_of(known.begin(), known.end(),
                     [&](const SystemFile& f) { return f.size_bytes == file.size; }))
      return fail(system_file_not_known());
    // The inner block closes the source before anything is written.
    bytes = TRY(read_up_to(file.fd.get(), 0, kKnownFileReadLimit));
  }
  const std::string digest = md5_hex(bytes);
  // The match is made on the length actually read and its MD5, so a file that changed size after
  // the check matches nothing.
  const auto chosen = std::find_if(known.begin(), known.end(), [&](const SystemFile& f) {
    return f.size_bytes == bytes.size() && f.md5 == digest;
  });
  if (chosen == known.end()) return fail(system_file_not_known());

  const ManagedDirectory folder = TRY(managed_directory(data_root, emulator_system_folder(profile_id)));
  const std::string name(chosen->name);
  // Here links are followed, so an existing file reached through a link is compared by its
  // content.
  if (TRY(present(folder.path / name, true))) {
    // An identical existing file counts as a successful import and is not written again.
    if (TRY(system_file_matches(folder.path / name, *chosen))) return name;
    return fail(system_file_conflict());
  }
  TRY(write_new(folder, name, bytes));
  return name;
}

Result<std::string> import_advanced_system_file(const stdfs::path& data_root, const EmulatorProfile& profile,
                                                const stdfs::path& data_folder, const stdfs::path& source) {
  const std::string name = source.filename().string();
  // The name must be non-empty, valid UTF-8 and accepted by validate_installation_path, and it
  // must contain no "/".
  if (name.empty() || !unicode::is_valid_utf8(name)) return fail(system_file_unfit());
  TRY(validate_installation_path(name));
  if (name.find('/') != std::string::npos) return fail(system_file_unfit());
  const Accepted accepted = TRY(accept_for(profile, data_folder, Source{data_root, source}, name));

  // The destination is resolved after validation, so a PCSX2 BIOS folder configured outside the
  // data folder fails at this point.
  const ManagedDirectory folder = TRY(target_folder(data_folder, accepted.folder));
  // The file is written before its record. Importing the same bytes again matches both the file
  // and the record, so it succeeds without writing.
  TRY(write_or_match(folder, name, accepted.content, kImportTargetLimit, system_file_kept()));

  // The record stores the SHA-256 and size of the bytes that were validated and written, not of a
  // fresh read of the source.
  const std::string digest = sha256_hex(accepted.content);
  const std::string record = TRY(import_record_text(name, profile.id, digest, accepted.content.size()));
  const ManagedDirectory imports = TRY(managed_directory(data_folder, kImportsFolder));
  // The record's name combines the content hash and the file name, so new content under an old
  // name gets its own record rather than a conflict.
  TRY(write_or_match(imports, import_record_name(digest, name), record, kImportRecordLimit,
                     import_record_changed()));
  return name;
}

Result<std::string> import_record_text(std::string_view filename, std::string_view profile_id,
                                       std::string_view sha256, std::uint64_t size_bytes) {
  try {
    // nlohmann::json keeps its keys sorted, which is the record's order.
    nlohmann::json record;
    record["filename"] = std::string(filename);
    record["profileId"] = std::string(profile_id);
    record["sha256"] = std::string(sha256);
    record["sizeBytes"] = size_bytes;
    record["validation"] = "structure-only";
    // The output uses an indent of 2 without forcing ASCII. The strict handler throws on text that
    // is not valid UTF-8, which becomes invalid_data. Keys come out as filename, profileId,
    // sha256, sizeBytes, validation.
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail(errors::invalid_data());
  }
}

// Produces "<content sha256>-<sha256 of the name>.json"; hashing the name keeps any file name out
// of the record's own name.
std::string import_record_name(std::string_view content_sha256, std::string_view filename) {
  return std::string(content_sha256) + "-" + sha256_hex(filename) + ".json";
}

// A size mismatch is decided without reading. One extra byte is requested so that a file that grew
// since its size was taken fails the length check.
Result<bool> system_file_matches(const stdfs::path& path, const SystemFile& file) {
  SizedFile opened = TRY(open_sized(path));
  if (opened.size != file.size_bytes) return false;
  const std::string bytes = TRY(read_up_to(opened.fd.get(), 0, file.size_bytes + 1));
  if (bytes.size() != file.size_bytes) return false;
  return md5_hex(bytes) == file.md5;
}

Result<std::string> bounded_bytes(const stdfs::path& path, std::uint64_t limit) {
  return bounded_content(TRY(open_sized(path)), limit);
}

Result<std::optional<std::string>> optional_bytes(const stdfs::path& path, std::uint64_t limit) {
  // lstat decides presence, so a link counts as present and then meets open_checked instead of
  // being reported absent.
  if (!TRY(present(path, false))) return std::optional<std::string>();
  return TRY(bounded_bytes(path, limit));
}

Result<std::string> read_header(const stdfs::path& path, std::uint64_t offset, std::size_t length) {
  const fs::UniqueFd file = TRY(open_checked(path, false));
  return read_up_to(file.get(), offset, length);
}

Result<std::uint64_t> checked_size(const stdfs::path& path) {
  return TRY(open_sized(path)).size;
}

Result<stdfs::path> bios_directory(const stdfs::path& data_folder) {
  const std::optional<std::string> value =
      TRY(ini_setting(data_folder / "inis/PCSX2.ini", "folders", "bios"));
  // An absent or empty bios setting falls back to the relative "bios", giving data_folder/bios.
  return configured_path(data_folder, value && !value->empty() ? *value : "bios");
}

Result<stdfs::path> configured_path(const stdfs::path& data_folder, std::string_view value) {
  TRY(confined(data_folder, value, true));
  // confined runs first; after it, a value starting with "/" is used as it stands and any other
  // value is joined to the data folder.
  if (!value.empty() && value.front() == '/') return stdfs::path(value);
  return data_folder / value;
}

Result<bool> valid_ds_system_file(const stdfs::path& path, std::string_view setting,
                                  std::span<const std::uint64_t> allowed_sizes) {
  const std::uint64_t size = TRY(checked_size(path));
  // The DSi NAND takes its own route, so allowed_sizes is not consulted for it.
  if (setting == "DSi.NANDPath") return valid_dsi_nand(path);
  if (std::find(allowed_sizes.begin(), allowed_sizes.end(), size) == allowed_sizes.end()) return false;
  const std::string bytes = TRY(bounded_bytes(path, kDsSystemFileLimit));
  if (bytes.size() != size) return false;
  return valid_ds_image(bytes, setting);
}

Result<bool> valid_dsi_nand(const stdfs::path& path) {
  const std::uint64_t size = TRY(checked_size(path));
  if (!valid_dsi_nand_size(size)) return false;
  const std::string head = TRY(read_header(path, 0, 512));
  // Fewer than 512 readable bytes, or 512 copies of one byte value, rule the image out.
  if (head.size() != 512 || std::all_of(head.begin(), head.end(), [&](char c) { return c == head.front(); }))
    return false;
  // The footer is tried in the last 64 bytes first, then at one fixed offset.
  if (valid_dsi_nand_footer(TRY(read_header(path, size - 64, 64)))) return true;
  return valid_dsi_nand_footer(TRY(read_header(path, 0xFF800, 64)));
}

Result<bool> ps3_executable(const stdfs::path& path) {
  const std::string header = TRY(read_header(path, 0, 128));
  if (header.size() < 64) return false;
  const std::uint64_t size = TRY(checked_size(path));
  // ps3_image gets a reader for further ranges of the same path, so it can pull more than the 128
  // header bytes when it needs them.
  return ps3_image(header, size, [&](std::uint64_t offset, std::size_t length) {
    return read_header(path, offset, length);
  });
}

}  // namespace launcher
