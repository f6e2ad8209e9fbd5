/*
 * Tests verify() on real partial files in a temporary directory: the order in which it refuses
 * files, a failing digest, and stopping on the control.
 */
#include "downloads/artifact_verification.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "support/digest.hpp"
#include "support/fs.hpp"
#include "testing/broken_sha256.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

// A partial file holding `content`, open for reading and writing like the
// transfer's, its offset at the end.
fs::UniqueFd partial_with(const testing::TempDir& dir, std::string_view content) {
  // O_TRUNC empties the file for each case, and after the write the offset is at the end, so
  // verify must seek back to the start itself.
  auto fd = fs::open_at(AT_FDCWD, dir.path() / "a1.part", O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(fd);
  EXPECT_TRUE(fs::write_all(fd->get(), content));
  return std::move(*fd);
}

InstallArtifact described(std::optional<std::uint64_t> size, std::optional<std::string> sha256) {
  InstallArtifact artifact;
  artifact.id = "a1";
  artifact.size_bytes = size;
  artifact.sha256 = std::move(sha256);
  return artifact;
}

TEST(Verify, JudgesSizeBeforeDigest) {
  const std::string content(200'000, 'z');
  const std::string digest = sha256_hex(content);
  struct Case {
    std::string_view name;
    std::string content;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<LauncherError> error;
  };
  // The content exceeds the 64 KiB read buffer, so several reads feed the digest; "one byte
  // longer" also has a wrong digest but reports the size, and an empty file fails even with no
  // size or digest to compare.
  for (const auto& c : std::initializer_list<Case>{
           {"matches", content, content.size(), digest, std::nullopt},
           {"nothing to compare", content, std::nullopt, std::nullopt, std::nullopt},
           {"empty with nothing to compare", "", std::nullopt, std::nullopt, artifact_size_mismatch()},
           {"one byte longer", content + "z", content.size(), std::string(64, '0'), artifact_size_mismatch()},
           {"other digest", content, content.size(), std::string(64, '0'), artifact_checksum_mismatch()},
           {"html page", "\xEF\xBB\xBF<!doctype html><title>x</title>", std::nullopt, std::nullopt,
            html_instead_of_artifact()},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::UniqueFd fd = partial_with(dir, c.content);
    auto [sender, control] = rt::watch(DownloadControl::run);
    const auto verified = verify(fd.get(), described(c.size, c.sha256), control);
    if (c.error) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.error);
    } else {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->size, c.content.size());
      EXPECT_EQ(verified->sha256, sha256_hex(c.content));
    }
  }
}

// A digest that fails is no digest: the verification fails instead of
// vouching for the file with whatever the digest left behind.
TEST(Verify, AFailedDigestIsAnErrorNotAVerifiedFile) {
  testing::BrokenSha256 broken;
  ASSERT_TRUE(broken.active());
  // For each of the two steps broken, verify must fail with errors::filesystem instead of
  // returning a file with a digest.
  for (auto step : {testing::BrokenSha256::Step::update, testing::BrokenSha256::Step::final}) {
    testing::TempDir dir;
    const fs::UniqueFd fd = partial_with(dir, std::string(100'000, 'q'));
    auto [sender, control] = rt::watch(DownloadControl::run);
    broken.break_step(step);
    const auto verified = verify(fd.get(), described(std::nullopt, std::nullopt), control);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), errors::filesystem());
  }
}

TEST(Verify, StopsWithTheControl) {
  testing::TempDir dir;
  const fs::UniqueFd fd = partial_with(dir, std::string(300'000, 'q'));
  // The receiver starts out paused or cancelled, so verify ends before its first read with
  // stopped(control).
  for (auto control : {DownloadControl::pause, DownloadControl::cancel}) {
    auto [sender, receiver] = rt::watch(control);
    EXPECT_EQ(verify(fd.get(), described(std::nullopt, std::nullopt), receiver).error(), stopped(control));
  }
}

}  // namespace
}  // namespace launcher
