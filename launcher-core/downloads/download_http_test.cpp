/*
 * Tests the transfer vocabulary: the retry rule and Retry-After parsing, transient statuses, HTML
 * sniffing, interruption by the download control, retry waits, event JSON and the free-space
 * probe. A retry policy without jitter makes the delays exact.
 */
#include "downloads/download_http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

RetryPolicy no_jitter() {
  RetryPolicy policy;
  policy.jitter = 0ns;
  return policy;
}

const LauncherError kTimeout = LauncherError::make("DOWNLOAD_TIMEOUT", "A origem parou de responder.");

// The progress is the same every time, so the delays double from 1 s, and the fifth failure
// returns the error with the attempt count appended to its message.
TEST(Retries, FiveFailuresWithoutProgressGiveUpWithTheCount) {
  Retries retries(no_jitter());
  for (auto expected : {1s, 2s, 4s, 8s}) {
    auto delay = retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 10));
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(*delay, expected);
  }
  auto give_up = retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 10));
  ASSERT_FALSE(give_up.has_value());
  EXPECT_EQ(give_up.error().code, "DOWNLOAD_TIMEOUT");
  EXPECT_EQ(give_up.error().message,
            "A origem parou de responder. Foram feitas 5 tentativas automáticas sem sucesso.");
}

TEST(Retries, ProgressStartsTheCountAgain) {
  Retries retries(no_jitter());
  EXPECT_EQ(retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 10)).value(), 1s);
  EXPECT_EQ(retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 10)).value(), 2s);
  // A larger progress value than the last failure's counts as progress: the delay falls back to 1
  // s and the count to 1.
  EXPECT_EQ(retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 11)).value(), 1s);
  EXPECT_EQ(retries.attempts(), 1u);
}

TEST(Retries, RetryAfterIsCappedAndTheBudgetEndsIt) {
  Retries retries(no_jitter());
  const auto asked = std::chrono::duration_cast<nanoseconds>(120s);
  // A Retry-After of 120 s is capped to 30 s; after two such waits the third failure gives up with
  // a count of 3, before five attempts are reached.
  EXPECT_EQ(retries.delay_after(Failure::retryable(kTimeout, asked, 0)).value(), 30s);
  EXPECT_EQ(retries.delay_after(Failure::retryable(kTimeout, asked, 0)).value(), 30s);
  auto third = retries.delay_after(Failure::retryable(kTimeout, asked, 0));
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(third.error().message.find("Foram feitas 3 tentativas"), std::string::npos);
}

TEST(Retries, FatalIsReturnedAsIsAndFirstGiveUpKeepsItsMessage) {
  Retries retries(no_jitter());
  // A fatal failure returns its error unchanged and uses no attempt.
  EXPECT_EQ(retries.delay_after(Failure::fatal(kTimeout)).error(), kTimeout);
  EXPECT_EQ(retries.attempts(), 0u);
  RetryPolicy one = no_jitter();
  one.max_attempts = 1;
  Retries single(one);
  // With a single attempt allowed, giving up returns the original message without the count
  // sentence.
  EXPECT_EQ(single.delay_after(Failure::retryable(kTimeout, std::nullopt, 0)).error(), kTimeout);
}

// Across 50 fresh runs, the first delay stays between the 1 s base and the base plus the 500 ms
// jitter.
TEST(Retries, JitterStaysWithinItsBound) {
  RetryPolicy policy;
  policy.jitter = 500ms;
  for (int i = 0; i < 50; ++i) {
    Retries retries(policy);
    const auto delay = retries.delay_after(Failure::retryable(kTimeout, std::nullopt, 0)).value();
    EXPECT_GE(delay, 1s);
    EXPECT_LE(delay, 1500ms);
  }
}

TEST(RetryAfter, ReadsSecondsAndDates) {
  const auto now = time::parse_rfc3339("2026-01-01T00:00:00Z").value();
  struct Case {
    std::optional<std::string_view> value;
    std::optional<nanoseconds> delay;
  };
  // Seconds may carry surrounding spaces and a plus sign; negatives, control bytes, words and
  // numbers too large give none; a date is measured from now, and a past date gives zero.
  for (const auto& [value, delay] : std::initializer_list<Case>{
           {std::nullopt, std::nullopt},
           {"120", nanoseconds(120s)},
           {" +5 ", nanoseconds(5s)},
           {"-5", std::nullopt},
           {"5\x01", std::nullopt},
           {"Thu, 01 Jan 2026 00:00:10 GMT", nanoseconds(10s)},
           {"Wed, 31 Dec 2025 23:00:00 GMT", nanoseconds(0)},
           {"soon", std::nullopt},
           {"99999999999999999999999", std::nullopt},
       }) {
    SCOPED_TRACE(value.value_or("(absent)"));
    EXPECT_EQ(retry_after(value, now), delay);
  }
}

TEST(TransientStatus, OnlyTooManyRequestsAndMostServerErrors) {
  // 429 and 5xx are transient except 501 and 505; 600 is outside the range.
  for (long status : {429, 500, 502, 503, 504, 599}) EXPECT_TRUE(transient_status(status)) << status;
  for (long status : {501, 505, 404, 600, 200, 416}) EXPECT_FALSE(transient_status(status)) << status;
}

