/*
 * Runs each save on the job thread and keeps the first failure under the mutex, so failure() can
 * be read from the transfer's thread while a save is still running.
 */
#include "downloads/background_save.hpp"

#include <utility>

#include "downloads/download_manager.hpp"
#include "support/runtime_blocking.hpp"

namespace launcher {

bool BackgroundSave::idle() const {
  return saves_.idle();
}

void BackgroundSave::start(Save save) {
  saves_.run([this, save = std::move(save)] { ended(rt::run_blocking(save, download_worker_failed())); });
}

Result<void> BackgroundSave::failure() const {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

Result<void> BackgroundSave::wait() {
  saves_.wait();
  return failure();
}

void BackgroundSave::ended(Result<void> outcome) {
  if (outcome) return;
  std::lock_guard lock(mutex_);
  // Later failures are dropped, so wait() keeps reporting the first one.
  if (!failure_) failure_ = std::move(outcome).error();
}

}  // namespace launcher
