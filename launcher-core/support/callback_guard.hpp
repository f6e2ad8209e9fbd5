// The boundary where a C library calls back into our code (libcurl's write
// and header functions, libarchive's read callbacks). An exception must never
// unwind through the library's frames: it would skip the library's own
// clean-up and leave its state half changed. The guard runs the callback's
// body, keeps what escaped it and answers the library's failure value, so the
// library ends the operation its own way; the caller then looks at the guard
// once the library has returned and reports the failure as its module does.
#pragma once

#include <new>
#include <utility>

namespace launcher {

class CallbackGuard {
 public:
  // What escaped a guarded body, if anything.
  enum class Fault { none, out_of_memory, other };

  // `body()`, or `failure` when it throws. Only the first fault is kept: a
  // later one is usually the library calling back again on its way out.
  template <class Result, class Body>
  Result run(Result failure, Body&& body) noexcept {
    try {
      return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
      keep(Fault::out_of_memory);
    } catch (...) {
      keep(Fault::other);
    }
    return failure;
  }

  Fault fault() const noexcept { return fault_; }
  bool failed() const noexcept { return fault_ != Fault::none; }

 private:
  void keep(Fault fault) noexcept {
    if (fault_ == Fault::none) fault_ = fault;
  }

  Fault fault_ = Fault::none;
};

}  // namespace launcher
