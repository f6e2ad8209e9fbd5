/*
 * Makes test inputs: it runs external archive tools as child processes, reads and writes files,
 * and builds ZIP, tar, RAR 4 and RAR 5 archives in memory byte by byte. The archive writers store
 * data uncompressed and build headers from small little-endian and variable-length integer
 * helpers, with crc32 supplying the checksums each format carries. The sparse writers place
 * finished bytes at offsets with pwrite, so the ranges they skip stay holes in the file. The
 * builders return whole archives as strings, which callers then write to disk.
 */
#include "testing/archive_builders.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/digest.hpp"

extern char** environ;

namespace launcher::fixtures {

int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to /dev/null so tool output stays out of test logs; stdin is inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A non-portable extension; the directory change happens in the child only, so the test's own
  // working directory is untouched.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal interrupting the wait is retried rather than reported as a failed tool.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool tool_exists(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  // PATH entries are tried in order; an empty entry yields the bare name, which access resolves
  // against the current directory: "/usr/bin::/bin" checks /usr/bin/name, name, then /bin/name.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string missing_tool(std::string_view name) {
  return std::string(name) + " is not on PATH; scripts/setup installs it";
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open ignores the write and stays failed, so this one check covers both
  // opening and writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file_with_folders(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_file_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unopened file gives a stream buffer that is at its end at once, so the result is empty
  // instead of an exception.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_sha256_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  // The last short read ends the loop, but gcount still holds its byte count, so those bytes are
  // hashed first; a size that is an exact multiple of the buffer ends with one empty update.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.finish_hex().value();
}

namespace {

void write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // pwrite may write fewer bytes than asked, so the view and the offset both advance until
    // everything is written; a zero return is treated as failure so the loop cannot spin.
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written <= 0) throw std::runtime_error("cannot write a sparse file");
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

// Owns a write-only descriptor to a truncated file and closes it on every exit, including a throw
// from write_at.
struct SparseFile {
  explicit SparseFile(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~SparseFile() { ::close(fd); }
  int fd;
};

}  // namespace

void write_sparse_zip(const std::filesystem::path& path, std::string_view zip, std::uint64_t gap) {
  constexpr std::size_t kEndRecord = 22;
  // The end record is exactly 22 bytes only when the comment is empty, so its signature is looked
  // for 22 bytes from the end.
  if (zip.size() < kEndRecord || zip.substr(zip.size() - kEndRecord, 4) != std::string_view("PK\x05\x06", 4))
    throw std::runtime_error("not a ZIP archive without a comment");
  std::string end(zip.substr(zip.size() - kEndRecord));
  std::uint64_t directory = 0;
  // The central directory's offset is at bytes 16 to 19 of the end record, least significant byte
  // first.
  for (int i = 3; i >= 0; --i) directory = directory << 8 | static_cast<std::uint8_t>(end[16 + i]);
  const std::uint64_t moved = directory + gap;
  if (moved > 0xFFFFFFFFu) throw std::runtime_error("the gap needs ZIP64");
  for (int i = 0; i < 4; ++i) end[16 + i] = static_cast<char>(moved >> (8 * i) & 0xFF);
  SparseFile file(path);
  // With the directory at 100 and a gap of 1000, moved is 1100: bytes 0 to 99 go at 0, the
  // directory at 1100, the rewritten end record right after it, and 100 to 1099 are never written,
  // so they stay a hole.
  write_at(file.fd, zip.substr(0, directory), 0);
  const std::string_view rest = zip.substr(directory, zip.size() - kEndRecord - directory);
  write_at(file.fd, rest, moved);
  write_at(file.fd, end, moved + rest.size());
}

void write_sparse_file(const std::filesystem::path& path, std::uint64_t size, std::string_view tail) {
  if (tail.size() > size) throw std::runtime_error("the tail is longer than the file");
  SparseFile file(path);
  // ftruncate extends the file without writing, leaving a hole before the tail: size 10 and tail
  // "ab" put the tail at bytes 8 and 9.
  if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size a file");
  write_at(file.fd, tail, size - tail.size());
}

