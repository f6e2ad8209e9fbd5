/*
 * Checks that the update state writes its keys in field order with null for whatever is absent,
 * and that each phase is written as its declared text.
 */
#include "update/update_state.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(UpdateState, WritesItsKeysInOrderWithNullForWhatIsAbsent) {
  UpdateState state;
  state.current_version = "0.1.0";
  EXPECT_EQ(
      json::write(state.to_json()).value(),
      R"({"currentVersion":"0.1.0","configured":false,"phase":"idle","release":null,"downloadedBytes":0,)"
      R"("totalBytes":null,"error":null})");

  // The second half fills every optional field, so that each key shows its filled form next to the
  // null form above.
  state.configured = true;
  state.phase = UpdatePhase::restart_required;
  state.release = UpdateRelease{"0.2.0", std::nullopt};
  state.downloaded_bytes = 10;
  state.total_bytes = 20;
  state.error = update_not_ready();
  EXPECT_EQ(
      json::write(state.to_json()).value(),
      R"({"currentVersion":"0.1.0","configured":true,"phase":"restartRequired",)"
      R"("release":{"version":"0.2.0","notes":null},"downloadedBytes":10,"totalBytes":20,)"
      R"("error":{"code":"UPDATE_NOT_READY","message":"Baixe e verifique a atualização antes de instalar."}})");
}

TEST(UpdatePhase, TravelsAsItsTextInTheDeclaredOrder) {
  const char* expected[] = {"idle",  "checking",   "available", "downloading",    "verifying",
                            "ready", "installing", "failed",    "restartRequired"};
  // Nine is the size of the names array. The casts from 0 to 8 depend on the enumerators being
  // numbered in order from zero.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(enum_text(static_cast<UpdatePhase>(i)), expected[i]);
}

}  // namespace
}  // namespace launcher
