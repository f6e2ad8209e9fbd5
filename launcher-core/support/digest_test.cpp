/*
 * Checks SHA-256 and MD5 against known digests. With testing::BrokenSha256 active, it also checks
 * that a broken update or final step makes finish fail rather than return a digest. While that
 * object is active, a working digest comes out as 64 zeros, which the test compares against.
 */
#include "support/digest.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "testing/broken_sha256.hpp"

namespace launcher {
namespace {

TEST(Sha256, KnownDigestsAndAFreshStartAfterEachFinish) {
  Sha256 digest;
  // A fresh object with no bytes fed still finishes with the digest of empty input.
  EXPECT_EQ(digest.finish_hex().value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  digest.update("ab");
  digest.update("c");
  EXPECT_EQ(digest.finish_hex().value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The one-shot helper must match the digest streamed as "ab" then "c".
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, AFailedStepIsReportedNeverADigestOfSomeOfTheBytes) {
  using Step = testing::BrokenSha256::Step;
  testing::BrokenSha256 broken;
  ASSERT_TRUE(broken.active());
  const std::string zeros(64, '0');
  {
    SCOPED_TRACE("the broken provider serves the digest");
    Sha256 digest;
    digest.update("abc");
    EXPECT_EQ(digest.finish_hex().value(), zeros);
  }
  for (Step step : {Step::update, Step::final}) {
    SCOPED_TRACE(step == Step::update ? "update" : "final");
    Sha256 digest;
    digest.update("first");
    broken.break_step(step);
    digest.update("second");
    // Later steps that work do not make up for the failed one.
    if (step == Step::update) broken.break_step(Step::none);
    digest.update("third");
    EXPECT_FALSE(digest.finish_hex().has_value());
    broken.break_step(Step::none);
    // The state starts over after a finish, failed or not.
    digest.update("abc");
    EXPECT_EQ(digest.finish_hex().value(), zeros);
  }
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace launcher