std::uint32_t crc32(std::string_view bytes) {
  // The table is built once, on the first call, as the reflected CRC-32 table that ZIP and RAR
  // checksums use.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting the result gives 0 for empty input.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
  // Lowest byte first, and only `bytes` of them: 0x0102 in two bytes is 02 01, and higher bytes
  // are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_vint(std::string& out, std::uint64_t value) {
  // Seven bits per byte, lowest group first, the top bit marking that more follow: 300 becomes AC
  // 02. The do-while writes one zero byte for zero.
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

// UTF-8 to UTF-16 code units; the builder only ever sees valid text.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    int extra;
    // The lead byte fixes how many continuation bytes follow and which of its low bits belong to
    // the code point; each continuation byte adds six bits.
    if (b < 0x80) {
      cp = b, extra = 0;
    } else if (b < 0xE0) {
      cp = b & 0x1F, extra = 1;
    } else if (b < 0xF0) {
      cp = b & 0x0F, extra = 2;
    } else {
      cp = b & 0x07, extra = 3;
    }
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += 1 + extra;
    // Code points above 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

// RAR 4's name field for a Unicode name: an ASCII stand-in, a zero byte, then
// every code unit written in full (mode 2 of the encoding).
std::string rar4_unicode_name(std::string_view name) {
  const auto units = utf16_units(name);
  std::string out;
  for (auto unit : units) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '_');
  out.push_back('\0');
  out.push_back('\0');  // high byte
  // 0xAA holds four 2-bit fields of 2, one per following unit, each unit written as two
  // little-endian bytes; a final group of fewer than four units keeps the same flag byte.
  for (std::size_t i = 0; i < units.size(); i += 4) {
    out.push_back(static_cast<char>(0xAA));
    for (std::size_t k = i; k < std::min(units.size(), i + 4); ++k) put_le(out, units[k], 2);
  }
  return out;
}

std::string rar4_block(std::uint8_t type, std::uint16_t flags, const std::string& body) {
  std::string header;
  header.push_back(static_cast<char>(type));
  put_le(header, flags, 2);
  // The size counts the seven bytes of CRC, type, flags and size as well as the body, so an empty
  // body gives 7.
  put_le(header, body.size() + 7, 2);
  header += body;
  std::string out;
  // The low 16 bits of the CRC32 over everything after the CRC field are placed in front.
  put_le(out, crc32(header) & 0xFFFF, 2);
  return out + header;
}

std::string rar4_member(const RarMember& m) {
  const std::string name = m.unicode_name ? rar4_unicode_name(m.name) : m.name;
  const std::uint64_t packed = m.packed_size.value_or(m.data.size());
  const std::uint64_t unpacked = m.unpacked_size.value_or(m.data.size());
  std::uint16_t flags = 0x8000;
  if (m.split_before) flags |= 0x01;
  if (m.split_after) flags |= 0x02;
  if (m.encrypted) flags |= 0x04;
  if (m.solid) flags |= 0x10;
  // A directory sets all three dictionary bits; otherwise window_bits fills bits 5 to 7.
  flags |= m.directory ? 0xE0 : static_cast<std::uint16_t>((m.window_bits & 7) << 5);
  if (m.large) flags |= 0x100;
  if (m.unicode_name) flags |= 0x200;
  const std::uint32_t attributes = m.attributes.value_or(m.directory ? 040755 : 0100644);
  std::string body;
  put_le(body, packed & 0xFFFFFFFF, 4);
  put_le(body, unpacked & 0xFFFFFFFF, 4);
  body.push_back(static_cast<char>(m.host_os.value_or(3)));
  put_le(body, m.crc.value_or(crc32(m.data)), 4);
  put_le(body, 0x5A210000, 4);  // a DOS time in 2025
  body.push_back(static_cast<char>(m.unpack_version));
  body.push_back(static_cast<char>(m.method));
  put_le(body, name.size(), 2);
  put_le(body, attributes, 4);
  // The sizes' high halves go after the attributes and before the name; without the large flag
  // only the low 32 bits are written.
  if (m.large) {
    put_le(body, packed >> 32, 4);
    put_le(body, unpacked >> 32, 4);
  }
  body += name;
  // The bytes written are always `data`, whatever packed_size says, so a header can disagree with
  // what follows it.
  return rar4_block(m.service ? 0x7A : 0x74, flags, body) + m.data;
}

