// The retry rule of a long transfer and the record of one failed attempt.
// Game artifacts and emulator packages are fetched under the same rule, so it
// sits beside the control vocabulary rather than with either of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "records/transfer_control.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace launcher {

// Sleeps `delay`, or ends early with the error of `stopped` when the control
// changes.
Result<void> wait_for_retry(std::chrono::nanoseconds delay, ControlReceiver& control);

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds longest_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds budget = std::chrono::seconds(60);
  std::chrono::nanoseconds jitter = std::chrono::milliseconds(500);
  std::uint32_t max_attempts = 5;
};

// One failed attempt: fatal (never retried) or retryable with the delay the
// server asked for and the bytes on disk when it ended.
struct Failure {
  struct Retryable {
    LauncherError error;
    std::optional<std::chrono::nanoseconds> retry_after;
    std::uint64_t progress = 0;
  };
  std::variant<LauncherError, Retryable> outcome;

  static Failure fatal(LauncherError error) { return Failure{std::move(error)}; }
  static Failure retryable(LauncherError error, std::optional<std::chrono::nanoseconds> retry_after,
                           std::uint64_t progress) {
    return Failure{Retryable{std::move(error), retry_after, progress}};
  }
  // An I/O failure is never worth retrying.
  static Failure from_io(const IoError& error) { return fatal(launcher::from_io(error)); }

  bool is_fatal() const { return std::holds_alternative<LauncherError>(outcome); }
  const LauncherError& error() const;
};

class Retries {
 public:
  explicit Retries(RetryPolicy policy) : policy_(policy) {}

  // The delay before the next attempt, or the error to give up with. The
  // counters start again whenever a failure reports more progress than any
  // before it.
  Result<std::chrono::nanoseconds> delay_after(const Failure& failure);

  std::uint32_t attempts() const { return attempts_; }
  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  RetryPolicy policy_;
  std::optional<std::uint64_t> progress_mark_;
  std::chrono::nanoseconds waited_{0};
  std::uint32_t attempts_ = 0;
};

// The delay a Retry-After value asks for: delta-seconds (an optional "+") or an
// HTTP date (a past one gives zero). Nothing for an absent or unreadable value.
std::optional<std::chrono::nanoseconds> retry_after(std::optional<std::string_view> value, time::Instant now);

// 429 and 5xx except 501 and 505: a retry may help.
bool transient_status(long status);

}  // namespace launcher
