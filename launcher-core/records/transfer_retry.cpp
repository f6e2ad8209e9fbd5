/*
 * Implements the retry rule, the wait between attempts, and the parsing of Retry-After and status
 * codes. A caller wraps each failed attempt in a Failure, asks one Retries object for the next
 * delay, and sleeps through wait_for_retry, which a pause or cancel cuts short. Delays double from
 * the base delay and get random jitter, are raised to what the server asked, and are capped at the
 * longest delay. They are charged against a total budget, and the attempt counter and budget start
 * over when a failure reports new progress.
 */
#include "records/transfer_retry.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "support/ascii.hpp"
#include "support/http_date.hpp"
#include "support/uuid.hpp"

namespace launcher {

Result<void> wait_for_retry(std::chrono::nanoseconds delay, ControlReceiver& control) {
  const auto deadline = rt::deadline_after(std::chrono::duration_cast<rt::Clock::duration>(delay));
  // Because the wait runs under interruptible, a control already set to pause or cancel fails
  // before any waiting.
  return interruptible(control, [&](std::stop_token stop) -> Result<void> {
    // Any wake before the deadline is a change of the control (or its sender
    // going away); interruptible turns that into the stop error. A copy waits,
    // so the change stays unseen for interruptible's own look.
    ControlReceiver watcher = control;
    (void)watcher.changed(stop, deadline);
    return {};
  });
}

const LauncherError& Failure::error() const {
  // A fatal failure holds the error directly; a retryable one keeps it inside Retryable.
  if (const auto* fatal_error = std::get_if<LauncherError>(&outcome)) return *fatal_error;
  return std::get<Retryable>(outcome).error;
}

namespace {

using std::chrono::nanoseconds;

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  // Saturates at nanoseconds::max for a positive b, so comparisons against the budget do not wrap
  // when jitter or Retry-After values are huge.
  if (b.count() > 0 && a.count() > std::numeric_limits<nanoseconds::rep>::max() - b.count())
    return nanoseconds::max();
  return a + b;
}

nanoseconds exponential_delay(nanoseconds base, std::uint32_t attempt) {
  // delay_after passes an attempt of at least 1. The shift stops at 31, so with a 1 s base attempt
  // 3 gives 4 s, and attempts past 32 stop growing.
  const unsigned shift = std::min<std::uint32_t>(attempt - 1, 31);
  const auto factor = std::int64_t{1} << shift;
  // Dividing tests for overflow without overflowing: a base above max / factor would wrap when
  // multiplied, so the result saturates instead.
  if (base.count() > std::numeric_limits<nanoseconds::rep>::max() / factor) return nanoseconds::max();
  return base * factor;
}

// A fresh version-4 UUID is the random source: 128 bits reduced modulo J+1.
nanoseconds jitter_up_to(nanoseconds jitter) {
  const auto bytes = uuid::generate_v4().bytes;
  unsigned __int128 value = 0;
  // Folds the UUID bytes in big-endian order into one 128-bit integer.
  for (auto byte : bytes) value = (value << 8) | byte;
  // The +1 makes the range inclusive: a jitter of 500 ms yields anywhere from 0 to 500 ms.
  const auto modulus = static_cast<unsigned __int128>(jitter.count()) + 1;
  return nanoseconds(static_cast<nanoseconds::rep>(value % modulus));
}

}  // namespace

Result<nanoseconds> Retries::delay_after(const Failure& failure) {
  const auto* retryable = std::get_if<Failure::Retryable>(&failure.outcome);
  // A fatal failure becomes the error as it is, and the counters are not touched.
  if (retryable == nullptr) return fail(failure.error());

  // Counters reset only when progress strictly exceeds the highest mark. The first failure only
  // sets the mark.
  if (progress_mark_ && *progress_mark_ < retryable->progress) {
    attempts_ = 0;
    waited_ = nanoseconds(0);
  }
  const std::uint32_t attempt = ++attempts_;
  // Keeps the highest progress seen, so a later failure that reports less does not lower the mark.
  progress_mark_ = std::max(progress_mark_.value_or(retryable->progress), retryable->progress);

  nanoseconds delay = exponential_delay(policy_.base_delay, attempt);
  // With the default policy, attempt 2 waits 2 s plus up to 0.5 s.
  if (policy_.jitter.count() != 0) delay = saturating_add(delay, jitter_up_to(policy_.jitter));

  if (attempt < policy_.max_attempts) {
    // Retry-After can raise the delay but never above longest_delay. For example, a computed 2 s
    // with Retry-After 90 s gives 30 s.
    delay = std::min(std::max(delay, retryable->retry_after.value_or(nanoseconds(0))), policy_.longest_delay);
    // When the last attempt is reached or the budget would be overrun, the attempt ends with the
    // last error. With the defaults the first four waits stay near 15 s, so attempt 5 gives up by
    // count.
    if (saturating_add(waited_, delay) <= policy_.budget) {
      waited_ += delay;
      return delay;
    }
  }
  LauncherError give_up = retryable->error;
  // A failure that gives up on its first attempt keeps its message unchanged.
  if (attempt >= 2)
    give_up.message += " Foram feitas " + std::to_string(attempt) + " tentativas automáticas sem sucesso.";
  return fail(std::move(give_up));
}

std::optional<nanoseconds> retry_after(std::optional<std::string_view> value, time::Instant now) {
  if (!value || !ascii::is_visible_header_value(*value)) return std::nullopt;
  const std::string_view text = ascii::trim_blanks(*value);

  // One leading plus is accepted before delta-seconds. The date branch still sees the text with
  // it.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (ascii::all_digits(digits)) {
    const auto seconds = ascii::parse_decimal(digits, ascii::kAnyDigitCount);
    if (!seconds) return std::nullopt;
    // Durations beyond what nanoseconds hold are far past any longest delay.
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000;
    return std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(std::min(*seconds, kMaxSeconds)));
  }
  const auto date = http_date::parse_http_date(text);
  if (!date) return std::nullopt;
  // A date at or before now means retry at once.
  if (*date <= now) return nanoseconds(0);
  const std::int64_t seconds = date->seconds - now.seconds;
  // nanos may be negative, and adding the durations borrows from the seconds. Date 10.1 s against
  // now 7.5 s gives 3 s − 400 ms = 2.6 s.
  const std::int64_t nanos = static_cast<std::int64_t>(date->nanos) - static_cast<std::int64_t>(now.nanos);
  return std::chrono::seconds(seconds) + nanoseconds(nanos);
}

bool transient_status(long status) {
  // 501 (not implemented) and 505 (HTTP version not supported) describe the request itself, so
  // repeating it cannot help. 429 is too many requests.
  return status == 429 || (status >= 500 && status <= 599 && status != 501 && status != 505);
}

}  // namespace launcher
