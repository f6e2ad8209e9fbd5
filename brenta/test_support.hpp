// Test support for the 7z reader (header-only, so the library does not carry
// it): temporary folders, running 7zz, liblzma encoders used as oracles, a
// small writer of plain-header 7z archives for the cases 7zz does not make,
// and a helper that extracts every entry into memory.
#pragma once

#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenta/archive.hpp"
#include "brenta/reader.hpp"

extern char** environ;

namespace brenta::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brenta-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs a program found on PATH in `cwd` and waits for it; its output goes to
// `log`. Answers its exit status, or -1 when it could not run.
inline int run(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> with_cd = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()};
  with_cd.insert(with_cd.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : with_cd) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_7zz() {
  return run({"7zz", "i"}, fs::temp_directory_path()) == 0;
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Compressible text of made-up words.
inline std::string text_bytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"launcher", "archive",    "block", "stream", "entry",
                                       "coder",    "dictionary", "range", "filter", "data",
                                       "\n",       "game",       "save"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  out.resize(size);
  return out;
}

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------
// liblzma encoders

inline std::vector<uint8_t> raw_encode(std::span<const uint8_t> data, const lzma_filter* filters) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed");
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 65536);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  const size_t size = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("raw encoding failed");
  out.resize(size);
  return out;
}

inline lzma_options_lzma lzma_options(uint32_t dict_size, uint32_t preset = 1) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, preset);
  options.dict_size = dict_size;
  return options;
}

// A raw LZMA2 stream of data behind an optional filter (id and options).
inline std::vector<uint8_t> lzma2_encode(std::span<const uint8_t> data, uint32_t dict_size = 1 << 20,
                                         uint32_t preset = 1, lzma_vli filter = LZMA_VLI_UNKNOWN,
                                         void* filter_options = nullptr) {
  lzma_options_lzma options = lzma_options(dict_size, preset);
  std::vector<lzma_filter> chain;
  if (filter != LZMA_VLI_UNKNOWN) chain.push_back({filter, filter_options});
  chain.push_back({LZMA_FILTER_LZMA2, &options});
  chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
  return raw_encode(data, chain.data());
}

// An LZMA2 stream cut into independent segments of `segment` bytes, each starting
// with a dictionary reset, as a multi-threaded encoder writes it.
inline std::vector<uint8_t> lzma2_encode_segments(std::span<const uint8_t> data, size_t segment,
                                                  uint32_t dict_size = 1 << 20) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += segment) {
    auto part = lzma2_encode(data.subspan(at, std::min(segment, data.size() - at)), dict_size);
    part.pop_back();  // the end marker
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(0x00);
  return out;
}