TEST(IsHtml, SniffsTheFirstBytes) {
  struct Case {
    std::string_view bytes;
    bool html;
  };
  // A BOM then CR LF is skipped, and U+3000 counts as white space; a BOM after white space is not
  // skipped; a truncated tag, XML and binary bytes are not HTML.
  for (const auto& [bytes, html] : std::initializer_list<Case>{
           {"\xEF\xBB\xBF\r\n<!DOCTYPE HTML><html>", true},
           {"  <HTML lang=pt>", true},
           {"<head>", true},
           {"<body", true},
           {"<?xml version=\"1.0\"?>", false},
           {"<ht", false},
           {"\x1f\x8b\x08\x00", false},
           {"\n\xEF\xBB\xBF<html>", false},
           {"\xE3\x80\x80<html>", true},
       }) {
    EXPECT_EQ(is_html(bytes), html) << bytes;
  }
}

TEST(Interruptible, ControlAlreadyStoppedNeverStarts) {
  for (auto [control, code] : {std::pair{DownloadControl::pause, "DOWNLOAD_PAUSED"},
                               std::pair{DownloadControl::cancel, "DOWNLOAD_CANCELED"}}) {
    // The control is already pause or cancel, so the operation is never called, and the error code
    // names which one.
    auto [sender, receiver] = rt::watch<DownloadControl>(control);
    bool started = false;
    auto out = interruptible(receiver, [&](std::stop_token) -> Result<int> {
      started = true;
      return 1;
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(out.error().code, code);
  }
}

TEST(Interruptible, AChangeStopsThePendingOperationAndWins) {
  auto [sender, receiver] = rt::watch<DownloadControl>(DownloadControl::run);
  // The change must come while the operation runs: one written before the
  // control is first read is already seen, and nothing would stop the wait.
  std::promise<void> running;
  // The writer waits until the operation signals that it is running, then sends; even a send of
  // run counts as a change here.
  std::thread writer([&sender = sender, started = running.get_future()] {
    started.wait();
    sender.send(DownloadControl::run);
  });
  auto out = interruptible(receiver, [&running](std::stop_token stop) -> Result<int> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    running.set_value();
    // The predicate never holds, so only the stop token passed in can end this wait.
    cv.wait(lock, stop, [] { return false; });
    return 42;  // data "arrived" together with the change
  });
  writer.join();
  // The value 42 is discarded: because the control changed during the operation, the control's
  // error is returned instead, here DOWNLOAD_PAUSED.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "DOWNLOAD_PAUSED");
}

TEST(Interruptible, PassesTheOutputThrough) {
  auto [sender, receiver] = rt::watch<DownloadControl>(DownloadControl::run);
  // With the control left at run, both a value and an error from the operation pass through
  // unchanged.
  EXPECT_EQ(interruptible(receiver, [](std::stop_token) -> Result<int> { return 7; }).value(), 7);
  auto failed = interruptible(receiver, [](std::stop_token) -> Result<int> { return fail(interrupted()); });
  EXPECT_EQ(failed.error().code, "DOWNLOAD_CONNECTION");
}

TEST(WaitForRetry, ElapsesOrEndsWithTheControl) {
  auto [sender, receiver] = rt::watch<DownloadControl>(DownloadControl::run);
  EXPECT_TRUE(wait_for_retry(1ms, receiver).has_value());
  std::thread canceller([&sender = sender] {
    std::this_thread::sleep_for(20ms);
    sender.send(DownloadControl::cancel);
  });
  // A cancel sent 20 ms in ends an hour-long wait with DOWNLOAD_CANCELED.
  auto waited = wait_for_retry(std::chrono::duration_cast<nanoseconds>(1h), receiver);
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, "DOWNLOAD_CANCELED");
}

TEST(DownloadEvent, WritesTypeFirst) {
  DownloadEvent restarted{DownloadEvent::Restarted{"j", "a", "O manifesto mudou."}};
  EXPECT_EQ(json::write(restarted.to_json()).value(),
            R"({"type":"restarted","jobId":"j","artifactId":"a","reason":"O manifesto mudou."})");
  DownloadEvent error{DownloadEvent::ManagerError{LauncherError::make("X", "m")}};
  EXPECT_EQ(json::write(error.to_json()).value(),
            R"({"type":"managerError","error":{"code":"X","message":"m"}})");
  DownloadEvent progress{
      DownloadEvent::Progress{DownloadJob{"j", "g", DownloadStatus::downloading, 1, 2, 3, {}}}};
  EXPECT_EQ(json::write(progress.to_json()).value().substr(0, 32), R"({"type":"progress","job":{"id":")");
}

TEST(SystemDiskSpace, ReportsFreeBytes) {
  // An existing folder reports a positive count; a missing path is an error, not zero.
  EXPECT_GT(SystemDiskSpace{}.available("/tmp").value(), 0u);
  EXPECT_FALSE(SystemDiskSpace{}.available("/definitely/not/here").has_value());
}

}  // namespace
}  // namespace launcher
