// The error values of the 7z reader. Readers speak IoError (what a byte stream
// can say); everything else speaks Error, whose kinds the package extractor maps
// to its own codes. Neither type depends on launcher code.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace brenta {

class Error;

// A failed read or seek. The payload lets a reader stop with something more
// precise than I/O: the CRC-checking reader carries an Error, and a caller's
// budgeted source may carry a value of its own.
class IoError {
 public:
  enum class Kind { unexpected_eof, invalid_input, invalid_data, os, other };

  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IoError unexpected_eof(std::string text = "failed to fill whole buffer") {
    return IoError(Kind::unexpected_eof, std::move(text));
  }
  static IoError invalid_input(std::string text) { return IoError(Kind::invalid_input, std::move(text)); }
  static IoError invalid_data(std::string text) { return IoError(Kind::invalid_data, std::move(text)); }
  static IoError other(std::string text) { return IoError(Kind::other, std::move(text)); }
  static IoError from_errno(int error_number);
  // An I/O error of kind other whose payload is `error` (a checksum verdict).
  static IoError carrying(Error error);

  template <class T>
  IoError&& with_payload(T value) && {
    payload_ = std::move(value);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int error_number() const { return errno_; }
  const std::any& payload() const { return payload_; }
  // The Error this I/O error carries, if any.
  const Error* inner_error() const;

  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  int errno_ = 0;
  std::any payload_;
};

template <class T>
using IoResult = tl::expected<T, IoError>;

enum class ErrorKind {
  BadSignature,
  UnsupportedVersion,
  ChecksumVerificationFailed,
  NextHeaderCrcMismatch,
  Io,
  FileOpen,
  Other,
  BadTerminatedStreamsInfo,
  BadTerminatedUnpackInfo,
  BadTerminatedPackInfo,
  BadTerminatedSubStreamsInfo,
  BadTerminatedHeader,
  ExternalUnsupported,
  UnsupportedCompressionMethod,
  MaxMemLimited,
  PasswordRequired,
  Unsupported,
  MaybeBadPassword,
  FileNotFound,
};

std::string_view kind_name(ErrorKind kind);

// One failure of the reader. Only the fields of its kind are meaningful.
class Error {
 public:
  // An I/O error becomes Io with an empty context; implicit so that I/O
  // failures pass through BRENTA_TRY unchanged in meaning.
  Error(IoError io);  // NOLINT(google-explicit-constructor)

  static Error BadSignature(std::array<uint8_t, 6> bytes);
  static Error UnsupportedVersion(uint8_t major, uint8_t minor);
  static Error ChecksumVerificationFailed();
  static Error NextHeaderCrcMismatch();
  static Error Io(IoError io, std::string context);
  static Error FileOpen(IoError io, std::string path);
  static Error Other(std::string text);
  static Error BadTerminatedStreamsInfo(uint8_t id);
  static Error BadTerminatedUnpackInfo();
  static Error BadTerminatedPackInfo(uint8_t id);
  static Error BadTerminatedSubStreamsInfo();
  static Error BadTerminatedHeader(uint8_t id);
  static Error ExternalUnsupported();
  static Error UnsupportedCompressionMethod(std::string text);
  static Error MaxMemLimited(uint64_t max_kb, uint64_t actaul_kb);
  static Error PasswordRequired();
  static Error Unsupported(std::string text);
  static Error MaybeBadPassword(IoError io);
  static Error FileNotFound();

  // The format's password hints. With an empty password both leave an I/O
  // error an I/O error.
  static Error bad_password(IoError io, bool password_given);
  static Error maybe_bad_password(Error error, bool password_given);

  ErrorKind kind() const { return kind_; }
  const std::array<uint8_t, 6>& signature() const { return signature_; }
  uint8_t major() const { return major_; }
  uint8_t minor() const { return minor_; }
  // Io, FileOpen and MaybeBadPassword.
  const IoError& io() const { return io_; }
  // Io's context, FileOpen's path.
  const std::string& context() const { return text_; }
  // Other, UnsupportedCompressionMethod and Unsupported.
  const std::string& text() const { return text_; }
  // The unexpected record id of the BadTerminated kinds that carry one.
  uint8_t id() const { return id_; }
  uint64_t max_kb() const { return max_kb_; }
  uint64_t actaul_kb() const { return actaul_kb_; }

  // The kind name followed by its fields in debug notation, for diagnostics.
  std::string to_string() const;

 private:
  explicit Error(ErrorKind kind) : kind_(kind), io_(IoError::other({})) {}

  ErrorKind kind_;
  std::array<uint8_t, 6> signature_{};
  uint8_t major_ = 0;
  uint8_t minor_ = 0;
  IoError io_;
  std::string text_;
  uint8_t id_ = 0;
  uint64_t max_kb_ = 0;
  uint64_t actaul_kb_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Error& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);

template <class T>
using Result = tl::expected<T, Error>;

// An Other error as the failure of any Result.
inline tl::unexpected<Error> other_failure(std::string text) {
  return tl::make_unexpected(Error::Other(std::move(text)));
}

namespace detail {
template <class T, class E>
T take(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
inline void take(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace brenta

// Early return on failure; the error converts to the caller's error type
// (an IoError into an Error, never the other way).
#define BRENTA_TRY(expr)                                                      \
  ({                                                                          \
    auto _brenta_r = (expr);                                                  \
    if (!_brenta_r) return tl::make_unexpected(std::move(_brenta_r).error()); \
    ::brenta::detail::take(std::move(_brenta_r));                             \
  })
