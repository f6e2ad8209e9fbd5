#include "testing/rar_mutation.hpp"

#include <blake2.h>
#include <fcntl.h>
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "archive/archive_rar.hpp"
#include "testing/rar_decode.hpp"

namespace launcher::fixtures {

namespace stdfs = std::filesystem;

namespace {

// splitmix64: the same mutants on every machine and library.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Below `bound`, which is not 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

struct Mutant {
  enum class Kind { none, flip, change, cut } kind = Kind::none;
  std::size_t offset = 0;
  std::uint8_t mask = 0;  // flip and change: what the byte is xored with

  std::string apply(std::string packed) const {
    if (kind == Kind::none) return packed;
    if (kind == Kind::cut) return packed.substr(0, offset);
    packed[offset] = static_cast<char>(packed[offset] ^ mask);
    return packed;
  }
  std::string label() const {
    char text[64];
    switch (kind) {
      case Kind::none:
        std::snprintf(text, sizeof text, "the stream as it is");
        break;
      case Kind::flip:
        std::snprintf(text, sizeof text, "bit flip 0x%02x at %zu", mask, offset);
        break;
      case Kind::change:
        std::snprintf(text, sizeof text, "byte xor 0x%02x at %zu", mask, offset);
        break;
      case Kind::cut:
        std::snprintf(text, sizeof text, "cut at %zu", offset);
        break;
    }
    return text;
  }
};

std::vector<Mutant> make_mutants(const MutationCase& c, std::size_t size) {
  Numbers numbers(c.seed);
  // First the stream unchanged, which both must decode to the same bytes.
  std::vector<Mutant> mutants{Mutant{}};
  if (size == 0) return mutants;
  const std::size_t focus_end = std::min(c.focus_end, size);
  const bool focused = c.focus_begin < focus_end;
  for (int i = 0; i < c.mutants; ++i) {
    const bool in_focus = focused && i % 2 == 0;
    const std::size_t from = in_focus ? c.focus_begin : 0;
    const std::size_t to = in_focus ? focus_end : size;
    Mutant m;
    m.offset = from + numbers.below(to - from);
    const auto kind = numbers.below(10);
    if (kind < 4) {
      m.kind = Mutant::Kind::flip;
      m.mask = static_cast<std::uint8_t>(1u << numbers.below(8));
    } else if (kind < 8 || m.offset == 0) {
      m.kind = Mutant::Kind::change;
      m.mask = static_cast<std::uint8_t>(1 + numbers.below(255));
    } else {
      m.kind = Mutant::Kind::cut;
    }
    mutants.push_back(m);
  }
  return mutants;
}

// One mutant's stream in a batch archive: the case's members up to the
// last one judged, the target's packed data mutated.
struct Group {
  std::size_t mutant = 0;
  std::vector<RarMember> members;
};

// The CRC32 and BLAKE2sp of a file's bytes.
struct Checksums {
  std::uint32_t crc = 0;
  std::array<std::uint8_t, 32> blake2{};
};

// What a batch found for one judged member of one group.
struct Judged {
  bool counted = false;  // unar wrote its whole stated size
  bool ours_ok = false;
  bool same = false;
  std::uint64_t ours_bytes = 0;
  std::string difference;  // where ours and unar's differ, for the report
};

std::size_t last_judged(const MutationCase& c) {
  return c.through.value_or(c.target);
}

bool rar15_solid(const MutationCase& c) {
  if (c.version != 4 || !(c.archive_flags & 0x08)) return false;
  return std::any_of(c.stream.begin(), c.stream.end(),
                     [](const RarMember& m) { return m.unpack_version < 20; });
}

std::string write_archive(const MutationCase& c, const std::vector<Group>& groups) {
  RarArchive archive;
  archive.archive_flags = c.archive_flags;
  for (const auto& g : groups)
    archive.members.insert(archive.members.end(), g.members.begin(), g.members.end());
  return c.version == 4 ? write_rar4(archive) : write_rar5(archive);
}

Checksums checksums_of(const stdfs::path& file) {
  Checksums sums;
  blake2sp_state state;
  blake2sp_init(&state, sums.blake2.size());
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    sums.crc = lzma_crc32(reinterpret_cast<const std::uint8_t*>(chunk.data()), got, sums.crc);
    blake2sp_update(&state, reinterpret_cast<const std::uint8_t*>(chunk.data()), got);
  }
  blake2sp_final(&state, sums.blake2.data(), sums.blake2.size());
  return sums;
}

// Gives `m` the checksums its header carries, of these bytes.
void set_checksums(RarMember& m, const Checksums& sums) {
  m.crc = sums.crc;
  if (m.blake2) m.blake2 = sums.blake2;
}

// Compares the bytes ours hands over, as they come, with unar's file.
class Comparison {
 public:
  explicit Comparison(const stdfs::path& file) : in_(file, std::ios::binary) {}

