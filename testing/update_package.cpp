/*
 * Builds gzip-compressed pax tar archives of update packages in memory with libarchive, and writes
 * files of application trees on disk. `write_tar_gz` opens a writer whose callback appends every
 * compressed byte to one string. It then writes a header per entry, plus data for regular files.
 * `check` turns any libarchive failure into an exception that carries the writer's error text.
 * `file_type` maps each entry kind to its tar type bits. `app_tree` gives a default entry list
 * that `write_tar_gz` can pack.
 */
#include "testing/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "testing/archive_builders.hpp"

namespace launcher::fixtures {
namespace {

// Reports the whole size as written, so libarchive never retries or fails a chunk.
la_ssize_t append(archive*, void* out, const void* bytes, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

// Statuses below `ARCHIVE_WARN` are failures; a warning passes.
void check(archive* writer, int status) {
  if (status < ARCHIVE_WARN)
    throw std::runtime_error(std::string("libarchive: ") + archive_error_string(writer));
}

mode_t file_type(PackageEntry::Kind kind) {
  switch (kind) {
    case PackageEntry::Kind::folder:
      return AE_IFDIR;
    case PackageEntry::Kind::symlink:
      return AE_IFLNK;
    case PackageEntry::Kind::fifo:
      return AE_IFIFO;
    case PackageEntry::Kind::char_device:
      return AE_IFCHR;
    case PackageEntry::Kind::file:
    case PackageEntry::Kind::hardlink:
      break;
  }
  // A hard link is stored with the regular file type; the link target set later marks it.
  return AE_IFREG;
}

}  // namespace

void write_tree_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) {
  write_file_with_folders(path, bytes);
  std::filesystem::permissions(path, mode);
}

std::string write_tar_gz(const std::vector<PackageEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  check(writer, archive_write_add_filter_gzip(writer));
  // The filter and format must be set before `archive_write_open2`, which takes `out` as its
  // client data.
  check(writer, archive_write_set_format_pax_restricted(writer));
  check(writer, archive_write_open2(writer, &out, nullptr, append, nullptr, nullptr));
  for (const PackageEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, file_type(e.kind));
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, e.mtime, 0);
    // Fixed owner ids and the entry's own mtime keep the bytes the same for any user.
    archive_entry_set_uid(entry, 1000);
    archive_entry_set_gid(entry, 1000);
    if (e.kind == PackageEntry::Kind::symlink) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.kind == PackageEntry::Kind::hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.kind == PackageEntry::Kind::char_device) archive_entry_set_rdev(entry, makedev(1, 3));
    // Only regular files carry data, and the header size must match the bytes written next, so
    // links, folders and devices declare 0.
    archive_entry_set_size(entry,
                           e.kind == PackageEntry::Kind::file ? static_cast<la_int64_t>(e.data.size()) : 0);
    check(writer, archive_write_header(writer, entry));
    // An empty file writes only its header.
    if (e.kind == PackageEntry::Kind::file && !e.data.empty() &&
        archive_write_data(writer, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size()))
      throw std::runtime_error("libarchive: short write");
    archive_entry_free(entry);
  }
  // Closing flushes the last compressed block and gzip trailer into `out`; the string is
  // incomplete before this.
  check(writer, archive_write_close(writer));
  archive_write_free(writer);
  return out;
}

std::vector<PackageEntry> app_tree(const std::string& top, const std::string& executable,
                                   const std::string& version) {
  using Kind = PackageEntry::Kind;
  // Folders come before their contents, and `notes.txt` before its hard link. The hard link names
  // the full archive path, while the symbolic link's target is relative to its folder.
  return {
      {top + "/", Kind::folder, "", 0755},
      {top + "/.launcher-install", Kind::file, "", 0644},
      {top + "/" + executable, Kind::file, "#!/bin/sh\necho " + version + "\n", 0755},
      {top + "/share/", Kind::folder, "", 0750},
      {top + "/share/notes.txt", Kind::file, "notes of " + version + "\n", 0640},
      {top + "/share/current", Kind::symlink, "", 0777, "notes.txt"},
      {top + "/share/same-notes.txt", Kind::hardlink, "", 0640, top + "/share/notes.txt"},
      {top + "/lib/readonly/", Kind::folder, "", 0555},
  };
}

}  // namespace launcher::fixtures
