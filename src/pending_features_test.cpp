/*
 * Checks NoChannelUpdates, the update manager used when no channel is set. It starts idle with its
 * version and no error, check fails as not configured and records that, and cancel returns it to
 * idle. Download then fails as not available, and install is refused as not ready without calling
 * the claim or changing state.
 */
#include "src/pending_features.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace launcher {
namespace {

TEST(NoChannelUpdates, AnswersAsAnUpdateManagerWithoutAChannel) {
  NoChannelUpdates updates("1.2.3");
  UpdateState start = updates.state();
  EXPECT_EQ(start.current_version, "1.2.3");
  EXPECT_FALSE(start.configured);
  EXPECT_EQ(start.phase, UpdatePhase::idle);
  EXPECT_EQ(start.error, std::nullopt);

  auto checked = updates.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), update_not_configured());
  EXPECT_EQ(updates.state().phase, UpdatePhase::failed);
  EXPECT_EQ(updates.state().error, update_not_configured());

  UpdateState canceled = updates.cancel();
  EXPECT_EQ(canceled.phase, UpdatePhase::idle);
  EXPECT_EQ(canceled.error, std::nullopt);
  EXPECT_EQ(updates.state(), canceled);

  auto downloaded = updates.download();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), update_not_available());
  EXPECT_EQ(updates.state().phase, UpdatePhase::failed);

  bool claimed = false;
  // The claim callback sets `claimed`, so checking it afterwards shows begin_install never called
  // it.
  auto installing = updates.begin_install([&] { return claimed = true; });
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error(), update_not_ready());
  EXPECT_FALSE(claimed) << "nothing ready, so the closing flag is never claimed";
  EXPECT_EQ(updates.state().error, update_not_available()) << "a refused installation changes nothing";
}

}  // namespace
}  // namespace launcher
