// Builders for the package-format tests: the real archive tools run as child
// processes, and a writer of stored RAR 4 and RAR 5 archives, since nothing
// installed here writes RAR. The RAR writer exposes the header fields the
// extractor looks at, so a test can make any of them wrong.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::fixtures {

// Runs a program found on PATH inside `cwd`, its output discarded; returns the
// exit status, or -1 when it could not start or did not exit normally.
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
bool tool_exists(std::string_view name);
// The failure text of a test that needs a tool not found on PATH. Such a test
// fails rather than skips, so a machine without the tool cannot pass unnoticed.
std::string missing_tool(std::string_view name);

void write_file(const std::filesystem::path& path, std::string_view bytes);
// write_file after creating the folders on the way to `path`.
void write_file_with_folders(const std::filesystem::path& path, std::string_view bytes);
// Throws when the file cannot be read, so a missing file fails the test.
std::string read_file(const std::filesystem::path& path);
// Empty while the file does not exist: for a wait on a file that a child
// creates and fills.
std::string read_file_if_present(const std::filesystem::path& path);

std::uint32_t crc32(std::string_view bytes);

// The SHA-256 of a file's bytes, 64 lower-case hex digits, streamed through
// the same digest the launcher uses, so a file of any size costs no memory.
std::string file_sha256_hex(const std::filesystem::path& path);

// `zip` (an archive without a comment) written to `path` with `gap` bytes
// that no entry uses before its central directory, left as a hole in the
// file: an archive as large as a test needs that takes almost no disk space.
void write_sparse_zip(const std::filesystem::path& path, std::string_view zip, std::uint64_t gap);
// A file of `size` bytes, all zero but `tail` at its end, as a hole.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size, std::string_view tail);

// ---- ZIP and tar, written by hand for what the real tools refuse to make ----

struct ZipEntry {
  ZipEntry(std::string name, std::string data, std::optional<std::uint32_t> unix_mode = std::nullopt,
           std::uint16_t flags = 0)
      : name(std::move(name)), data(std::move(data)), unix_mode(unix_mode), flags(flags) {}
  std::string name;
  std::string data;                        // stored as is
  std::optional<std::uint32_t> unix_mode;  // set: made on Unix, mode in the external attributes
  std::uint16_t flags = 0;                 // general purpose bits (bit 0: encrypted)
};
std::string write_zip(const std::vector<ZipEntry>& entries, std::string_view comment = "");

struct TarEntry {
  TarEntry(std::string name, char type = '0', std::string data = "",
           std::optional<std::uint64_t> size = std::nullopt, std::string link = "")
      : name(std::move(name)), type(type), data(std::move(data)), size(size), link(std::move(link)) {}
  std::string name;
  char type = '0';
  std::string data;
  std::optional<std::uint64_t> size;  // the header's size; unset: data's
  std::string link;
};
// `end_blocks` zero blocks close the archive, then zeros pad it to a multiple
// of `record` bytes (0: no padding).
std::string write_tar(const std::vector<TarEntry>& entries, std::size_t end_blocks = 2,
                      std::size_t record = 10240);

// ---- RAR ----

struct RarMember {
  std::string name;
  std::string data;  // stored as is
  bool directory = false;
  bool service = false;  // a service header (comment, streams) instead of a file

  // RAR 4: 0 MS-DOS, 1 OS/2, 2 Win32, 3 Unix, 4 Mac OS, 5 BeOS.
  // RAR 5: 0 Windows, 1 Unix. Unset: Unix.
  std::optional<std::uint8_t> host_os;
  // Unset: a Unix mode matching `directory`.
  std::optional<std::uint32_t> attributes;
  std::optional<std::uint32_t> crc;  // unset: the CRC32 of data
  std::optional<std::uint64_t> unpacked_size;
  std::optional<std::uint64_t> packed_size;  // the header's value; the data written stays `data`
  bool encrypted = false;
  bool split_before = false;
  bool split_after = false;
  bool solid = false;

  // RAR 4 only.
  std::uint8_t unpack_version = 29;
  std::uint8_t method = 0x30;
  std::uint8_t window_bits = 0;  // dictionary 64 KiB << bits
  bool unicode_name = false;     // the name written in RAR's 16-bit encoding
  bool large = false;            // 64-bit size fields

  // RAR 5 only.
  std::uint8_t rar5_method = 0;
  std::uint8_t rar5_version = 0;
  std::uint8_t dictionary_bits = 0;  // dictionary 128 KiB << bits
  bool write_crc = true;
  bool unknown_size = false;
  std::optional<std::array<std::uint8_t, 32>> blake2;
  std::optional<std::uint64_t> redirection;  // 1 Unix link .. 5 file copy
  std::string redirection_target;
};

struct RarArchive {
  // RAR 4: MHD_* flags of the main header. RAR 5: the archive flags.
  std::uint32_t archive_flags = 0;
  std::optional<std::uint64_t> volume_number;  // RAR 5
  bool encrypted_headers = false;              // RAR 5: an encryption header first
  bool end_header = true;
  std::uint32_t end_flags = 0;
  std::vector<RarMember> members;
};

std::string write_rar4(const RarArchive& archive);
std::string write_rar5(const RarArchive& archive);

}  // namespace launcher::fixtures
