#include "support/callback_guard.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace launcher {
namespace {

TEST(CallbackGuard, AnswersTheBodysValueOrTheFailureValueAndKeepsTheFirstFault) {
  CallbackGuard guard;
  EXPECT_EQ(guard.run<long>(-1, [] { return 42L; }), 42);
  EXPECT_FALSE(guard.failed());

  EXPECT_EQ(guard.run<long>(-1, []() -> long { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(guard.fault(), CallbackGuard::Fault::out_of_memory);
  // The library may call back again on its way out; the first cause stays.
  EXPECT_EQ(guard.run<long>(-2, []() -> long { throw std::runtime_error("later"); }), -2);
  EXPECT_EQ(guard.fault(), CallbackGuard::Fault::out_of_memory);

  CallbackGuard other;
  EXPECT_EQ(other.run<int>(0, []() -> int { throw 7; }), 0);
  EXPECT_EQ(other.fault(), CallbackGuard::Fault::other);
  static_assert(noexcept(other.run<int>(0, []() -> int { throw 7; })));
}

}  // namespace
}  // namespace launcher
