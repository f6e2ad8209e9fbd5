/*
 * Parses http and https addresses with a reduced form of the WHATWG URL state machine, then
 * serializes the parts back. parse refuses oversized or ill-formed input, strips controls at the
 * edges and tabs and newlines inside, then hands the bytes to Parser one at a time. States move
 * its pointer back or forward to re-read bytes. Hosts go through parse_host, which tells IPv6,
 * IPv4 and domains apart and converts domains with ICU's UTS-46. Path segments collect with dot
 * segments resolved and are joined only in finish; the Url accessors and loopback helpers read the
 * serialized result.
 */
#include "support/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "support/ascii.hpp"
#include "support/unicode.hpp"

namespace launcher::url {

namespace {

// Returned for positions past the end; -1 cannot clash with a byte read as unsigned char (0–255).
constexpr int end_of_input = -1;

// ---------------------------------------------------------------------------
// Characters and encode sets

constexpr bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Expects a hex digit; every caller checks the byte before calling.
  return c - 'A' + 10;
}

using ByteSet = std::array<bool, 256>;

// Everything outside printable ASCII is encoded in every set; each set adds
// the ASCII characters that would change the meaning of its component.
constexpr ByteSet make_set(std::string_view extra) {
  ByteSet set{};
  // Bytes below 0x20 and above 0x7E are always encoded; these include DEL and every byte of a
  // non-ASCII UTF-8 character.
  for (int b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet fragment_set = make_set(" \"<>`");
constexpr ByteSet special_query_set = make_set(" \"#<>'");
// Node 20 leaves "^" in paths alone; so do we (see url.hpp).
constexpr ByteSet path_set = make_set(" \"#<>?`{}");
constexpr ByteSet userinfo_set = make_set(" \"#<>?`{}/:;=@[\\]^|");
// Conservative: only unreserved characters and !*'() stay literal.
constexpr ByteSet component_set = [] {
  ByteSet set{};
  for (int b = 0; b < 256; ++b) {
    const bool literal = is_ascii_alpha(b) || is_ascii_digit(b) || b == '-' || b == '.' || b == '_' ||
                         b == '~' || b == '!' || b == '*' || b == '\'' || b == '(' || b == ')';
    set[b] = !literal;
  }
  return set;
}();

void append_encoded(std::string& out, unsigned char byte, const ByteSet& set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (!set[byte]) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  out.push_back('%');
  // Upper-case hex digits, so byte 0x20 becomes "%20".
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

std::string encode(std::string_view text, const ByteSet& set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go from
// everywhere, so an address wrapped over lines still reads as one.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Empty parts are kept: "a..b" gives "a", "", "b". An empty text gives one empty part, so the
// result is never empty and back() is always usable.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_supported_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// IPv4

// Large enough that no valid address part comes near it, small enough that
// one more digit cannot overflow: longer digit runs saturate here.
constexpr std::uint64_t saturated = std::uint64_t{1} << 40;

// Applies the WHATWG number rules: a "0x" prefix means hex, a leading "0" means octal, otherwise
// decimal. "0x" alone reads as 0, "010" is 8, and "08" fails because 8 is not an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    const int c = static_cast<unsigned char>(ch);
    const bool ok = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
    if (!ok) return std::nullopt;
    // value ≤ 2^40 before the multiply, so value * 16 + 15 stays far below 2^64. A saturated value
    // still fails the range checks in parse_ipv4.
    value = std::min(value * radix + hex_value(c), saturated);
  }
  return value;
}

// Decides whether a host is meant as an IPv4 address (and must then be a
// valid one) rather than a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". An empty domain is one empty part
  // and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    // A last label of decimal digits alone counts even if parse_ipv4_number refuses it. "09" is
    // such a label: it is bad octal, so parse_ipv4 later fails and the host is refused instead of
    // being taken as a domain.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  // Uses the same trailing-dot rule as ends_in_number; more than four parts is never an address.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts left.
  const std::uint64_t last = numbers.back();
  // n parts leave 5 - n bytes for the last part. For "127.1", the last part 1 < 2^24, and the
  // address is 127 << 24 | 1, i.e. 127.0.0.1. A single part may be anything up to 2^32 - 1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  // Part i lands in byte 3 - i counting from the low end, so the first part is the high byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into its last two pieces.
bool parse_embedded_ipv4(std::string_view text, std::size_t& p, Ipv6& address, std::size_t& piece) {
  const auto at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : end_of_input;
  };
  // The four bytes need two pieces, so the IPv4 tail must start at piece 6 or earlier.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (at(p) != end_of_input) {
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_ascii_digit(at(p))) return false;
    int value = -1;
    while (is_ascii_digit(at(p))) {
      const int digit = at(p) - '0';
      // A value of 0 here means a first digit 0 was read and another digit follows, so "01" fails
      // while "0" alone passes.
      if (value == 0) return false;  // no leading zeros here
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    // Two numbers fill one 16-bit piece: "192.168" gives 192 * 0x100 + 168. The piece index
    // advances after the second and fourth numbers.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  const auto at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : end_of_input;
  };
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // A leading colon is only allowed as "::". As in the standard, piece and compress both become 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  // Each pass reads one piece of up to four hex digits and the colon after it. A colon right after
  // that one marks the "::" and is handled by the ':' branch on the next pass.
  while (at(p) != end_of_input) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin an IPv4 tail. The pointer moves back over those
    // digits, and parse_embedded_ipv4 reads to the end of the input.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (!parse_embedded_ipv4(text, p, address, piece)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon fails, so "1:" is refused. In "1::" the second colon is read as
      // the compression on the next pass.
      if (at(p) == end_of_input) return std::nullopt;
    } else if (at(p) != end_of_input) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end. For "1::2", piece 0 is 1, piece 1 stays 0, piece
  // 2 gets 2, and compress is 2. The one swap moves the 2 to piece 7, giving 1:0:0:0:0:0:0:2.
  // Without "::", all eight pieces must have been given.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero pieces becomes "::".
std::optional<std::size_t> find_compressed_run(const Ipv6& address) {
  std::optional<std::size_t> best;
  // best_length starts at 1, so a lone zero piece is never compressed. The strict > keeps the
  // first of equal runs: 0:0:1:0:0:2:3:4 serializes as "[::1:0:0:2:3:4]".
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  return best;
}

std::string serialize_ipv6(const Ipv6& address) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto compress = find_compressed_run(address);
  std::string out = "[";
  bool skipping_zeros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // skipping_zeros stays on only across the compressed run; the first non-zero piece ends it, so
    // later zero pieces print as "0".
    if (skipping_zeros && address[i] == 0) continue;
    skipping_zeros = false;
    if (compress == i) {
      // The previous piece already wrote its ':', so one more makes "::"; at the start, both
      // colons are written here. A run that reaches piece 7 leaves "1::" with nothing after it.
      out += i == 0 ? "::" : ":";
      skipping_zeros = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (address[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble always prints, so a zero piece is
      // written as "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out.push_back(digits[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------------------
// Domains

const icu::IDNA* uts46() {
  // Created once, on first use. If ICU fails to create it, the pointer stays null and every host
  // that needs IDNA is refused.
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// ICU always checks hyphens and DNS lengths; addresses do not, so those
// findings are ignored and every other one refuses the host.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info,
                         status);
  // Any error bit outside ignored_idna_errors refuses the host, including those from the BiDi and
  // CONTEXTJ checks asked for above.
  if (U_FAILURE(status) || (info.getErrors() & ~ignored_idna_errors) != 0) return std::nullopt;
  return out;
}

// An ASCII domain with no xn-- label maps to itself in lower case under the
// UTS-46 rules addresses use, so ICU is only asked about the others.
bool needs_idna(std::string_view domain) {
  // A byte ≥ 0x80 means non-ASCII UTF-8, which only ICU can map.
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (std::string_view label : split(domain, '.')) {
    // The "xn" test ignores case and the hyphens must be exact, so "XN--abc" also goes to ICU to
    // have its Punycode checked.
    if (label.size() >= 4 && ascii::to_lower(label[0]) == 'x' && ascii::to_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  static constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (needs_idna(domain)) {
    auto converted = idna_to_ascii(domain);
    if (!converted) return std::nullopt;
    out = std::move(*converted);
  } else {
    out = ascii::to_lower(domain);
  }
  // An empty result is refused, whichever branch produced it.
  if (out.empty()) return std::nullopt;
  // Checked after conversion because percent-decoding or ICU mapping can produce these bytes; for
  // example, "a%2Fb" decodes to "a/b".
  for (char c : out)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  // Brackets mark IPv6. The inner text must parse and is written back in canonical form, so
  // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  const std::string domain = percent_decode(input);
  if (!unicode::is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The IPv4 test runs on the ASCII form, so digits that UTS-46 maps to ASCII also make an
  // address.
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---------------------------------------------------------------------------
// Paths

bool is_single_dot(std::string_view segment) {
  // "%2e" counts as "." in either case, as in the standard.
  return segment == "." || ascii::iequal(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii::iequal(segment, ".%2e") || ascii::iequal(segment, "%2e.") ||
         ascii::iequal(segment, "%2e%2e");
}

// The path is a serialized one starting with '/', so its first character is skipped. "/a/b" gives
// "a" and "b"; "/" gives one empty segment; an empty path gives none.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (std::string_view segment : split(path.substr(1), '/')) segments.emplace_back(segment);
  return segments;
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser: the standard's state machine, reduced to special schemes with
// no state override.

class Parser {
 public:
  // base may be null; then only input with its own scheme can parse, because no_scheme fails
  // without a base.
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Each step sees one byte or end_of_input, and a step returning false fails the whole parse. A
  // state that moves pointer_ back by one makes the next state read the same position again. The
  // end is stepped with end_of_input at least once, and again each time a state moves back from
  // it. The loop stops once a step leaves pointer_ at or past the end.
  std::optional<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      const int c =
          pointer_ >= 0 && pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : end_of_input;
      if (!step(c)) return std::nullopt;
      if (pointer_ >= size) break;
      ++pointer_;
    }
    return finish();
  }

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
  };

  // Backslash counts as a slash because both supported schemes are special.
  static bool is_slash(int c) { return c == '/' || c == '\\'; }
  static bool ends_authority(int c) { return c == end_of_input || is_slash(c) || c == '?' || c == '#'; }

  // Peeks one byte past the current one without moving.
  bool remaining_starts_with(char expected) const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() && input_[next] == expected;
  }

  bool step(int c) {
    switch (state_) {
      case State::scheme_start:
        return scheme_start(c);
      case State::scheme:
        return scheme(c);
      case State::no_scheme:
        return no_scheme();
      case State::special_relative_or_authority:
        return special_relative_or_authority(c);
      case State::relative:
        return relative(c);
      case State::relative_slash:
        return relative_slash(c);
      case State::special_authority_slashes:
        return special_authority_slashes(c);
      case State::special_authority_ignore_slashes:
        return special_authority_ignore_slashes(c);
      case State::authority:
        return authority(c);
      case State::host:
        return host(c);
      case State::port:
        return port(c);
      case State::path_start:
        return path_start(c);
      case State::path:
        return path(c);
      case State::query:
        return query(c);
      case State::fragment:
        return fragment(c);
    }
    return false;
  }

  bool scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_.push_back(ascii::to_lower(static_cast<char>(c)));
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      // Moving back one cancels the loop's increment, so no_scheme sees the same byte; from
      // position 0 this makes pointer_ -1.
      --pointer_;
    }
    return true;
  }

  bool scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(ascii::to_lower(static_cast<char>(c)));
      return true;
    }
    if (c == ':') {
      // Any scheme other than http or https fails the whole parse instead of being read as a path.
      if (!is_supported_scheme(buffer_)) return false;
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      // When the scheme matches the base's, "http:foo" may still be relative to the base;
      // otherwise slashes and an authority are expected.
      state_ = base_ != nullptr && base_->scheme_ == url_.scheme_ ? State::special_relative_or_authority
                                                                  : State::special_authority_slashes;
      return true;
    }
    // Not a scheme after all: read the whole input again as a reference.
    buffer_.clear();
    state_ = State::no_scheme;
    // Set to -1 so that the loop's increment restarts at position 0 with the scheme forgotten. For
    // example, "a b" first reads "a" as a scheme, hits the space, and starts over as a relative
    // reference.
    pointer_ = -1;
    return true;
  }

