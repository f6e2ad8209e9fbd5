// A free-space probe for download tests that holds the first question a
// transfer asks (before it writes its first chunk) until the test releases
// it: the worker is then busy at a known point, where no pause or cancel can
// reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "records/transfer_control.hpp"

namespace launcher::testing {

class HeldDiskSpace final : public DiskSpace {
 public:
  IoResult<std::uint64_t> available(const std::filesystem::path&) const override {
    std::unique_lock lock(mutex_);
    if (!reached_) {
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return std::uint64_t{1} << 40;
  }

  // True once a transfer is held (false after 30 seconds without one).
  bool wait_reached() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  // Lets the held transfer and every later one go on.
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool reached_ = false;
  mutable bool released_ = false;
};

}  // namespace launcher::testing
