// RAR decoding of every method against unar on the same files in the same
// run. Both sides decode every member of the archive and check its CRC32
// without writing a file: ours hands the bytes to a counting sink, in
// archive order through one decoder as the package path decodes them, and
// unar writes them to standard output (`unar -o -`), sent to /dev/null.
//
// The archives: RAR 1.5 and 2.0 samples (100 KB each, where unar's start
// dominates) and larger streams the test encoders write (2.0 with audio
// blocks); libarchive's RAR 2.9 samples of several LZ blocks (20 MB) and of
// PPM and LZ blocks in turn (241 MB), a solid sample and a larger solid
// stream of the test encoder; RAR 5's 64 MiB member with a 32 MiB
// dictionary and a solid stream the test encoder writes. A smoke run takes
// tiny archives instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "bench/work_dir.hpp"
#include "testing/archive_builders.hpp"
#include "testing/rar15_rar20_encoder.hpp"
#include "testing/rar29_encoder.hpp"
#include "testing/rar50_encoder.hpp"
#include "testing/rar_decode.hpp"
#include "testing/rar_plans.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using Op = fixtures::Rar50Op;

const stdfs::path kFixtures(LAUNCHER_FIXTURES_DIR);

// Where the encoders' archives go, once per run.
const stdfs::path& work() {
  static const bench::WorkDir dir("LAUNCHER_RAR_BENCH_DIR", "rar-bench");
  return dir.path();
}

// Writes `archive` under `name` unless a kept work folder has it already.
stdfs::path written(const std::string& name, const std::function<std::string()>& archive) {
  const stdfs::path path = work() / name;
  if (!stdfs::exists(path)) fixtures::write_file(path, archive());
  return path;
}

fixtures::Rar20Block lz_block(std::vector<fixtures::LzStep> steps) {
  fixtures::Rar20Block block;
  block.steps = std::move(steps);
  return block;
}

// RAR 1.5 or 2.0 members of text-like literals and matches, `steps` each.
stdfs::path old_method_archive(const std::string& name, bool rar15, std::size_t members, std::size_t steps) {
  return written(name, [&] {
    fixtures::RarArchive archive;
    for (std::size_t i = 0; i < members; ++i) {
      const auto plan = fixtures::text_steps(steps, static_cast<std::uint32_t>(i + 1), rar15);
      const auto encoded =
          rar15 ? fixtures::encode_rar15({{plan}}) : fixtures::encode_rar20({{{lz_block(plan)}}});
      archive.members.push_back(
          fixtures::rar4_compressed("m" + std::to_string(i), encoded[0], rar15 ? 15 : 20, false));
    }
    return fixtures::write_rar4(archive);
  });
}

// RAR 2.0 members whose LZ blocks alternate with audio blocks of one to four
// channels.
stdfs::path audio_archive(const std::string& name, std::size_t members, std::size_t block_bytes) {
  return written(name, [&] {
    fixtures::RarArchive archive;
    for (std::size_t i = 0; i < members; ++i) {
      std::vector<fixtures::Rar20Block> blocks;
      for (unsigned channels = 1; channels <= 4; ++channels) {
        blocks.push_back(lz_block(fixtures::text_steps(block_bytes / 16, channels, false)));
        fixtures::Rar20Block audio;
        audio.channels = channels;
        audio.samples = fixtures::sound(channels, block_bytes);
        blocks.push_back(std::move(audio));
      }
      const auto encoded = fixtures::encode_rar20({{blocks}});
      archive.members.push_back(fixtures::rar4_compressed("m" + std::to_string(i), encoded[0], 20, false));
    }
    return fixtures::write_rar4(archive);
  });
}

// A solid RAR 2.9 stream: each member some new bytes, then matches into
// every member before it, with the first member's tables throughout.
stdfs::path rar29_solid_archive(const std::string& name, std::size_t members, std::uint32_t member_bytes) {
  return written(name, [&] {
    fixtures::Rar29Encoder encoder;
    encoder.tables(fixtures::Rar29Encoder::Tables::complete());
    std::string stream;
    fixtures::RarArchive archive;
    for (std::size_t i = 0; i < members; ++i) {
      const std::size_t before = stream.size();
      const std::string fresh = fixtures::noise(member_bytes / 64, static_cast<std::uint32_t>(i + 1));
      encoder.literals(fresh);
      stream += fresh;
      while (stream.size() - before + 260 < member_bytes) {
        const std::uint64_t reach = std::min<std::uint64_t>(stream.size(), 4u << 20);
        const auto distance = static_cast<std::uint32_t>(1 + (stream.size() * 7919 + i * 104729) % reach);
        const std::uint32_t bonus = (distance >= 0x2000) + (distance >= 0x40000);
        const std::uint32_t length = 3 + bonus + static_cast<std::uint32_t>(stream.size() % 256);
        encoder.match(length, distance);
        for (std::uint32_t k = 0; k < length; ++k) stream.push_back(stream[stream.size() - distance]);
      }
      encoder.end_of_file(false);
      fixtures::RarMember m;
      m.name = "m" + std::to_string(i);
      m.data = encoder.finish_member();
      m.unpacked_size = stream.size() - before;
      m.crc = fixtures::crc32(std::string_view(stream).substr(before));
      m.method = 0x33;
      m.unpack_version = 29;
      m.solid = i > 0;
      archive.members.push_back(m);
    }
    return fixtures::write_rar4(archive);
  });
}