  bool no_scheme() {
    if (base_ == nullptr) return false;
    state_ = State::relative;
    --pointer_;
    return true;
  }

  bool special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      // Skips the second slash as well.
      ++pointer_;
    } else {
      state_ = State::relative;
      --pointer_;
    }
    return true;
  }

  void take_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool relative(int c) {
    // A leading slash means a new path, or a new authority after two slashes. Otherwise the base's
    // authority, path and query are kept. "?q" replaces only the query; "#f" keeps the query and
    // sets the fragment; the end of input keeps everything but the fragment. Anything else drops
    // the base's last segment and is read as a path.
    url_.scheme_ = base_->scheme_;
    if (is_slash(c)) {
      state_ = State::relative_slash;
      return true;
    }
    take_authority_from_base();
    path_ = split_path(base_->path_);
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    } else if (c != end_of_input) {
      url_.query_.reset();
      // "b" against base path "/a/c" gives "/a/b".
      shorten_path();
      state_ = State::path;
      --pointer_;
    }
    return true;
  }

  bool relative_slash(int c) {
    if (is_slash(c)) {
      // Two slashes mean a new authority follows; one slash means an absolute path on the base's
      // host.
      state_ = State::special_authority_ignore_slashes;
    } else {
      take_authority_from_base();
      state_ = State::path;
      --pointer_;
    }
    return true;
  }

  bool special_authority_slashes(int c) {
    state_ = State::special_authority_ignore_slashes;
    // Moves past "//", or moves back so that special_authority_ignore_slashes sees this byte. That
    // state accepts any number of slashes, including none.
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    return true;
  }

  bool special_authority_ignore_slashes(int c) {
    if (!is_slash(c)) {
      state_ = State::authority;
      --pointer_;
    }
    return true;
  }

  // Everything before the last "@" is user information; earlier "@"s are
  // part of it.
  bool authority(int c) {
    if (c == '@') {
      // Each earlier "@" was already consumed, so it is put back as "%40" before the text that
      // follows. "a@b@host" gives the user name "a%40b".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ':' across all userinfo text splits user name from password; later ones
        // are encoded into the password.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                       userinfo_set);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // The authority is read twice: first to find the last "@", then again as host from the byte
      // after it. Moving back by the buffer size plus one lets the loop's increment land on the
      // first host byte. "user@" with nothing after it fails.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool host(int c) {
    // A colon inside brackets belongs to the IPv6 address; outside brackets, it starts the port.
    if (c == ':' && !inside_brackets_) {
      if (!take_host()) return false;
      state_ = State::port;
    } else if (ends_authority(c)) {
      // Moving back leaves the terminating byte for path_start to read.
      --pointer_;
      if (!take_host()) return false;
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool take_host() {
    if (buffer_.empty()) return false;
    auto parsed = parse_host(buffer_);
    if (!parsed) return false;
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return true;
  }

  bool port(int c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return true;
    }
    if (!ends_authority(c)) return false;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char d : buffer_) {
        // Checked after each digit, so a long run of digits fails long before the uint32_t could
        // overflow: the most it reaches is 65535 * 10 + 9.
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        if (value > 65535) return false;
      }
      const auto number = static_cast<std::uint16_t>(value);
      url_.port_ = number == default_port(url_.scheme_) ? std::nullopt : std::optional<std::uint16_t>(number);
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
    return true;
  }

  bool path_start(int c) {
    state_ = State::path;
    if (!is_slash(c)) --pointer_;
    return true;
  }

  void shorten_path() {
    if (!path_.empty()) path_.pop_back();
  }

  bool path(int c) {
    if (c == end_of_input || is_slash(c) || c == '?' || c == '#') {
      // At the end of a segment, ".." removes the previous segment and "." adds nothing. If the
      // segment ends at '?', '#' or the end rather than a slash, an empty segment is kept, so
      // "/a/b/.." becomes "/a/", not "/a".
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!is_slash(c)) path_.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!is_slash(c)) path_.emplace_back();
      } else {
        path_.push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::fragment;
      }
    } else {
      // Encoded byte by byte as it arrives. '.' and '%' are never encoded here, so the dot checks
      // still see "." and "%2e" forms as typed.
      append_encoded(buffer_, static_cast<unsigned char>(c), path_set);
    }
    return true;
  }

  bool query(int c) {
    if (c == '#' || c == end_of_input) {
      *url_.query_ += encode(buffer_, special_query_set);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::fragment;
      }
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool fragment(int c) {
    if (c != end_of_input) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), fragment_set);
    return true;
  }

  std::optional<Url> finish() {
    // Each segment gets a leading '/', so the segments "a" and "" give "/a/".
    for (const std::string& segment : path_) {
      url_.path_.push_back('/');
      url_.path_ += segment;
    }
    return std::move(url_);
  }

  std::string input_;
  const Url* base_;
  // Byte index into input_; it can be -1 briefly after a state moves back from position 0.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::scheme_start;
  // Collects the text of the current scheme, authority, host, port, path segment or query. Each
  // state clears it when handing that text on.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
  // Path segments, already percent-encoded and with dot segments resolved; they are joined into
  // url_.path_ only in finish.
  std::vector<std::string> path_;
};