  void take(std::span<const std::uint8_t> bytes) {
    if (!difference_.empty()) return;
    buffer_.resize(bytes.size());
    in_.read(buffer_.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(in_.gcount());
    const std::size_t common = std::min(got, bytes.size());
    const auto* ours = reinterpret_cast<const char*>(bytes.data());
    const auto at = static_cast<std::size_t>(std::mismatch(ours, ours + common, buffer_.data()).first - ours);
    if (at < common || got < bytes.size()) {
      difference_ = "first different byte at " + std::to_string(compared_ + at);
      return;
    }
    compared_ += bytes.size();
  }

  // Whether unar's file held nothing more than ours.
  bool finish() {
    if (!difference_.empty()) return false;
    if (in_.peek() != std::char_traits<char>::eof()) {
      difference_ = "ours ends at " + std::to_string(compared_) + ", unar's goes on";
      return false;
    }
    return true;
  }
  const std::string& difference() const { return difference_; }

 private:
  std::ifstream in_;
  std::vector<char> buffer_;
  std::uint64_t compared_ = 0;
  std::string difference_;
};

// unar extracts the groups into `folder`. Its exit status says nothing
// that the sizes of what it wrote do not; but a mutant can crash it, and
// then it goes on in another run from the group after the newest it wrote
// a file of.
void run_unar(const MutationCase& c, const std::vector<Group>& groups, const stdfs::path& archive,
              const stdfs::path& folder) {
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  for (std::size_t from = 0; from < groups.size();) {
    write_file(archive,
               write_archive(
                   c, std::vector<Group>(groups.begin() + static_cast<std::ptrdiff_t>(from), groups.end())));
    const int status = run_tool(
        {"unar", "-q", "-f", "-D", "-nr", "-k", "skip", "-o", folder.string(), archive.string()}, folder);
    if (status != -1) return;
    std::size_t newest = from;
    for (std::size_t g = from; g < groups.size(); ++g) {
      for (const auto& m : groups[g].members) {
        if (stdfs::exists(folder / m.name)) newest = g;
      }
    }
    from = newest + 1;
  }
}

// unar judges the groups (each target stating `stated[i]` bytes), then
// ours decodes them from an archive whose checksums are those of unar's
// bytes and whose targets state their size as the case does; the groups
// keep those checksums and sizes. One row per group, one entry per judged
// member.
std::vector<std::vector<Judged>> judge(const MutationCase& c, std::vector<Group>& groups,
                                       const std::vector<std::uint64_t>& stated, const stdfs::path& work) {
  const bool unknown_size = c.stream[c.target].unknown_size;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i].members[c.target].unpacked_size = stated[i];
    groups[i].members[c.target].unknown_size = false;
  }
  const stdfs::path unar_folder = work / "unar";
  run_unar(c, groups, work / "mutants.rar", unar_folder);

