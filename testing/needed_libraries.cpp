/*
 * Reads a program's DT_NEEDED names straight from its ELF file, with seeks and fixed-size reads.
 * It checks the ELF header, scans the section headers for the first dynamic section, loads the
 * string table that section links to, and walks the dynamic entries up to DT_NULL. Any failed read
 * or out-of-range index gives no result rather than a partial list.
 */
#include "testing/needed_libraries.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace launcher::testing {
namespace {

template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  // The stream state after the read tells whether all sizeof out bytes arrived, so a file cut
  // short fails here.
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), sizeof out));
}

bool read_bytes_at(std::ifstream& in, std::uint64_t offset, std::uint64_t size, std::string& out) {
  out.resize(size);
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

}  // namespace

std::optional<std::vector<std::string>> needed_libraries(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr header{};
  if (!read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  const auto section = [&](std::uint64_t index) -> std::optional<Elf64_Shdr> {
    Elf64_Shdr found{};
    if (index >= header.e_shnum || !read_at(in, header.e_shoff + index * sizeof found, found))
      return std::nullopt;
    return found;
  };
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const auto dynamic = section(i);
    if (!dynamic) return std::nullopt;
    if (dynamic->sh_type != SHT_DYNAMIC) continue;
    // The dynamic section names its string table through sh_link.
    const auto strings = section(dynamic->sh_link);
    std::string table;
    if (!strings || !read_bytes_at(in, strings->sh_offset, strings->sh_size, table)) return std::nullopt;
    std::vector<std::string> needed;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!read_at(in, dynamic->sh_offset + at, entry)) return std::nullopt;
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      // A name offset past the end of the string table drops the whole result.
      if (entry.d_un.d_val >= table.size()) return std::nullopt;
      needed.emplace_back(table.c_str() + entry.d_un.d_val);
    }
    // Only the first dynamic section is read.
    return needed;
  }
  return std::nullopt;
}

}  // namespace launcher::testing
