// What the reader holds and reads: the multi-threaded LZMA2 decoder's read-ahead
// and memory figure, and the header parser's allocations for hostile counts.
//
// Peak memory is measured in a child process, a fresh copy of this binary
// started with kChildFlag: it opens (and, when asked, decodes) one archive and
// prints its resident size before starting and its peak resident size
// (getrusage) afterwards. A process starts with the resident size its parent
// had when it forked as its peak, so the child measures in a copy it starts
// itself, whose parent is still small. Under AddressSanitizer the child runs
// without the quarantine of freed memory, so its resident size follows what
// the reader holds. This file also holds the test binary's main, which runs
// that child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "brenta/archive.hpp"
#include "brenta/decoder.hpp"
#include "brenta/test_support.hpp"

extern char** environ;

namespace brenta {
namespace {

using testing::as_bytes;
using testing::Bytes;

constexpr std::string_view kChildFlag = "--brenta-memory-child";

uint64_t resident_kib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  if (!statm || std::fscanf(statm, "%llu %llu", &size, &resident) != 2) std::abort();
  std::fclose(statm);
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

int spawn_and_wait(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The child: `relay|measure open|decode <archive> <limit KiB> <threads>`.
// relay starts the measuring copy; measure prints the resident size before
// opening, the peak resident size, and "ok" or the reader's error.
int child_main(int argc, char** argv) {
  if (argc != 5) return 2;
  if (std::string_view(argv[0]) == "relay") {
    std::vector<std::string> args = {"/proc/self/exe", std::string(kChildFlag), "measure"};
    args.insert(args.end(), argv + 1, argv + argc);
    return spawn_and_wait(args, environment());
  }
  ++argv;
  const std::string mode = argv[0];
  const std::string path = argv[1];
  const uint64_t limit_kib = std::strtoull(argv[2], nullptr, 10);
  const size_t threads = std::strtoul(argv[3], nullptr, 10);
  // Without the sanitizers: large blocks straight from and back to the system.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  std::vector<uint8_t> buffer(65536);
  const uint64_t before = resident_kib();
  std::string outcome = "ok";
  auto reader = testing::open_file(path);
  if (!reader) {
    outcome = reader.error().to_string();
  } else if (mode == "decode") {
    reader->set_thread_count(threads);
    auto decoded = reader->for_each_entries_with_memory_limit(
        limit_kib, [&](const ArchiveEntry&, Reader& data) -> Result<bool> {
          while (BRENTA_TRY(data.read(buffer)) > 0) {
          }
          return true;
        });
    if (!decoded) outcome = decoded.error().to_string();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu %llu %s\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(usage.ru_maxrss), outcome.c_str());
  return 0;
}

struct ChildRun {
  uint64_t before_kib = 0;
  uint64_t peak_kib = 0;
  std::string outcome;

  uint64_t grown_bytes() const { return (peak_kib - std::min(peak_kib, before_kib)) * 1024; }
};

// Runs the child over one archive. A fresh process image, not a bare fork: a
// fork starts with its parent's resident pages and peak.
ChildRun run_child(const std::string& mode, const testing::fs::path& archive, uint64_t limit_kib,
                   size_t threads) {
  const std::vector<std::string> args = {
      "/proc/self/exe",          std::string(kChildFlag), "relay", mode, archive.string(),
      std::to_string(limit_kib), std::to_string(threads)};
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
  for (const std::string& e : environment()) {
    if (e.rfind("ASAN_OPTIONS=", 0) == 0)
      asan = e + ":quarantine_size_mb=0";
    else
      env.push_back(e);
  }
  env.push_back(asan);

  // The children write to a file: nothing to drain while waiting for them.
  const testing::TempDir dir;
  const auto report = dir / "report";
  const int saved = dup(1);
  const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::fflush(stdout);
  dup2(out, 1);
  const int status = spawn_and_wait(args, env);
  dup2(saved, 1);
  close(saved);
  close(out);
  EXPECT_EQ(status, 0);
  const auto text = testing::read_file(report);
  ChildRun run;
  std::istringstream line(std::string(text.begin(), text.end()));
  line >> run.before_kib >> run.peak_kib >> std::ws;
  std::getline(line, run.outcome);
  return run;
}

// A Source over a file that counts the bytes read and, once `refuse_after`
// bytes have been read, refuses to read more, as the extractor's does once
// an installation is paused.
class CountingSource final : public Source {
 public:
  CountingSource(std::unique_ptr<FileSource> file, uint64_t* read, uint64_t refuse_after)
      : file_(std::move(file)), read_(read), refuse_after_(refuse_after) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (*read_ >= refuse_after_) return tl::make_unexpected(IoError::other("Extraction interrupted"));
    const size_t n = BRENTA_TRY(file_->read(buf));
    *read_ += n;
    return n;
  }
  IoResult<uint64_t> seek(SeekFrom position) override { return file_->seek(position); }

 private:
  std::unique_ptr<FileSource> file_;
  uint64_t* read_;
  uint64_t refuse_after_;
};

void write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

// One LZMA2 segment of 4,096 chunks that each declare 65,536 packed bytes
// for 1 byte of output, between two chunks that reset the dictionary, so the
// first segment is handed on rather than decoded as the stream's last. The
// packed bytes are left as holes of a sparse file.
testing::fs::path write_hollow_segment_archive(const testing::TempDir& dir) {
  constexpr uint64_t kChunks = 4096;
  constexpr uint64_t kChunkData = 65536;
  const std::vector<uint8_t> reset = {0x01, 0x00, 0x00, 'a'};
  const std::vector<uint8_t> chunk = {0x80, 0x00, 0x00, 0xFF, 0xFF};
  const uint64_t packed_size = reset.size() + kChunks * (chunk.size() + kChunkData) + reset.size() + 1;
  const auto header = testing::one_coder_header(packed_size, {0x21}, {0}, 1 + kChunks + 1, "hollow.bin");
  const auto path = dir / "hollow.7z";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  write_at(fd, 0, testing::signature_header(packed_size, header));
  uint64_t at = 32;
  write_at(fd, at, reset);
  at += reset.size();
  for (uint64_t i = 0; i < kChunks; ++i, at += chunk.size() + kChunkData) write_at(fd, at, chunk);
  write_at(fd, at, reset);
  at += reset.size();
  write_at(fd, at, std::vector<uint8_t>{0x00});
  write_at(fd, at + 1, header);
  ::close(fd);
  return path;
}

// A segment's compressed bytes are read ahead only up to the segment bound,
// and in pieces a refusing source stops.
TEST(Lzma2ReadAhead, StaysWithinTheSegmentBoundAndStopsWhenTheSourceRefuses) {
  const testing::TempDir dir;
  const auto path = write_hollow_segment_archive(dir);
  constexpr uint64_t kLimitKib = 131072;
  struct Case {
    const char* what;
    uint64_t max_segment_input;  // 0: the default, the memory limit
    uint64_t refuse_after;
    uint64_t most_read;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"default bound", 0, UINT64_MAX, kLimitKib * 1024},
           {"segment read ahead, then paused", 512 << 20, 8 << 20, (8 << 20) + (1 << 20)},
       }) {
    SCOPED_TRACE(c.what);
    uint64_t read = 0;
    auto file = FileSource::open(path.string());
    ASSERT_TRUE(file.has_value());
    auto reader =
        ArchiveReader::new_(std::make_unique<CountingSource>(std::move(*file), &read, c.refuse_after), {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    reader->set_thread_count(4);
    reader->set_max_segment_input(c.max_segment_input);
    const auto result = testing::extract_all(*reader, kLimitKib);
    EXPECT_FALSE(result.has_value());
    EXPECT_LT(read, c.most_read);
  }
}

// With 8 threads and 12 MiB dictionaries under a 16 MiB limit (the same
// proportion as 96 MiB dictionaries under a game's 128 MiB), the decoder's
// whole resident memory stays within its figure. Each segment is as long as
// the dictionary, so a worker that decodes one uses every page of it.
TEST(Lzma2Memory, DictionariesAndSegmentsStayWithinTheFigure) {
  constexpr uint64_t kLimitKib = 16384;
  constexpr uint64_t kSegment = 12 << 20;
  constexpr int kSegments = 4;
  const uint8_t kDictionary12MiB = 23;
  const testing::TempDir dir;
  auto segment = testing::lzma2_encode(std::vector<uint8_t>(kSegment, 0), 1 << 20, 0);
  segment.pop_back();  // the end marker
  std::vector<uint8_t> packed;
  for (int i = 0; i < kSegments; ++i) packed.insert(packed.end(), segment.begin(), segment.end());
  packed.push_back(0x00);
  const auto header = testing::one_coder_header(packed.size(), {0x21}, {kDictionary12MiB},
                                                uint64_t{kSegment} * kSegments, "zeros.bin");
  const auto archive = dir / "zeros.7z";
  const auto bytes = testing::assemble(packed, header);
  testing::write_file(archive, std::string(bytes.begin(), bytes.end()));

  const ChildRun run = run_child("decode", archive, kLimitKib, 8);
  EXPECT_EQ(run.outcome, "ok");
  const uint64_t figure = lzma2_threaded_memory(kLimitKib);
  ASSERT_EQ(figure, uint64_t{64} << 20);
  std::printf("decoder peak: %llu KiB above %llu KiB (figure %llu KiB)\n",
              static_cast<unsigned long long>(run.grown_bytes() / 1024),
              static_cast<unsigned long long>(run.before_kib),
              static_cast<unsigned long long>(figure / 1024));
  EXPECT_LE(run.grown_bytes(), figure);
}

// A header of about 3 KiB that decodes to 16 MiB naming 16.7 million items is
// refused before anything is allocated for them.
TEST(HeaderCounts, HostileCountsAreRefusedWithASmallPeak) {
  const testing::TempDir dir;
  struct Case {
    const char* what;
    testing::HugeCount count;
    std::string refusal;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pack sizes", testing::HugeCount::pack_sizes, "num pack streams (16777215)"},
           {"bind pairs", testing::HugeCount::bind_pairs, "num bind pairs (16777214)"},
           {"sub-streams", testing::HugeCount::sub_streams, "total unpack streams (16777215)"},
       }) {
    SCOPED_TRACE(c.what);
    const auto bytes = testing::huge_count_archive(c.count);
    EXPECT_LT(bytes.size(), 4096u);
    const auto archive = dir / "huge.7z";
    testing::write_file(archive, std::string(bytes.begin(), bytes.end()));
    const ChildRun run = run_child("open", archive, 0, 1);
    EXPECT_NE(run.outcome.find("Other(\"" + c.refusal + " exceeds the header bytes left"), std::string::npos)
        << run.outcome;
    // The decoded header itself is 16 MiB.
    EXPECT_LT(run.grown_bytes(), uint64_t{48} << 20);
  }
}

}  // namespace
}  // namespace brenta

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1] == brenta::kChildFlag) return brenta::child_main(argc - 2, argv + 2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
