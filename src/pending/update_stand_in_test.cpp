/*
 * Checks the JSON form of an update state, the text of each phase in declared order, and how the
 * channel-less manager answers a check, a cancel, a download and a refused installation in that
 * sequence.
 */
#include "src/pending/update_stand_in.hpp"

#include <gtest/gtest.h>

#include "update/update_errors.hpp"

namespace launcher {
namespace {

TEST(UpdateState, WritesItsKeysInOrderWithNullForWhatIsAbsent) {
  UpdateState state;
  state.current_version = "0.1.0";
  // An unset release and empty optionals are written as null, and the keys keep a fixed order
  // starting with currentVersion.
  EXPECT_EQ(
      json::write(update_state_to_json(state)).value(),
      R"({"currentVersion":"0.1.0","configured":false,"phase":"idle","release":null,"downloadedBytes":0,)"
      R"("totalBytes":null,"error":null})");

  state.configured = true;
  state.phase = UpdatePhase::restartRequired;
  state.release = UpdateRelease{"0.2.0", std::nullopt};
  state.downloaded_bytes = 10;
  state.total_bytes = 20;
  state.error = update_errors::not_ready();
  EXPECT_EQ(
      json::write(update_state_to_json(state)).value(),
      R"({"currentVersion":"0.1.0","configured":true,"phase":"restartRequired",)"
      R"("release":{"version":"0.2.0","notes":null},"downloadedBytes":10,"totalBytes":20,)"
      R"("error":{"code":"UPDATE_NOT_READY","message":"Baixe e verifique a atualização antes de instalar."}})");
}

TEST(UpdatePhase, TravelsAsItsTextInTheDeclaredOrder) {
  const char* expected[] = {"idle",  "checking",   "available", "downloading",    "verifying",
                            "ready", "installing", "failed",    "restartRequired"};
  // Casting 0 through 8 relies on the nine phases being numbered consecutively from zero; adding a
  // phase means updating both the array and the bound 9.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(enum_text(static_cast<UpdatePhase>(i)), expected[i]);
}

TEST(NoChannelUpdates, AnswersAsAnUpdateManagerWithoutAChannel) {
  NoChannelUpdates updates("1.2.3");
  UpdateState start = updates.state();
  EXPECT_EQ(start.current_version, "1.2.3");
  EXPECT_FALSE(start.configured);
  EXPECT_EQ(start.phase, UpdatePhase::idle);
  EXPECT_EQ(start.error, std::nullopt);

  auto checked = updates.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), update_errors::not_configured());
  // The error is both returned and published, so state() reports phase failed with the same error.
  EXPECT_EQ(updates.state().phase, UpdatePhase::failed);
  EXPECT_EQ(updates.state().error, update_errors::not_configured());

  // cancel settles the failed state back to idle, since the phase is neither installing nor
  // restartRequired.
  UpdateState canceled = updates.cancel();
  EXPECT_EQ(canceled.phase, UpdatePhase::idle);
  EXPECT_EQ(canceled.error, std::nullopt);
  EXPECT_EQ(updates.state(), canceled);

  auto downloaded = updates.download();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), update_errors::not_available());
  EXPECT_EQ(updates.state().phase, UpdatePhase::failed);

  bool claimed = false;
  // The lambda sets claimed only if it is called; begin_install refuses before ever calling it.
  auto installing = updates.begin_install([&] { return claimed = true; });
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error(), update_errors::not_ready());
  EXPECT_FALSE(claimed) << "nothing ready, so the closing flag is never claimed";
  // The published error is still the download's, so begin_install published nothing.
  EXPECT_EQ(updates.state().error, update_errors::not_available())
      << "a refused installation changes nothing";
}

}  // namespace
}  // namespace launcher