std::string rar5_block(const std::string& header) {
  std::string sized;
  // The CRC covers the size field and the header; the size counts the header only.
  put_vint(sized, header.size());
  sized += header;
  std::string out;
  put_le(out, crc32(sized), 4);
  return out + sized;
}

std::string rar5_record(std::uint64_t type, const std::string& data) {
  std::string typed;
  put_vint(typed, type);
  typed += data;
  std::string out;
  put_vint(out, typed.size());
  return out + typed;
}

std::string rar5_member(const RarMember& m) {
  std::string extra;
  // Extra records follow in this order: encryption (type 1), hash (type 2), redirection (type 5).
  if (m.encrypted) {
    std::string data;
    put_vint(data, 0);                // version
    put_vint(data, 0);                // flags
    data.push_back(15);               // KDF count
    data += std::string(32, '\x11');  // salt and IV
    extra += rar5_record(1, data);
  }
  if (m.blake2) {
    std::string data;
    put_vint(data, 0);
    data.append(reinterpret_cast<const char*>(m.blake2->data()), m.blake2->size());
    extra += rar5_record(2, data);
  }
  if (m.redirection) {
    std::string data;
    put_vint(data, *m.redirection);
    put_vint(data, 0);
    put_vint(data, m.redirection_target.size());
    data += m.redirection_target;
    extra += rar5_record(5, data);
  }
  std::uint64_t file_flags = 0;
  if (m.directory) file_flags |= 0x1;
  // The CRC flag and the CRC itself appear only for non-directories with write_crc.
  if (m.write_crc && !m.directory) file_flags |= 0x4;
  if (m.unknown_size) file_flags |= 0x8;
  std::string body;
  put_vint(body, file_flags);
  put_vint(body, m.unpacked_size.value_or(m.data.size()));
  put_vint(body, m.attributes.value_or(m.directory ? 040755 : 0100644));
  if (m.write_crc && !m.directory) put_le(body, m.crc.value_or(crc32(m.data)), 4);
  // Version fills bits 0 to 5, solid bit 6, method bits 7 to 9, dictionary bits 10 to 13: version
  // 0, solid, method 3 and dictionary 2 give 0x9C0.
  const std::uint64_t compression = (m.rar5_version & 0x3F) | (m.solid ? 0x40 : 0) |
                                    (static_cast<std::uint64_t>(m.rar5_method & 7) << 7) |
                                    (static_cast<std::uint64_t>(m.dictionary_bits & 15) << 10);
  put_vint(body, compression);
  put_vint(body, m.host_os.value_or(1));
  put_vint(body, m.name.size());
  body += m.name;
  // 0x2, a data size follows, is always set; 0x1 announces the extra area, whose size is then
  // written.
  std::uint64_t header_flags = 0x2;
  if (!extra.empty()) header_flags |= 0x1;
  if (m.split_before) header_flags |= 0x8;
  if (m.split_after) header_flags |= 0x10;
  std::string header;
  // Order: type (2 file, 3 service), flags, optional extra size, data size, then the file fields
  // and the extra area.
  put_vint(header, m.service ? 3 : 2);
  put_vint(header, header_flags);
  if (!extra.empty()) put_vint(header, extra.size());
  put_vint(header, m.packed_size.value_or(m.data.size()));
  header += body + extra;
  return rar5_block(header) + m.data;
}

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries, std::string_view comment) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::uint64_t offset = out.size();
    const std::uint32_t crc = crc32(e.data);
    // These fields are the same in the local header and the central entry, so they are built once
    // for both. put_le cuts sizes and offsets to 32 bits and counts to 16; nothing writes ZIP64.
    std::string common;
    put_le(common, 20, 2);  // version needed
    put_le(common, e.flags, 2);
    put_le(common, 0, 2);  // stored
    put_le(common, 0, 4);  // time and date
    put_le(common, crc, 4);
    put_le(common, e.data.size(), 4);
    put_le(common, e.data.size(), 4);
    put_le(common, e.name.size(), 2);
    put_le(common, 0, 2);  // extra length
    out += std::string("PK\x03\x04", 4) + common + e.name + e.data;
    directory += std::string("PK\x01\x02", 4);
    // With a Unix mode, version made by puts Unix as host in the high byte over version 30, so the
    // mode in the upper 16 bits of the external attributes applies.
    put_le(directory, e.unix_mode ? (3 << 8) | 30 : 20, 2);
    directory += common;
    put_le(directory, 0, 2);  // comment length
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, e.unix_mode ? static_cast<std::uint64_t>(*e.unix_mode) << 16 : 0, 4);
    put_le(directory, offset, 4);
    directory += e.name;
  }
  // The directory is built alongside the entries and appended after all of them, so its offset is
  // the size of the local parts.
  const std::uint64_t directory_offset = out.size();
  out += directory;
  out += std::string("PK\x05\x06", 4);
  put_le(out, 0, 4);
  put_le(out, entries.size(), 2);
  put_le(out, entries.size(), 2);
  put_le(out, directory.size(), 4);
  put_le(out, directory_offset, 4);
  put_le(out, comment.size(), 2);
  out += comment;
  return out;
}

