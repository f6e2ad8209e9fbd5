/*
 * Exercises the archive extractor from the fixture, each test on a fresh one. The tests cover how
 * entry paths are registered: case-folded collisions, file and folder conflicts, path validation
 * and the entry and key caps. They also cover streamed writes against stated sizes, the byte cap,
 * the free-space probe, and pause and cancel signals. Another rule checked is that finish hands on
 * only files a wait for their data has seen. Scripted readers and a scripted space probe make
 * every boundary exact, and EntryWriter and HeaderReader are tested on their own.
 */
#include "archive/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "records/managed_paths.hpp"
#include "testing/extraction_fixture.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// The real volume can't be told to report an exact figure, so the probe's
// answer is scripted where the boundary matters.
class FixedDiskSpace final : public DiskSpace {
 public:
  // An empty optional makes the probe fail with EIO, which the extraction reports as
  // FILESYSTEM_ERROR.
  explicit FixedDiskSpace(std::optional<std::uint64_t> free) : free_(free) {}
  IoResult<std::uint64_t> available(const stdfs::path&) const override {
    if (!free_) return tl::make_unexpected(IoError::from_errno(EIO));
    return *free_;
  }

 private:
  std::optional<std::uint64_t> free_;
};

// Hands out at most `step` bytes per read, so the extractor must loop over short reads; once the
// bytes run out every read returns 0.
class ChunkedReader final : public ByteReader {
 public:
  explicit ChunkedReader(std::string bytes, std::size_t step = 7) : bytes_(std::move(bytes)), step_(step) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    // The least of buffer room, bytes left and step: "abc" with step 7 and a 64-byte buffer yields
    // 3, then 0.
    const std::size_t n = std::min({buffer.size(), bytes_.size() - offset_, step_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

// Endless zeros, in 64 KiB steps, counting the reads.
class ZeroReader final : public ByteReader {
 public:
  // Never returns 0, so only a cap or a control signal can end a write fed from it.
  IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    ++reads;
    std::fill(buffer.begin(), buffer.end(), std::byte{0});
    return buffer.size();
  }
  // Atomic because the pausing thread polls it while the extraction thread counts.
  std::atomic<int> reads{0};
};

using Extractor = fixtures::ExtractionTest;

// Folds the result into "ok" or the error code so scripts compare plain strings.
std::string register_outcome(ArchiveExtractor& extractor, std::string_view path, bool is_directory) {
  auto done = extractor.register_entry(path, is_directory);
  return done ? "ok" : done.error().code;
}

TEST_F(Extractor, RegistryRefusesCaseCollisionsAndKindConflicts) {
  struct Step {
    std::string_view path;
    bool directory;
    std::string expected;
  };
  // Case differences collide even in a parent ("Data" vs "data"). A folder implied by a child may
  // be registered once explicitly, and a second time is a duplicate. "straße" against "STRASSE"
  // shows full case folding (ß to ss). "../x" fails path validation before the registry is
  // consulted.
  const std::vector<std::vector<Step>> scripts = {
      {{"Data/a.bin", false, "ok"}, {"data/b.bin", false, "INVALID_ARCHIVE"}},
      {{"Data/a.bin", false, "ok"}, {"Data/b.bin", false, "ok"}},
      {{"a", false, "ok"}, {"a/b", false, "INVALID_ARCHIVE"}},
      {{"a/b", false, "ok"}, {"a", true, "ok"}, {"a", true, "INVALID_ARCHIVE"}},
      {{"a/b", false, "ok"}, {"a", false, "INVALID_ARCHIVE"}},
      {{"x.bin", false, "ok"}, {"x.bin", false, "INVALID_ARCHIVE"}},
      {{"straße", false, "ok"}, {"STRASSE", false, "INVALID_ARCHIVE"}},
      {{"../x", false, "INVALID_INSTALLATION_PATH"}},
  };
  // Every script gets its own extractor so no registration leaks into the next.
  for (const auto& script : scripts) {
    auto& extractor = fresh();
    for (const auto& [path, directory, expected] : script) {
      SCOPED_TRACE(path);
      EXPECT_EQ(register_outcome(extractor, path, directory), expected);
    }
  }
  auto& extractor = fresh();
  ASSERT_EQ(register_outcome(extractor, "Data/a.bin", false), "ok");
  ASSERT_EQ(register_outcome(extractor, "Data/b.bin", false), "ok");
  // Three keys: the implied folder "Data" counted once, plus the two files.
  EXPECT_EQ(extractor.registry_size(), 3u);
}

// The cap counts calls, not distinct keys.
TEST_F(Extractor, EntryCapCountsEveryCall) {
  auto& extractor = fresh();
  extractor.set_max_entries(3);
  EXPECT_EQ(register_outcome(extractor, "a", true), "ok");
  EXPECT_EQ(register_outcome(extractor, "a/b", false), "ok");
  EXPECT_EQ(register_outcome(extractor, "c", false), "ok");
  // The fourth call would be a duplicate folder (INVALID_ARCHIVE in the scripts above), yet the
  // limit is reported, so the cap is checked first.
  EXPECT_EQ(register_outcome(extractor, "a", true), "ARCHIVE_LIMIT_EXCEEDED");
}

TEST_F(Extractor, RegistryKeyCap) {
  auto& extractor = fresh();
  // The entry cap is raised out of reach so the registry's own key cap is the one met: 20000
  // parentless keys fit, the 20001st does not.
  extractor.set_max_entries(100'000);
  for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(extractor.register_entry("f" + std::to_string(i), false));
  EXPECT_EQ(register_outcome(extractor, "one-more", false), "ARCHIVE_LIMIT_EXCEEDED");
}

TEST_F(Extractor, WritesAndHashes) {
  auto& extractor = fresh();
  ChunkedReader empty("");
  // A stated size of 0 with a reader that ends at once.
  ASSERT_TRUE(extractor.write_entry("empty.bin", 0, empty));
  ChunkedReader text("abc");
  ASSERT_TRUE(extractor.write_entry("dir/abc.txt", std::nullopt, text));
  // Without this wait finish would hand on nothing.
  ASSERT_TRUE(extractor.wait_for_data());
  // finish consumes the extractor and returns files in write order with length and the digest of
  // their content.
  const auto files = std::move(extractor).finish();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (InstalledFile{"empty.bin", 0,
                                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(files[1], (InstalledFile{"dir/abc.txt", 3,
                                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  // The folder "dir" was created by write_entry itself.
  std::ifstream in(root_ / "dir" / "abc.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

// A file is handed on only once a wait for the data has seen it on the disk.
TEST_F(Extractor, HandsOnOnlyFilesWhoseDataWasWaitedFor) {
  struct Case {
    std::string name;
    std::vector<std::string> waits_after;  // a wait follows each of these files
    std::vector<std::string> handed_on;
  };
  // "no wait" writes both files yet hands on none; in "a file after the wait" b is written after
  // the only wait, so only a goes on.
  for (const auto& c : std::vector<Case>{
           {"no wait", {}, {}},
           {"wait after the last", {"b"}, {"a", "b"}},
           {"a file after the wait", {"a"}, {"a"}},
       }) {
    SCOPED_TRACE(c.name);
    auto& extractor = fresh();
    for (const std::string path : {"a", "b"}) {
      ChunkedReader reader(path);
      ASSERT_TRUE(extractor.write_entry(path, std::nullopt, reader));
      if (std::find(c.waits_after.begin(), c.waits_after.end(), path) != c.waits_after.end()) {
        ASSERT_TRUE(extractor.wait_for_data());
      }
    }
    // files() lists every written file whether or not its data was waited for; only finish
    // filters.
    EXPECT_EQ(extractor.files().size(), 2u);
    std::vector<std::string> handed_on;
    for (const auto& file : std::move(extractor).finish()) handed_on.push_back(file.path);
    EXPECT_EQ(handed_on, c.handed_on);
  }
}

// A pipe cannot be synced, which stands in for a disk that fails to take the
// data: the failure ends the extraction and nothing is handed on.
TEST_F(Extractor, FailedDataSyncEndsTheExtraction) {
  auto& extractor = fresh();
  ChunkedReader text("abc");
  ASSERT_TRUE(extractor.write_entry("first.txt", std::nullopt, text));
  int ends[2];
  // A pipe made only to obtain a descriptor that the later data sync rejects.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd read_end(ends[0]);
  EntryWriter writer(extractor, fs::UniqueFd(ends[1]), std::nullopt);
  // Handing the pipe over succeeds, since the sync runs later on the syncer.
  ASSERT_TRUE(extractor.finish_entry("member.bin", writer));
  // The sync failure surfaces at the wait as a filesystem error.
  EXPECT_EQ(extractor.wait_for_data().error(), errors::filesystem());
  ChunkedReader late("late");
  // Once failed, every later write is refused with the same error.
  EXPECT_EQ(extractor.write_entry("late.txt", std::nullopt, late).error(), errors::filesystem());
  // Even first.txt, written before the failure, is not handed on.
  EXPECT_TRUE(std::move(extractor).finish().empty());
}

TEST_F(Extractor, StatedSizesAndTheByteCap) {
  struct Case {
    std::string name;
    std::uint64_t max_bytes;
    std::optional<std::uint64_t> stated;
    std::size_t delivered;
    std::string expected;
    bool file_created;
  };
  // Cases: one byte past a stated size exceeds the limit, while one short is a broken archive. A
  // stated size over the cap is refused before the file is created, but an unstated size is
  // refused only after it exists. A size equal to the cap passes, so the cap is inclusive.
  for (const auto& c : std::vector<Case>{
           {"longer than stated", 1000, 10, 11, "ARCHIVE_LIMIT_EXCEEDED", true},
           {"shorter than stated", 1000, 10, 9, "INVALID_ARCHIVE", true},
           {"stated over the cap", 40, 60, 60, "ARCHIVE_LIMIT_EXCEEDED", false},
           {"unstated over the cap", 40, std::nullopt, 60, "ARCHIVE_LIMIT_EXCEEDED", true},
           {"exactly the cap", 60, 60, 60, "ok", true},
       }) {
    SCOPED_TRACE(c.name);
    auto& extractor = fresh(c.max_bytes);
    // A step of 64 delivers each case's bytes in a single read.
    ChunkedReader reader(std::string(c.delivered, 'x'), 64);
    auto written = extractor.write_entry("f.bin", c.stated, reader);
    EXPECT_EQ(written ? "ok" : written.error().code, c.expected);
    EXPECT_EQ(stdfs::exists(root_ / "f.bin"), c.file_created);
  }
}

TEST_F(Extractor, FreeSpaceIsCheckedPerChunk) {
  struct Case {
    std::optional<std::uint64_t> free;
    std::string expected;
  };
  for (const auto& [free, expected] :
       std::vector<Case>{{100, "ok"}, {99, "INSUFFICIENT_DISK_SPACE"}, {std::nullopt, "FILESYSTEM_ERROR"}}) {
    auto& extractor = fresh(1 << 20, std::make_unique<FixedDiskSpace>(free));
    ChunkedReader reader(std::string(100, 'y'), 100);
    auto written = extractor.write_entry("f.bin", 100, reader);
    EXPECT_EQ(written ? "ok" : written.error().code, expected);
  }
}

TEST_F(Extractor, PauseStopsAtTheNextChunk) {
  // An unreachable byte cap leaves the pause as the only thing that can stop the endless reader.
  auto& extractor = fresh(std::numeric_limits<std::uint64_t>::max());
  ZeroReader zeros;
  // Waits until three reads have passed so the pause lands mid-write.
  std::thread pauser([&] {
    while (zeros.reads < 3) std::this_thread::yield();
    control_.sender.send(DownloadControl::pause);
  });
  auto written = extractor.write_entry("big.bin", std::nullopt, zeros);
  pauser.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(
      written.error(),
      LauncherError::make("DOWNLOAD_PAUSED", "Instalação pausada. Os arquivos baixados foram preservados."));
  // The control state is read afresh on each call: after a cancel, check_control reports it and
  // registration is refused with DOWNLOAD_CANCELED.
  control_.sender.send(DownloadControl::cancel);
  EXPECT_EQ(check_control(control_.receiver).error().message, "Instalação cancelada.");
  EXPECT_EQ(register_outcome(extractor, "x", false), "DOWNLOAD_CANCELED");
}

TEST_F(Extractor, EntryWriterKeepsItsReason) {
  auto& extractor = fresh(10);
  auto file = create_regular(root_, "member.bin").value();
  // Cap 10, stated size 8.
  EntryWriter writer(extractor, std::move(file), 8);
  const std::string bytes = "12345";
  EXPECT_TRUE(writer.write(std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value());
  // 5 more bytes would make 10, past the stated 8, so the write is refused.
  auto refused = writer.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  ASSERT_FALSE(refused.has_value());
  // The write itself reports only a generic interruption; the writer keeps the real code.
  EXPECT_EQ(refused.error().describe(), "Extraction interrupted");
  EXPECT_EQ(writer.error()->code, "ARCHIVE_LIMIT_EXCEEDED");
  // The entry is still accepted and records the 5 bytes actually written.
  ASSERT_TRUE(extractor.finish_entry("member.bin", writer));
  EXPECT_EQ(extractor.files().back().size_bytes, 5u);
}

TEST_F(Extractor, AnEntryWriterOfUnknownSizeStopsAtTheByteCap) {
  auto& extractor = fresh(10);
  EntryWriter writer(extractor, create_regular(root_, "member.bin").value(), std::nullopt);
  const std::string bytes = "123456";
  EXPECT_TRUE(writer.write(std::as_bytes(std::span(bytes.data(), 6))).has_value());
  // 6 plus 5 is 11, past the cap of 10.
  ASSERT_FALSE(writer.write(std::as_bytes(std::span(bytes.data(), 5))).has_value());
  ASSERT_TRUE(writer.error());
  EXPECT_EQ(writer.error()->code, "ARCHIVE_LIMIT_EXCEEDED");
  // The refused write leaves nothing: the file keeps its first 6 bytes.
  EXPECT_EQ(stdfs::file_size(root_ / "member.bin"), 6u);
}

TEST_F(Extractor, HeaderReaderSpendsItsBudget) {
  const auto path = dir_ / "package.bin";
  std::ofstream(path) << std::string(100, 'p');
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The budget is a separate object the reader only refers to, so raising it later affects this
  // reader.
  auto budget = HeaderReader::make_budget(10);
  HeaderReader reader(fd.get(), budget);
  std::array<std::byte, 64> buffer{};
  // The 64-byte buffer gets only the 10 budgeted bytes.
  EXPECT_EQ(reader.read(buffer).value(), 10u);
  auto spent = reader.read(buffer);
  ASSERT_FALSE(spent.has_value());
  ASSERT_TRUE(spent.error().payload().has_value());
  EXPECT_EQ(spent.error().payload()->code, "ARCHIVE_LIMIT_EXCEEDED");
  // Seeking spends no budget: 5 before the end of 100 bytes is offset 95.
  EXPECT_EQ(reader.seek(-5, HeaderReader::Whence::end).value(), 95u);
  HeaderReader::raise_to_maximum(budget);
  // With the budget raised the last 5 bytes are read.
  EXPECT_EQ(reader.read_to_end().value(), "ppppp");
  EXPECT_EQ(reader.length().value(), 100u);
}

}  // namespace
}  // namespace launcher