// ---------------------------------------------------------------------------

std::optional<Url> parse(std::string_view input, const Url* base) {
  // Validity is checked on the raw input, so ill-formed UTF-8 is refused instead of being
  // percent-encoded.
  if (input.size() > max_input_bytes || !unicode::is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input), base).run();
}

std::string Url::href() const {
  // Rebuilds the address from its stored, already encoded parts. A default port dropped at parse
  // time does not reappear.
  std::string out = scheme_ + "://";
  if (has_credentials()) {
    out += username_;
    // An empty password is not written, so "user:@host" comes out as "user@host".
    if (!password_.empty()) out += ":" + password_;
    out.push_back('@');
  }
  out += host_for_request();
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  return scheme_ + "://" + host_for_request();
}

std::uint16_t Url::port_or_default() const {
  // Gives 0 for a scheme with no default port.
  return port_ ? *port_ : default_port(scheme_).value_or(0);
}

std::string Url::host_for_request() const {
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::path_and_query() const {
  return query_ ? path_ + "?" + *query_ : path_;
}

// ---------------------------------------------------------------------------
// Loopback hosts

namespace {

// The parser writes every IPv4 host as four dotted decimal numbers; a domain
// such as "127.example" is not one.
bool in_127_network(std::string_view host) {
  std::string_view rest = host;
  int labels = 0;
  bool first_is_127 = false;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!ascii::all_digits(label)) return false;
    if (labels == 0) first_is_127 = label == "127";
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels == 4 && first_is_127;
}

// "a.localhost", "b.a.localhost"; ".localhost" alone is not one.
bool under_localhost(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  // The strict size check makes ".localhost" alone fail while "a.localhost" passes; "localhost"
  // itself is handled by is_loopback_network.
  return host.size() > kSuffix.size() && host.ends_with(kSuffix);
}

}  // namespace

bool is_exact_loopback(const Url& address) {
  const std::string& host = address.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_loopback_network(const Url& address) {
  const std::string& host = address.host();
  return host == "localhost" || host == "[::1]" || in_127_network(host);
}

bool is_loopback_or_localhost_domain(const Url& address) {
  return is_loopback_network(address) || under_localhost(address.host());
}

// ---------------------------------------------------------------------------

std::string percent_encode_path_segment(std::string_view segment) {
  // Example: "a/b c" becomes "a%2Fb%20c".
  return encode(segment, component_set);
}

std::string percent_encode_query_component(std::string_view value) {
  return encode(value, component_set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as is, so "%zz" and a trailing "%4" stay
    // literal.
    if (text[i] == '%' && i + 2 < text.size() &&
        is_ascii_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
      // The decoded byte can be anything, including '%' or a byte that is not valid UTF-8;
      // parse_host checks the whole result afterwards.
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace launcher::url