  // Every member unar wrote whole gets the checksums of its bytes: the
  // judged ones, and those before them, which the test encoders leave
  // without.
  const std::size_t judged_members = last_judged(c) - c.target + 1;
  std::vector<std::vector<Judged>> judged(groups.size(), std::vector<Judged>(judged_members));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t k = 0; k <= last_judged(c); ++k) {
      RarMember& m = groups[i].members[k];
      const stdfs::path file = unar_folder / m.name;
      std::error_code error;
      const bool whole =
          stdfs::is_regular_file(file, error) && stdfs::file_size(file, error) == *m.unpacked_size;
      if (whole) set_checksums(m, checksums_of(file));
      if (k >= c.target) judged[i][k - c.target].counted = whole;
    }
    groups[i].members[c.target].unknown_size = unknown_size;
  }
  const stdfs::path ours_archive = work / "judged.rar";
  write_file(ours_archive, write_archive(c, groups));

  // Member i of the archive is member i % per_group of group i / per_group.
  const std::size_t per_group = last_judged(c) + 1;
  std::vector<std::unique_ptr<Comparison>> comparisons(groups.size() * per_group);
  const auto comparison = [&](std::size_t index) -> Comparison& {
    if (!comparisons[index]) {
      const auto& m = groups[index / per_group].members[index % per_group];
      comparisons[index] = std::make_unique<Comparison>(unar_folder / m.name);
    }
    return *comparisons[index];
  };
  const auto decoded =
      decode_rar_archive(ours_archive, [&](std::size_t index, std::span<const std::uint8_t> bytes) {
        if (index % per_group >= c.target) comparison(index).take(bytes);
        return true;
      });
  if (!decoded) throw std::runtime_error("the judged archive does not walk");
  for (const auto& member : decoded->members) {
    if (member.index % per_group < c.target) continue;
    Judged& j = judged[member.index / per_group][member.index % per_group - c.target];
    j.ours_ok = !member.failure;
    j.ours_bytes = member.bytes;
    if (j.ours_ok && j.counted) {
      j.same = comparison(member.index).finish();
      j.difference = comparison(member.index).difference();
    }
    comparisons[member.index].reset();
  }
  return judged;
}

// As many streams in one batch as keep unar's output near 256 MiB.
std::size_t groups_per_batch(const MutationCase& c) {
  if (rar15_solid(c)) return 1;
  std::uint64_t stream_bytes = 1;
  for (std::size_t i = 0; i <= last_judged(c); ++i) stream_bytes += c.stream[i].unpacked_size.value_or(0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (std::uint64_t{256} << 20) / stream_bytes));
}

constexpr std::size_t kAgreedStreams = 3;

}  // namespace

