// run_blocking: runs a task that may throw and turns an escaped exception into
// the caller's own "task failed" error, so no exception crosses a module edge.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "support/error.hpp"

namespace launcher::rt {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, LauncherError>> : std::true_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class Raw>
using BlockingResult = std::conditional_t<IsResult<std::remove_cvref_t<Raw>>::value, std::remove_cvref_t<Raw>,
                                          Result<std::remove_cvref_t<Raw>>>;

}  // namespace detail

// Runs `task` on the calling thread (every caller already is a thread of its
// own). A Result<T> comes back unchanged, a plain T (or void) is wrapped, and
// any exception becomes `failed`.
template <class F>
auto run_blocking(F&& task, LauncherError failed) -> detail::BlockingResult<std::invoke_result_t<F>> {
  using Raw = std::invoke_result_t<F>;
  using Out = detail::BlockingResult<Raw>;
  try {
    if constexpr (detail::IsResult<std::remove_cvref_t<Raw>>::value) {
      return std::invoke(std::forward<F>(task));
    } else if constexpr (std::is_void_v<Raw>) {
      std::invoke(std::forward<F>(task));
      return Out{};
    } else {
      return Out(std::invoke(std::forward<F>(task)));
    }
  } catch (...) {
    return fail(std::move(failed));
  }
}

}  // namespace launcher::rt
