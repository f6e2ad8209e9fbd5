// The one error value of the launcher: a stable code for programs and a finished
// Portuguese sentence for the user. Every fallible operation returns Result<T>.
#pragma once

#include <cerrno>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace launcher {

struct LauncherError {
  std::string code;
  std::string message;

  static LauncherError make(std::string_view code, std::string_view message) {
    return LauncherError{std::string(code), std::string(message)};
  }

  // "CODE: message", nothing added before or after; used in diagnostics and
  // wherever an error is embedded in another text.
  std::string display() const;

  friend bool operator==(const LauncherError&, const LauncherError&) = default;
};

std::ostream& operator<<(std::ostream& out, const LauncherError& error);

// A value, or the error that kept it from being made. Marked [[nodiscard]]
// because a dropped Result is an error nobody hears of; everything else is
// tl::expected's, and its monadic results convert back implicitly.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, LauncherError> {
  using Base = tl::expected<T, LauncherError>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(other)) {}

  // tl::expected's comparisons take both sides as its own type; two Results
  // would otherwise match several of them equally well.
  template <class U>
  friend bool operator==(const Result& left, const Result<U>& right) {
    return static_cast<const Base&>(left) == static_cast<const tl::expected<U, LauncherError>&>(right);
  }
};

inline tl::unexpected<LauncherError> fail(LauncherError error) {
  return tl::make_unexpected(std::move(error));
}

// The three conversions every subsystem shares. Whatever the underlying library
// said (errno, SQLite result code, reader position) is deliberately dropped: the
// user gets one stable sentence per class.
namespace errors {
LauncherError filesystem();    // FILESYSTEM_ERROR
LauncherError database();      // DATABASE_ERROR
LauncherError invalid_data();  // INVALID_DATA
}  // namespace errors

// An input/output failure as low-level readers and writers report it. It may
// carry a LauncherError as its payload, so a reader that only speaks I/O (an
// archive reader over a byte budget, say) can still stop with a precise error
// that the caller recovers with payload().
class IoError {
 public:
  enum class Kind { os, unexpected_end, other };

  static IoError from_errno(int error_number) { return IoError(Kind::os, error_number, {}, std::nullopt); }
  static IoError from_errno() { return from_errno(errno); }
  static IoError unexpected_end() {
    return IoError(Kind::unexpected_end, 0, "unexpected end of data", std::nullopt);
  }
  static IoError other(std::string text) { return IoError(Kind::other, 0, std::move(text), std::nullopt); }
  static IoError carrying(LauncherError payload) {
    std::string text = payload.display();
    return IoError(Kind::other, 0, std::move(text), std::move(payload));
  }

  Kind kind() const { return kind_; }
  int error_number() const { return errno_; }
  const std::optional<LauncherError>& payload() const { return payload_; }
  std::string describe() const;

 private:
  IoError(Kind kind, int error_number, std::string text, std::optional<LauncherError> payload)
      : kind_(kind), errno_(error_number), text_(std::move(text)), payload_(std::move(payload)) {}

  Kind kind_;
  int errno_;
  std::string text_;
  std::optional<LauncherError> payload_;
};

template <class T>
using IoResult = tl::expected<T, IoError>;

// The implicit conversion of a file-system failure: always FILESYSTEM_ERROR,
// whatever the kind, the errno or the payload.
LauncherError from_io(const IoError&);
LauncherError from_io(std::error_code);

// Lifts an IoResult into a Result through the file-system conversion.
template <class T>
Result<T> io_to_result(IoResult<T>&& r) {
  if (!r) return fail(from_io(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Any error type: TRY serves every tl::expected, not only Result.
namespace detail {
template <class T, class E>
T take(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace launcher

// A function handed to and_then may return a Result: tl::expected checks for
// its own type by exact match, so it is told that a Result is one.
namespace tl::detail {
template <class T>
struct is_expected_impl<launcher::Result<T>> : std::true_type {};
}  // namespace tl::detail

// Early return on error: `auto value = TRY(read());`. A GNU statement
// expression, which both g++ and clang accept.
#define TRY(expr)                                                                   \
  ({                                                                                \
    auto _try_result = (expr);                                                      \
    if (!_try_result) return ::tl::make_unexpected(std::move(_try_result).error()); \
    ::launcher::detail::take(std::move(_try_result));                               \
  })
