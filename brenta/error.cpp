/*
 * Gives the error types their text and their constructors: a name for each kind, debug strings
 * that name the kind and then its fields, and factories that set only the fields each Error kind
 * reads. IoError payloads are std::any, so an I/O error can carry an Error out through a Reader,
 * and inner_error gets it back. The password helpers turn plain I/O failures into MaybeBadPassword
 * only when a password was given.
 */
#include "brenta/error.hpp"

#include <cstring>
#include <ostream>
#include <sstream>

namespace brenta {

namespace {

std::string_view io_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::unexpected_eof:
      return "UnexpectedEof";
    case IoError::Kind::invalid_input:
      return "InvalidInput";
    case IoError::Kind::invalid_data:
      return "InvalidData";
    case IoError::Kind::os:
      return "Os";
    case IoError::Kind::other:
      return "Other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; every other character,
// control ones included, passes as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The text comes from std::strerror, and the number is kept for debug().
IoError IoError::from_errno(int error_number) {
  IoError error(Kind::os, std::strerror(error_number));
  error.errno_ = error_number;
  return error;
}

// The text repeats the Error's to_string(), so it shows even when the payload is never inspected.
IoError IoError::carrying(Error error) {
  std::string text = error.to_string();
  return IoError(Kind::other, std::move(text)).with_payload(std::move(error));
}

// Null when the payload is empty or holds any type other than Error, as any_cast on a pointer
// returns null on a mismatch.
const Error* IoError::inner_error() const {
  return std::any_cast<Error>(&payload_);
}

// An os error with code 2 gives "Os { code: 2 }: " followed by the strerror text; other kinds omit
// the code, and an empty text drops the colon part.
std::string IoError::debug() const {
  std::string out(io_kind_name(kind_));
  if (kind_ == Kind::os) out += " { code: " + std::to_string(errno_) + " }";
  if (!text_.empty()) out += ": " + text_;
  return out;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadSignature:
      return "BadSignature";
    case ErrorKind::UnsupportedVersion:
      return "UnsupportedVersion";
    case ErrorKind::ChecksumVerificationFailed:
      return "ChecksumVerificationFailed";
    case ErrorKind::NextHeaderCrcMismatch:
      return "NextHeaderCrcMismatch";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::FileOpen:
      return "FileOpen";
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::BadTerminatedStreamsInfo:
      return "BadTerminatedStreamsInfo";
    case ErrorKind::BadTerminatedUnpackInfo:
      return "BadTerminatedUnpackInfo";
    case ErrorKind::BadTerminatedPackInfo:
      return "BadTerminatedPackInfo";
    case ErrorKind::BadTerminatedSubStreamsInfo:
      return "BadTerminatedSubStreamsInfo";
    case ErrorKind::BadTerminatedHeader:
      return "BadTerminatedHeader";
    case ErrorKind::ExternalUnsupported:
      return "ExternalUnsupported";
    case ErrorKind::UnsupportedCompressionMethod:
      return "UnsupportedCompressionMethod";
    case ErrorKind::MaxMemLimited:
      return "MaxMemLimited";
    case ErrorKind::PasswordRequired:
      return "PasswordRequired";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::MaybeBadPassword:
      return "MaybeBadPassword";
    case ErrorKind::FileNotFound:
      return "FileNotFound";
  }
  return "Other";
}

// The implicit conversion leaves the context empty, which maybe_bad_password relies on to tell raw
// I/O failures from those given a context.
Error::Error(IoError io) : kind_(ErrorKind::Io), io_(std::move(io)) {}

Error Error::BadSignature(std::array<uint8_t, 6> bytes) {
  Error e(ErrorKind::BadSignature);
  e.signature_ = bytes;
  return e;
}

Error Error::UnsupportedVersion(uint8_t major, uint8_t minor) {
  Error e(ErrorKind::UnsupportedVersion);
  e.major_ = major;
  e.minor_ = minor;
  return e;
}

Error Error::ChecksumVerificationFailed() {
  return Error(ErrorKind::ChecksumVerificationFailed);
}
Error Error::NextHeaderCrcMismatch() {
  return Error(ErrorKind::NextHeaderCrcMismatch);
}

Error Error::Io(IoError io, std::string context) {
  Error e(std::move(io));
  e.text_ = std::move(context);
  return e;
}

// Unlike Io, the kind stays FileOpen, and text_ holds the path that context() returns.
Error Error::FileOpen(IoError io, std::string path) {
  Error e(ErrorKind::FileOpen);
  e.io_ = std::move(io);
  e.text_ = std::move(path);
  return e;
}

Error Error::Other(std::string text) {
  Error e(ErrorKind::Other);
  e.text_ = std::move(text);
  return e;
}

Error Error::BadTerminatedStreamsInfo(uint8_t id) {
  Error e(ErrorKind::BadTerminatedStreamsInfo);
  e.id_ = id;
  return e;
}

Error Error::BadTerminatedUnpackInfo() {
  return Error(ErrorKind::BadTerminatedUnpackInfo);
}

Error Error::BadTerminatedPackInfo(uint8_t id) {
  Error e(ErrorKind::BadTerminatedPackInfo);
  e.id_ = id;
  return e;
}

Error Error::BadTerminatedSubStreamsInfo() {
  return Error(ErrorKind::BadTerminatedSubStreamsInfo);
}

Error Error::BadTerminatedHeader(uint8_t id) {
  Error e(ErrorKind::BadTerminatedHeader);
  e.id_ = id;
  return e;
}

Error Error::ExternalUnsupported() {
  return Error(ErrorKind::ExternalUnsupported);
}

Error Error::UnsupportedCompressionMethod(std::string text) {
  Error e(ErrorKind::UnsupportedCompressionMethod);
  e.text_ = std::move(text);
  return e;
}

Error Error::MaxMemLimited(uint64_t max_kb, uint64_t actaul_kb) {
  Error e(ErrorKind::MaxMemLimited);
  e.max_kb_ = max_kb;
  e.actaul_kb_ = actaul_kb;
  return e;
}

Error Error::PasswordRequired() {
  return Error(ErrorKind::PasswordRequired);
}

Error Error::Unsupported(std::string text) {
  Error e(ErrorKind::Unsupported);
  e.text_ = std::move(text);
  return e;
}

Error Error::MaybeBadPassword(IoError io) {
  Error e(ErrorKind::MaybeBadPassword);
  e.io_ = std::move(io);
  return e;
}

Error Error::FileNotFound() {
  return Error(ErrorKind::FileNotFound);
}

Error Error::bad_password(IoError io, bool password_given) {
  if (password_given) return MaybeBadPassword(std::move(io));
  return Error(std::move(io));
}

// Only an Io error with an empty context becomes MaybeBadPassword; one built by Error::Io with a
// context, or any other kind, comes back unchanged.
Error Error::maybe_bad_password(Error error, bool password_given) {
  if (password_given && error.kind_ == ErrorKind::Io && error.text_.empty()) {
    return MaybeBadPassword(std::move(error.io_));
  }
  return error;
}

// unsigned{} is needed because uint8_t fields would otherwise print as characters;
// UnsupportedVersion(0, 5) gives "UnsupportedVersion { major: 0, minor: 5 }".
std::string Error::to_string() const {
  std::ostringstream out;
  out << kind_name(kind_);
  switch (kind_) {
    case ErrorKind::BadSignature: {
      out << "([";
      for (size_t i = 0; i < signature_.size(); ++i) out << (i ? ", " : "") << unsigned{signature_[i]};
      out << "])";
      break;
    }
    case ErrorKind::UnsupportedVersion:
      out << " { major: " << unsigned{major_} << ", minor: " << unsigned{minor_} << " }";
      break;
    case ErrorKind::Io:
    case ErrorKind::FileOpen:
      out << "(" << io_.debug() << ", " << quoted(text_) << ")";
      break;
    case ErrorKind::MaybeBadPassword:
      out << "(" << io_.debug() << ")";
      break;
    case ErrorKind::Other:
    case ErrorKind::UnsupportedCompressionMethod:
    case ErrorKind::Unsupported:
      out << "(" << quoted(text_) << ")";
      break;
    case ErrorKind::BadTerminatedStreamsInfo:
    case ErrorKind::BadTerminatedPackInfo:
    case ErrorKind::BadTerminatedHeader:
      out << "(" << unsigned{id_} << ")";
      break;
    case ErrorKind::MaxMemLimited:
      out << " { max_kb: " << max_kb_ << ", actaul_kb: " << actaul_kb_ << " }";
      break;
    // The remaining kinds have no fields and print as their bare name.
    default:
      break;
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.to_string();
}
std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << error.debug();
}

}  // namespace brenta
