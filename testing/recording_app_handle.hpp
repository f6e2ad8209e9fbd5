// The application handle for tests: it records what the shell asked of the
// host (events, exits, dialogs, focus requests, relaunches) and lets a test
// hold emissions back, or make them fail, to see what the shell does then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"
#include "support/json.hpp"

namespace launcher::testing {

class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    // The payload as the page would receive it: compact JSON text.
    std::string payload;

    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Dialog {
    std::string title;
    std::string message;
    std::function<void()> dismissed;
  };

  // Like a real host, refuses a payload that cannot be written as JSON.
  HostResult emit(std::string_view event, const json::Value& payload) override {
    auto text = json::write(payload);
    std::unique_lock lock(mutex_);
    ++emits_started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    if (!text) return tl::make_unexpected(HostError{"the payload is not valid JSON text"});
    if (failures_left_ > 0) {
      --failures_left_;
      return tl::make_unexpected(HostError{failure_text_});
    }
    events_.push_back(Event{std::string(event), std::move(*text)});
    changed_.notify_all();
    return {};
  }

  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }

  void show_failure_dialog(std::string title, std::string message, std::function<void()> dismissed) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(Dialog{std::move(title), std::move(message), std::move(dismissed)});
  }

  HostResult restore_and_focus(std::string_view window) override {
    std::lock_guard lock(mutex_);
    focused_.emplace_back(window);
    if (focus_failure_) return tl::make_unexpected(HostError{*focus_failure_});
    return {};
  }

  void relaunch() override {
    std::lock_guard lock(mutex_);
    ++relaunches_;
  }

  // Runs the task at once on the caller's thread, as a loop that is always
  // free would; refused once the test says the loop is gone.
  HostResult run_on_main_thread(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (loop_gone_) return tl::make_unexpected(HostError{"the event loop has ended"});
    }
    task();
    return {};
  }

  // ---- What the test controls ----

  // Every emission from now on waits inside emit() until release_emits().
  void hold_emits() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_emits() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // The next `count` emissions fail with `text` (and record nothing).
  void fail_next_emits(std::size_t count, std::string text = "the page is gone") {
    std::lock_guard lock(mutex_);
    failures_left_ = count;
    failure_text_ = std::move(text);
  }
  void fail_focus(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    focus_failure_ = std::move(text);
  }
  void end_loop() {
    std::lock_guard lock(mutex_);
    loop_gone_ = true;
  }

  // ---- What the test reads ----

  // Waits until `count` emissions have begun (held ones included). The
  // deadline only keeps a broken build from hanging the suite.
  bool wait_for_emit_started(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return emits_started_ >= count; });
  }
  // Waits until `count` events have been delivered.
  bool wait_for_events(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<std::string> focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  std::size_t relaunches() const {
    std::lock_guard lock(mutex_);
    return relaunches_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t emits_started_ = 0;
  std::size_t failures_left_ = 0;
  std::string failure_text_;
  std::optional<std::string> focus_failure_;
  bool loop_gone_ = false;
  std::vector<Event> events_;
  std::vector<int> exits_;
  std::vector<Dialog> dialogs_;
  std::vector<std::string> focused_;
  std::size_t relaunches_ = 0;
};

}  // namespace launcher::testing