// A raw LZMA stream (with an end marker) and its five property bytes.
inline std::pair<std::vector<uint8_t>, std::vector<uint8_t>> lzma_encode(std::span<const uint8_t> data,
                                                                         uint32_t dict_size = 1 << 20) {
  lzma_options_lzma options = lzma_options(dict_size);
  const lzma_filter chain[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  auto stream = raw_encode(data, chain);
  std::vector<uint8_t> props(5);
  props[0] = static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<uint8_t>(dict_size >> (8 * i));
  return {stream, props};
}

// ---------------------------------------------------------------------------
// Writing 7z headers

struct Bytes {
  std::vector<uint8_t> v;

  Bytes& u8(std::initializer_list<uint8_t> bytes) {
    v.insert(v.end(), bytes);
    return *this;
  }
  Bytes& num(uint64_t value) {
    uint8_t first = 0;
    uint8_t mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
      if (value < (uint64_t{1} << (7 * (i + 1)))) {
        first |= static_cast<uint8_t>(value >> (8 * i));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    v.push_back(first);
    for (int k = 0; k < i; ++k) v.push_back(static_cast<uint8_t>(value >> (8 * k)));
    return *this;
  }
  Bytes& u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& raw(std::span<const uint8_t> bytes) {
    v.insert(v.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& raw(const std::string& bytes) { return raw(as_bytes(bytes)); }
  Bytes& bits(const std::vector<bool>& flags) {
    uint8_t byte = 0;
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i]) byte |= static_cast<uint8_t>(0x80 >> (i % 8));
      if (i % 8 == 7) {
        v.push_back(byte);
        byte = 0;
      }
    }
    if (flags.size() % 8) v.push_back(byte);
    return *this;
  }
  // A name as UTF-16LE with its terminating 0 unit (ASCII names).
  Bytes& name(const std::string& text) {
    for (unsigned char c : text) v.insert(v.end(), {c, 0});
    v.insert(v.end(), {0, 0});
    return *this;
  }
};

// The 32 bytes before the pack streams: signature, version and a start
// header naming `header` as the end header, right after `packed_size` bytes.
inline std::vector<uint8_t> signature_header(uint64_t packed_size, std::span<const uint8_t> header) {
  Bytes start;
  start.u64(packed_size).u64(header.size()).u32(crc32(header));
  Bytes out;
  out.u8({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}).u32(crc32(start.v)).raw(start.v);
  return out.v;
}

// Signature header, start header, packed data and end header.
inline std::vector<uint8_t> assemble(std::span<const uint8_t> packed, std::span<const uint8_t> header) {
  Bytes out;
  out.raw(signature_header(packed.size(), header)).raw(packed).raw(header);
  return out.v;
}

// The plain end header of an archive of one block, one coder over one pack
// stream of `packed_size` bytes, holding one entry of `unpacked_size` bytes
// without a CRC.
inline std::vector<uint8_t> one_coder_header(uint64_t packed_size, std::vector<uint8_t> id,
                                             std::vector<uint8_t> props, uint64_t unpacked_size,
                                             const std::string& name) {
  Bytes h;
  h.u8({0x01, 0x04, 0x06}).num(0).num(1).u8({0x09}).num(packed_size).u8({0x00, 0x07, 0x0B, 0x01, 0x00});
  h.num(1).u8({static_cast<uint8_t>(id.size() | (props.empty() ? 0 : 0x20))}).raw(id);
  if (!props.empty()) h.num(props.size()).raw(props);
  h.u8({0x0C}).num(unpacked_size).u8({0x00, 0x08, 0x00, 0x00});
  Bytes names;
  names.u8({0x00}).name(name);
  h.u8({0x05, 0x01, 0x11}).num(names.v.size()).raw(names.v).u8({0x00, 0x00});
  return h.v;
}

// What a hostile header counts in the millions.
enum class HugeCount { pack_sizes, bind_pairs, sub_streams };

// An archive whose packed end header, about 3 KiB, decodes to 16 MiB that
// name 16,777,215 items of one kind (the largest count the decoded size
// allows), followed by zeros: more items than the bytes after the count can
// hold.
inline std::vector<uint8_t> huge_count_archive(HugeCount what) {
  constexpr uint64_t kDecoded = 16 << 20;
  constexpr uint64_t kCount = kDecoded - 1;
  Bytes d;
  switch (what) {
    case HugeCount::pack_sizes:
      d.u8({0x01, 0x04, 0x06}).num(0).num(kCount).u8({0x09});
      break;
    case HugeCount::bind_pairs:
      // One coder with one input and kCount outputs, so kCount - 1 pairs.
      d.u8({0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00}).num(1).num(kCount);
      break;
    case HugeCount::sub_streams:
      d.u8({0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x00, 0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00});
      d.u8({0x0C, 0x00, 0x00, 0x08, 0x0D}).num(kCount).u8({0x09});
      break;
  }
  // Eight segments of 2 MiB, the first holding the records; the seven of
  // zeros are the same bytes each time.
  constexpr size_t kSegment = 2 << 20;
  d.v.resize(kSegment, 0);
  auto packed = lzma2_encode(d.v, 1 << 20, 0);
  packed.pop_back();  // the end marker
  static const std::vector<uint8_t> zeros = [] {
    auto segment = lzma2_encode(std::vector<uint8_t>(kSegment, 0), 1 << 20, 0);
    segment.pop_back();
    return segment;
  }();
  for (size_t i = 1; i < kDecoded / kSegment; ++i) packed.insert(packed.end(), zeros.begin(), zeros.end());
  packed.push_back(0x00);
  Bytes h;
  h.u8({0x17, 0x06}).num(0).num(1).u8({0x09}).num(packed.size());
  h.u8({0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x01, 16, 0x0C}).num(kDecoded).u8({0x00, 0x00});
  return assemble(packed, h.v);
}

enum class Codec { copy, lzma, lzma2 };

struct TestEntry {
  std::string name;
  std::optional<std::string> data;  // nullopt: no stream
  bool directory = false;           // for entries without a stream
  bool anti = false;
  std::optional<uint32_t> attributes;
};

struct BlockPlan {
  size_t streams = 1;
  Codec codec = Codec::copy;
  bool entry_crcs = true;
  bool block_crc = false;
  // For LZMA: the dictionary size the properties claim (the data is packed
  // with a small one, which any larger dictionary decodes).
  uint32_t claimed_dictionary = 0;
};

struct ArchivePlan {
  std::vector<TestEntry> entries;
  std::vector<BlockPlan> blocks;
};

struct CoderBytes {
  std::vector<uint8_t> id;
  std::vector<uint8_t> props;
  std::vector<uint8_t> packed;
};

inline CoderBytes encode_block(const std::string& data, Codec codec) {
  switch (codec) {
    case Codec::copy:
      return {{0x00}, {}, std::vector<uint8_t>(data.begin(), data.end())};
    case Codec::lzma: {
      auto [stream, props] = lzma_encode(as_bytes(data), 1 << 16);
      return {{0x03, 0x01, 0x01}, props, stream};
    }
    case Codec::lzma2:
      return {{0x21}, {16}, lzma2_encode(as_bytes(data), 1 << 20)};
  }
  return {};
}

// A plain-header archive: the streamed entries, in header order, fill the
// blocks' sub-streams in order; entries without a stream may sit anywhere.
inline std::vector<uint8_t> write_archive(const ArchivePlan& plan) {
  std::vector<const TestEntry*> streamed;
  for (const auto& e : plan.entries) {
    if (e.data) streamed.push_back(&e);
  }
  std::vector<CoderBytes> coded;
  std::vector<std::string> block_data;
  size_t next = 0;
  for (const auto& block : plan.blocks) {
    std::string data;
    for (size_t i = 0; i < block.streams && next < streamed.size(); ++i) data += *streamed[next++]->data;
    block_data.push_back(data);
    coded.push_back(encode_block(data, block.codec));
    if (block.claimed_dictionary) {
      for (int i = 0; i < 4; ++i)
        coded.back().props[1 + i] = static_cast<uint8_t>(block.claimed_dictionary >> (8 * i));
    }
  }

  Bytes h;
  h.u8({0x01, 0x04, 0x06}).num(0).num(plan.blocks.size()).u8({0x09});
  for (const auto& c : coded) h.num(c.packed.size());
  h.u8({0x00, 0x07, 0x0B}).num(plan.blocks.size()).u8({0x00});
  for (const auto& c : coded) {
    h.num(1).u8({static_cast<uint8_t>(c.id.size() | (c.props.empty() ? 0 : 0x20))}).raw(c.id);
    if (!c.props.empty()) h.num(c.props.size()).raw(c.props);
  }
  h.u8({0x0C});
  for (const auto& d : block_data) h.num(d.size());
  bool any_block_crc = false;
  for (const auto& b : plan.blocks) any_block_crc |= b.block_crc;
  if (any_block_crc) {
    std::vector<bool> flags;
    for (const auto& b : plan.blocks) flags.push_back(b.block_crc);
    h.u8({0x0A, 0x00}).bits(flags);
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
      if (plan.blocks[i].block_crc) h.u32(crc32(as_bytes(block_data[i])));
    }
  }
  h.u8({0x00, 0x08, 0x0D});
  for (const auto& b : plan.blocks) h.num(b.streams);
  h.u8({0x09});
  next = 0;
  std::vector<bool> digest_flags;
  std::vector<uint32_t> digests;
  for (const auto& b : plan.blocks) {
    for (size_t i = 0; i < b.streams; ++i, ++next) {
      static const std::string kNone;
      const std::string& data = next < streamed.size() ? *streamed[next]->data : kNone;
      if (i + 1 < b.streams) h.num(data.size());
      if (!(b.streams == 1 && b.block_crc)) {
        digest_flags.push_back(b.entry_crcs);
        if (b.entry_crcs) digests.push_back(crc32(as_bytes(data)));
      }
    }
  }
  h.u8({0x0A, 0x00}).bits(digest_flags);
  for (uint32_t d : digests) h.u32(d);
  h.u8({0x00, 0x00});

  // Files info.
  h.u8({0x05}).num(plan.entries.size());
  std::vector<bool> empty_stream;
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  bool any_empty = false, any_empty_file = false, any_anti = false, any_attributes = false;
  for (const auto& e : plan.entries) {
    empty_stream.push_back(!e.data);
    if (!e.data) {
      any_empty = true;
      empty_file.push_back(!e.directory);
      any_empty_file |= !e.directory;
      anti.push_back(e.anti);
      any_anti |= e.anti;
    }
    any_attributes |= e.attributes.has_value();
  }
  auto property = [&h](uint8_t type, const Bytes& body) { h.u8({type}).num(body.v.size()).raw(body.v); };
  if (any_empty) property(0x0E, Bytes().bits(empty_stream));
  if (any_empty_file) property(0x0F, Bytes().bits(empty_file));
  if (any_anti) property(0x10, Bytes().bits(anti));
  Bytes names;
  names.u8({0x00});
  for (const auto& e : plan.entries) names.name(e.name);
  property(0x11, names);
  if (any_attributes) {
    std::vector<bool> defined;
    Bytes body;
    for (const auto& e : plan.entries) defined.push_back(e.attributes.has_value());
    body.u8({0x00}).bits(defined).u8({0x00});
    for (const auto& e : plan.entries) {
      if (e.attributes) body.u32(*e.attributes);
    }
    property(0x15, body);
  }
  h.u8({0x00, 0x00});

  std::vector<uint8_t> packed;
  for (const auto& c : coded) packed.insert(packed.end(), c.packed.begin(), c.packed.end());
  return assemble(packed, h.v);
}