MutationReport run_mutation_case(const MutationCase& c, const stdfs::path& work) {
  if (last_judged(c) >= c.stream.size() || c.target > last_judged(c))
    throw std::invalid_argument("no such member");
  const RarMember& target = c.stream[c.target];
  if (target.unknown_size && last_judged(c) != c.target)
    throw std::invalid_argument("a target of unknown size is the last member judged");
  for (std::size_t k = 0; k <= last_judged(c); ++k) {
    if (!c.stream[k].unpacked_size) throw std::invalid_argument("a member states no size");
  }
  const auto mutants = make_mutants(c, target.data.size());

  std::vector<Group> all;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    Group g;
    g.mutant = i;
    g.members.assign(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(last_judged(c)) + 1);
    for (std::size_t k = 0; k < g.members.size(); ++k) {
      char name[48];
      std::snprintf(name, sizeof name, "s%04zu.m%zu", i, k);
      g.members[k].name = name;
    }
    g.members.front().solid = false;
    g.members[c.target].data = mutants[i].apply(target.data);
    all.push_back(std::move(g));
  }

  MutationReport report;
  report.mutants = static_cast<int>(mutants.size()) - 1;
  RarArchive agreed;
  agreed.archive_flags = c.archive_flags;
  std::size_t agreed_streams = 0;
  const std::size_t batch = groups_per_batch(c);
  for (std::size_t from = 0; from < all.size(); from += batch) {
    std::vector<Group> groups(all.begin() + static_cast<std::ptrdiff_t>(from),
                              all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + batch)));
    std::vector<std::uint64_t> stated(groups.size(), *target.unpacked_size);
    auto judged = judge(c, groups, stated, work);
    if (target.unknown_size) {
      // Ours ended the stream elsewhere than the size unar was given: unar
      // judges again at the size ours found.
      std::vector<Group> again;
      std::vector<std::uint64_t> again_stated;
      std::vector<std::size_t> where;
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (!judged[i][0].ours_ok || judged[i][0].ours_bytes == stated[i]) continue;
        again.push_back(groups[i]);
        again_stated.push_back(judged[i][0].ours_bytes);
        where.push_back(i);
      }
      if (!again.empty()) {
        auto rejudged = judge(c, again, again_stated, work);
        for (std::size_t k = 0; k < where.size(); ++k) {
          judged[where[k]] = std::move(rejudged[k]);
          groups[where[k]] = std::move(again[k]);
        }
      }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string mutant =
          "mutant " + std::to_string(groups[i].mutant) + " (" + mutants[groups[i].mutant].label() + ")";
      bool all_same = true;
      for (std::size_t k = 0; k < judged[i].size(); ++k) {
        const Judged& j = judged[i][k];
        if (!j.counted || !j.ours_ok || j.same) {
          all_same = all_same && j.counted && j.ours_ok;
          continue;
        }
        all_same = false;
        report.disagreements.push_back(mutant + ", member " + std::to_string(c.target + k) + ": " +
                                       j.difference);
      }
      if (groups[i].mutant == 0) {
        report.unchanged_agrees = all_same;
        continue;
      }
      if (!judged[i][0].counted) continue;
      ++report.counted;
      if (!judged[i][0].ours_ok) continue;
      ++report.decoded;
      if (!all_same || agreed_streams == (rar15_solid(c) ? 1 : kAgreedStreams)) continue;
      agreed.members.insert(agreed.members.end(), groups[i].members.begin(), groups[i].members.end());
      ++agreed_streams;
    }
  }
  if (!agreed.members.empty()) report.agreed = c.version == 4 ? write_rar4(agreed) : write_rar5(agreed);
  return report;
}

MutationCase sample_case(std::string name, const stdfs::path& archive, std::size_t target,
                         std::optional<std::size_t> through) {
  fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
  auto walked = walk_rar(reader);
  const std::size_t last = through.value_or(target);
  if (!walked || last >= walked->members.size() || target > last)
    throw std::runtime_error("the sample does not walk");
  const RarArchiveInfo& info = *walked;
  const std::string bytes = read_file(archive);

  // Back to the member that starts the stream, over stored members and
  // folders, which leave it as it is; on to the last member judged.
  std::size_t first = target;
  while (first > 0 && info.members[first].continues) {
    --first;
    while (first > 0 && !rar_decoder_method(info.members[first], info.version)) --first;
  }
  MutationCase c;
  c.name = std::move(name);
  c.version = info.version;
  c.archive_flags = info.version == 4 && info.solid ? 0x08 : 0;
  for (std::size_t i = first; i <= last; ++i) {
    const auto& m = info.members[i];
    if (!rar_decoder_method(m, info.version)) continue;
    if (i == target) c.target = c.stream.size();
    RarMember f;
    f.data = bytes.substr(m.data_offset, m.packed_size);
    f.unpacked_size = m.unpacked_size;
    f.crc = m.crc32;
    f.solid = m.solid;
    if (info.version == 4) {
      f.method = static_cast<std::uint8_t>(m.method);
      f.unpack_version = static_cast<std::uint8_t>(m.unpack_version);
      while ((std::uint64_t{64} << 10 << f.window_bits) < m.dictionary_bytes) ++f.window_bits;
    } else {
      f.rar5_method = static_cast<std::uint8_t>(m.method);
      f.rar5_version = static_cast<std::uint8_t>(m.unpack_version - 50);
      while ((std::uint64_t{128} << 10 << f.dictionary_bits) < m.dictionary_bytes) ++f.dictionary_bits;
      f.write_crc = m.crc32.has_value();
      f.blake2 = m.blake2sp;
    }
    c.stream.push_back(std::move(f));
  }
  if (c.stream.size() > c.target + 1) c.through = c.stream.size() - 1;
  return c;
}

}  // namespace launcher::fixtures
