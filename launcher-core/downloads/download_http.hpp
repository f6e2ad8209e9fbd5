// The vocabulary of an HTTP transfer: the retry rule and the record of one
// failed attempt, Retry-After, HTML sniffing. The control, the free-space
// probe and the download events it uses live in records/transfer_control.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "records/transfer_control.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace launcher {

LauncherError protocol_error();  // INVALID_DOWNLOAD_RESPONSE
LauncherError interrupted();     // DOWNLOAD_CONNECTION, for a body that ended early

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

// The first bytes (at most 512) look like an HTML page rather than a file.
bool is_html(std::string_view first_bytes);

}  // namespace launcher
