// Re-sends what the long-lived managers broadcast to the page: every value
// under one event name, and "runtime-resync" in place of values the
// forwarder fell too far behind to read, so the page re-reads its state.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/app_handle.hpp"
#include "records/transfer_control.hpp"
#include "sessions/session.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
inline constexpr std::string_view kSessionChangedEvent = "session-changed";
inline constexpr std::string_view kLibraryChangedEvent = "library-changed";
inline constexpr std::string_view kRuntimeResyncEvent = "runtime-resync";

// EVENT_DELIVERY: the work of a command was done but the page was not told.
LauncherError event_error(const HostError& error);

// Where a forwarder reports an event it could not deliver: one line, without
// its line feed. The default writes it to standard error in one write.
using DiagnosticLine = std::function<void(std::string_view line)>;
void write_to_standard_error(std::string_view line);

// The payloads of the two broadcasts.
inline json::Value event_payload(const DownloadEvent& event) {
  return event.to_json();
}
inline json::Value event_payload(const SessionEvent& event) {
  return session_event_to_json(event);
}

// One forwarder thread. It ends on its own when every sender of its
// broadcast is gone; destroying the forwarder stops and joins it.
class EventForwarder {
 public:
  explicit EventForwarder(std::jthread thread) : thread_(std::move(thread)) {}
  EventForwarder(EventForwarder&&) noexcept = default;
  EventForwarder& operator=(EventForwarder&&) noexcept = default;

  // Waits for the thread to end without asking it to stop (its broadcast
  // closing ends it).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

namespace detail {
// Emits one event; a failure costs one diagnostic line and nothing else.
void deliver_event(AppHandle& handle, std::string_view event, const json::Value& payload,
                   const DiagnosticLine& diagnostics);
void report_undelivered(const DiagnosticLine& diagnostics) noexcept;
}  // namespace detail

// Starts forwarding `receiver`'s values, in broadcast order, under `event`.
// One lag report gives one "runtime-resync", however many values were lost;
// the next value read is the oldest the broadcast still holds. `handle`
// outlives the forwarder.
template <class T>
EventForwarder forward_events(AppHandle& handle, rt::BroadcastReceiver<T> receiver, std::string event,
                              DiagnosticLine diagnostics = write_to_standard_error) {
  return EventForwarder(std::jthread([&handle, receiver = std::move(receiver), event = std::move(event),
                                      diagnostics = std::move(diagnostics)](std::stop_token stop) mutable {
    for (;;) {
      auto item = receiver.recv(stop);
      if (!item) return;  // the broadcast closed, or the owner stops the forwarder
      try {
        if (item->lagged()) {
          detail::deliver_event(handle, kRuntimeResyncEvent, json::Value(nullptr), diagnostics);
        } else {
          detail::deliver_event(handle, event, event_payload(item->value()), diagnostics);
        }
      } catch (...) {
        // Nothing may end the thread but its broadcast or its owner.
        detail::report_undelivered(diagnostics);
      }
    }
  }));
}

}  // namespace launcher