namespace {

void put_octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
  // Writes width-1 zero-padded octal digits and leaves the field's last byte as the block's zero:
  // width 8 and 0644 give "0000644". Digits that do not fit are dropped from the top.
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value != 0; value >>= 3)
    digits[i] = static_cast<char>('0' + (value & 7));
  block.replace(at, width - 1, digits);
}

std::string tar_header(const TarEntry& e) {
  std::string block(512, '\0');
  // Names and links over 100 bytes are cut to 100, with no extension header.
  block.replace(0, std::min<std::size_t>(e.name.size(), 100), e.name.substr(0, 100));
  put_octal(block, 100, 8, e.type == '5' ? 0755 : 0644);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, e.size.value_or(e.data.size()));
  put_octal(block, 136, 12, 1700000000);
  // The checksum is summed with its own field as spaces; the sum then fills the first six bytes,
  // leaving the last two spaces.
  block.replace(148, 8, std::string(8, ' '));
  block[156] = e.type;
  block.replace(157, std::min<std::size_t>(e.link.size(), 100), e.link.substr(0, 100));
  block.replace(257, 8,
                std::string("ustar\0"
                            "00",
                            8));
  std::uint64_t sum = 0;
  for (unsigned char c : block) sum += c;
  put_octal(block, 148, 7, sum);
  return block;
}

}  // namespace

std::string write_tar(const std::vector<TarEntry>& entries, std::size_t end_blocks, std::size_t record) {
  std::string out;
  for (const auto& e : entries) {
    out += tar_header(e) + e.data;
    // Zeros pad data to a whole 512-byte block: 700 bytes get 324.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(512 * end_blocks, '\0');
  // One 700-byte entry makes 1536 bytes, two end blocks 2560, and a 10240-byte record adds 7680
  // zeros.
  if (record != 0) out.append((record - out.size() % record) % record, '\0');
  return out;
}

std::string write_rar4(const RarArchive& archive) {
  std::string out("Rar!\x1a\x07\x00", 7);
  out += rar4_block(0x73, static_cast<std::uint16_t>(archive.archive_flags), std::string(6, '\0'));
  for (const auto& member : archive.members) out += rar4_member(member);
  // The end header always carries 0x4000 as well as end_flags.
  if (archive.end_header) out += rar4_block(0x7B, static_cast<std::uint16_t>(0x4000 | archive.end_flags), "");
  return out;
}

std::string write_rar5(const RarArchive& archive) {
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  // The encryption header, type 4, goes before the main header.
  if (archive.encrypted_headers) {
    std::string header;
    put_vint(header, 4);
    put_vint(header, 0);
    put_vint(header, 0);  // version
    put_vint(header, 0);  // flags
    header.push_back(15);
    header += std::string(16, '\x22');
    out += rar5_block(header);
  }
  std::string main;
  put_vint(main, 1);
  put_vint(main, 0);
  // A volume number adds flag 0x2 and is written after the flags.
  std::uint64_t flags = archive.archive_flags;
  if (archive.volume_number) flags |= 0x2;
  put_vint(main, flags);
  if (archive.volume_number) put_vint(main, *archive.volume_number);
  out += rar5_block(main);
  for (const auto& member : archive.members) out += rar5_member(member);
  if (archive.end_header) {
    std::string end;
    put_vint(end, 5);
    put_vint(end, 0);
    put_vint(end, archive.end_flags);
    out += rar5_block(end);
  }
  return out;
}

}  // namespace launcher::fixtures
