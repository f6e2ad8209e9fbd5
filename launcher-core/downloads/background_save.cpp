#include "downloads/background_save.hpp"

#include <system_error>
#include <utility>

#include "downloads/download_manager.hpp"
#include "support/runtime_blocking.hpp"

namespace launcher {

BackgroundSave::~BackgroundSave() {
  (void)wait();
}

bool BackgroundSave::idle() const {
  std::lock_guard lock(mutex_);
  return !busy_;
}

void BackgroundSave::start(Save save) {
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
    next_ = std::move(save);
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error&) {
      // Saving here is slower but keeps every guarantee.
      std::optional<Save> here;
      {
        std::lock_guard lock(mutex_);
        here = std::exchange(next_, std::nullopt);
      }
      ended(rt::run_blocking(*here, download_worker_failed()));
      return;
    }
  }
  changed_.notify_all();
}

Result<void> BackgroundSave::failure() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

Result<void> BackgroundSave::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) return fail(*failure_);
  return {};
}

void BackgroundSave::run(std::stop_token stop) {
  for (;;) {
    std::optional<Save> save;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return next_.has_value(); })) return;
      save = std::exchange(next_, std::nullopt);
    }
    ended(rt::run_blocking(*save, download_worker_failed()));
  }
}

void BackgroundSave::ended(Result<void> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (!outcome && !failure_) failure_ = std::move(outcome).error();
    busy_ = false;
  }
  changed_.notify_all();
}

}  // namespace launcher
