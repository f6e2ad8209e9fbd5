// Reading the router's answers in tests.
#pragma once

#include <gtest/gtest.h>

#include "src/command_router.hpp"
#include "support/error_json.hpp"
#include "support/json.hpp"

namespace launcher::testing {

// The value of an answer that must be one; null (and a test failure)
// otherwise.
inline json::Value value_of(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::value) << answer.body;
  if (answer.kind != Answer::Kind::value) return nullptr;
  return json::parse_strict(answer.body).value();
}

// The error of an answer that must be one; an empty error otherwise.
inline LauncherError error_of(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::error) << answer.body;
  if (answer.kind != Answer::Kind::error) return {};
  return error_from_json(json::parse_strict(answer.body).value()).value();
}

}  // namespace launcher::testing
