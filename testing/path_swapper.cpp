/*
 * A background thread swaps two paths with renameat2 RENAME_EXCHANGE until stopped, counting each
 * exchange. The destructor stops and joins it, then swaps once more after an odd count to restore
 * both names.
 */
#include "testing/path_swapper.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <utility>

namespace launcher::testing {

namespace {

bool exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

PathSwapper::PathSwapper(std::filesystem::path first, std::filesystem::path second)
    : first_(std::move(first)), second_(std::move(second)), thread_([this] { run(); }) {}

PathSwapper::~PathSwapper() {
  stop_ = true;
  thread_.join();
  if (swaps_.load() % 2 == 1) exchange(first_, second_);
}

void PathSwapper::run() {
  while (!stop_.load()) {
    if (!exchange(first_, second_)) {
      failed_ = true;
      return;
    }
    ++swaps_;
  }
}

}  // namespace launcher::testing
