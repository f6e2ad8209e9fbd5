// The failures of the RAR 2.9 decoder, by the classes a caller tells apart.
// Nothing here depends on launcher code.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace rovere {

enum class ErrorKind {
  corrupt,      // the packed data breaks the format, or ends too soon
  unsupported,  // a valid construct this decoder does not implement (an unknown filter)
  limit,        // the data asks for more memory than the caller allows
  input,        // the source failed
  output,       // the sink refused the bytes
};

struct Error {
  ErrorKind kind = ErrorKind::corrupt;
  std::string detail;  // diagnostics only
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string detail) {
  return tl::make_unexpected(Error{kind, std::move(detail)});
}
inline tl::unexpected<Error> corrupt(std::string detail) {
  return fail(ErrorKind::corrupt, std::move(detail));
}

namespace detail {
template <class T>
T take(Result<T>&& r) {
  return std::move(*r);
}
inline void take(Result<void>&&) {}
}  // namespace detail

}  // namespace rovere

#define ROVERE_TRY(expr)                                                      \
  ({                                                                          \
    auto _rovere_r = (expr);                                                  \
    if (!_rovere_r) return tl::make_unexpected(std::move(_rovere_r).error()); \
    ::rovere::detail::take(std::move(_rovere_r));                             \
  })