// ---------------------------------------------------------------------------
// Extracting into memory

struct Extracted {
  std::vector<std::string> order;
  std::map<std::string, std::string> data;
  std::map<std::string, ArchiveEntry> entries;
};

inline Result<Extracted> extract_all(ArchiveReader& reader, uint64_t limit_kib = 131072,
                                     size_t chunk = 65536) {
  Extracted out;
  std::vector<uint8_t> buffer(chunk);
  auto result = reader.for_each_entries_with_memory_limit(
      limit_kib, [&](const ArchiveEntry& entry, Reader& data) -> Result<bool> {
        std::string content;
        for (;;) {
          const size_t n = BRENTA_TRY(data.read(buffer));
          if (n == 0) break;
          content.append(reinterpret_cast<const char*>(buffer.data()), n);
        }
        out.order.push_back(entry.name);
        out.data[entry.name] = std::move(content);
        out.entries[entry.name] = entry;
        return true;
      });
  if (!result) return tl::make_unexpected(result.error());
  return out;
}

inline Result<ArchiveReader> open_bytes(std::vector<uint8_t> bytes) {
  return ArchiveReader::new_(std::make_unique<MemorySource>(std::move(bytes)), {});
}

inline Result<ArchiveReader> open_file(const fs::path& path) {
  auto source = FileSource::open(path.string());
  if (!source) return tl::make_unexpected(Error(source.error()));
  return ArchiveReader::new_(std::move(*source), {});
}

}  // namespace brenta::testing
