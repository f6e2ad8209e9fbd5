#include "downloads/network_error.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace launcher {
namespace {

TEST(NetworkFailure, OnlyTransportErrorsAreRetried) {
  struct Case {
    http::ErrorKind kind;
    std::string_view code;
    bool retryable;
  };
  for (const auto& c : std::initializer_list<Case>{
           {http::ErrorKind::timeout, "DOWNLOAD_TIMEOUT", true},
           {http::ErrorKind::transport, "DOWNLOAD_CONNECTION", true},
           {http::ErrorKind::request_build, "DOWNLOAD_CONNECTION", false},
           {http::ErrorKind::redirect_refused, "DOWNLOAD_CONNECTION", false},
       }) {
    SCOPED_TRACE(http::to_string(c.kind));
    const http::Error error{c.kind, "https://user:secret@example.com/x said no"};
    const Failure failure = network_failure(error, 42);
    EXPECT_EQ(failure.error().code, c.code);
    EXPECT_EQ(failure.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(!failure.is_fatal(), c.retryable);
    if (c.retryable) {
      EXPECT_EQ(std::get<Failure::Retryable>(failure.outcome).progress, 42u);
    }
  }
}

}  // namespace
}  // namespace launcher