// A solid RAR 5 stream: each member some new bytes, then copies from every
// member before it.
stdfs::path rar5_solid_archive(const std::string& name, std::size_t members, std::uint32_t member_bytes) {
  return written(name, [&] {
    fixtures::Rar50Encoder encoder;
    fixtures::RarArchive archive;
    for (std::size_t i = 0; i < members; ++i) {
      std::vector<Op> ops{Op::literal(fixtures::noise(member_bytes / 64, static_cast<std::uint32_t>(i + 1)))};
      for (std::uint32_t made = member_bytes / 64; made < member_bytes;) {
        const std::uint64_t distance =
            1 + (std::uint64_t{made} * 7919 + i * 104729) % (encoder.window().size() + made);
        const std::uint32_t length = std::min<std::uint32_t>(4 + made % 300, member_bytes - made);
        if (length < 2) break;
        ops.push_back(Op::match(distance, length));
        made += length;
      }
      const std::size_t before = encoder.window().size();
      fixtures::RarMember m;
      m.name = "m" + std::to_string(i);
      m.data = encoder.encode({{{ops, true, false}}});
      const std::string data = encoder.window().substr(before);
      m.unpacked_size = data.size();
      m.crc = fixtures::crc32(data);
      m.rar5_method = 3;
      m.dictionary_bits = 8;  // 32 MiB
      m.solid = i > 0;
      archive.members.push_back(m);
    }
    return fixtures::write_rar5(archive);
  });
}

struct Sample {
  std::string label;
  std::function<stdfs::path()> path;
};

const std::vector<Sample>& samples() {
  const bool smoke = bench::smoke_run();
  static const std::vector<Sample> all = {
      {"rar15_sample", [] { return kFixtures / "rar-more/sharpcompress/Rar15.rar"; }},
      {"rar15_encoded",
       [smoke] { return old_method_archive("rar15.rar", true, smoke ? 1 : 8, smoke ? 2000 : 200000); }},
      {"rar20_sample", [] { return kFixtures / "rar-more/sharpcompress/Rar2.rar"; }},
      {"rar20_encoded_audio",
       [smoke] { return audio_archive("audio.rar", smoke ? 1 : 4, smoke ? 1000 : 1 << 20); }},
      {"multi_lzss_blocks",
       [smoke] {
         return kFixtures / (smoke ? "rar/test_read_format_rar_compress_normal.rar"
                                   : "rar/test_read_format_rar_multi_lzss_blocks.rar");
       }},
      {"ppmd_lzss_conversion",
       [smoke] {
         return kFixtures / (smoke ? "rar/test_read_format_rar_compress_best.rar"
                                   : "rar/test_read_format_rar_ppmd_lzss_conversion.rar");
       }},
      {"rar29_solid",
       [smoke] {
         return kFixtures /
                (smoke ? "rar-more/rarfile/rar3-solid.rar" : "rar-more/sharpcompress/Rar.solid.rar");
       }},
      {"rar29_solid_encoded",
       [smoke] { return rar29_solid_archive("rar29-solid.rar", smoke ? 2 : 8, smoke ? 4096 : 2 << 20); }},
      {"rar50_large",
       [smoke] {
         return kFixtures /
                (smoke ? "rar/test_read_format_rar5_compressed.rar" : "rar-more/sharpcompress/Large.rar");
       }},
      {"rar50_solid_encoded",
       [smoke] { return rar5_solid_archive("rar5-solid.rar", smoke ? 2 : 8, smoke ? 4096 : 4 << 20); }},
  };
  return all;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

// The archive's unpacked bytes, as our run found them; unar's run counts the
// same bytes.
std::map<std::string, std::uint64_t>& archive_bytes() {
  static std::map<std::string, std::uint64_t> b;
  return b;
}

// Decodes every member; the bytes they unpack to, or 0 when one fails or
// its CRC32 does not hold.
std::uint64_t decode_ours(const stdfs::path& path) {
  const auto decoded =
      fixtures::decode_rar_archive(path, [](std::size_t, std::span<const std::uint8_t>) { return true; });
  if (!decoded) return 0;
  std::uint64_t bytes = 0;
  for (const auto& m : decoded->members) {
    if (m.failure || !m.crc_holds) {
      std::fprintf(stderr, "%s: member %zu failed\n", path.c_str(), m.index);
      return 0;
    }
    bytes += m.bytes;
  }
  return bytes;
}

template <class F>
void measure(benchmark::State& state, const std::string& name, F&& body) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = body();
    if (bytes == 0) state.SkipWithError("decoding failed");
    seconds()[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Ours(benchmark::State& state, std::size_t index) {
  const Sample& s = samples()[index];
  const stdfs::path path = s.path();
  measure(state, s.label + " ours", [&] { return archive_bytes()[s.label] = decode_ours(path); });
}

void BM_Unar(benchmark::State& state, std::size_t index) {
  const Sample& s = samples()[index];
  const stdfs::path path = s.path();
  measure(state, s.label + " unar", [&]() -> std::uint64_t {
    if (bench::run_tool({"unar", "-q", "-o", "-", path.string()}, "/dev/null") != 0) return 0;
    return std::max<std::uint64_t>(archive_bytes()[s.label], 1);
  });
}

// Time of ours over unar's: below 1 means faster than unar.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& s = seconds();
  for (const auto& sample : samples()) {
    const std::string& label = sample.label;
    if (s.count(label + " ours") && s.count(label + " unar"))
      state.counters[label + " ours/unar"] = s[label + " ours"] / s[label + " unar"];
  }
}

// Each archive ours then unar's, so both read it from the same page cache.
const bool registered = [] {
  for (std::size_t i = 0; i < samples().size(); ++i) {
    const std::string& label = samples()[i].label;
    benchmark::RegisterBenchmark(("BM_Ours/" + label).c_str(), BM_Ours, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Unar/" + label).c_str(), BM_Unar, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Ratios", BM_Ratios)->Iterations(1);
  return true;
}();

}  // namespace
