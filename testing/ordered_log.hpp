// What happened, in order, across a test's threads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace launcher::testing {

class OrderedLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace launcher::testing
