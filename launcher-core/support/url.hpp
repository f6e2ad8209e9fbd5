// Web addresses as browsers read them (the WHATWG URL rules), for the only
// schemes the launcher ever fetches from: http and https. Anything else (file:,
// ftp:, ws:, data:, mailto:, non-special schemes) is refused at parse time, so
// every Url that exists is an http(s) address with a host.
//
// The parser normalises before anyone looks at the parts: scheme and host are
// lower-cased, international hosts become their xn-- form, IPv4 hosts in any
// accepted notation (0x7f.1, 2130706433, 0177.0.0.1) become dotted decimal,
// IPv6 hosts are compressed and bracketed, default ports vanish, dot segments
// are resolved and unsafe bytes are percent-encoded. Checks on an address
// (scheme, host, credentials) must therefore be made on the parsed parts,
// never on the text the user typed.
//
// One deliberate choice: "^" in a path is kept as is, as Node 20 (the
// reference our tests compare against) does; a later revision of the rules
// encodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::url {

// Longer inputs are refused outright: parsing stays cheap for hostile
// redirect headers and fuzzing. Callers apply their own, smaller limits.
inline constexpr std::size_t max_input_bytes = 1024 * 1024;

// A parsed http or https address. Only `parse` makes one, so its parts always
// hold their serialised, already-encoded form and `href()` parses back to the
// same address.
class Url {
 public:
  // "http" or "https", without the colon.
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded, as they appear in href(); empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // A domain (lower case, xn-- labels), a dotted-decimal IPv4 address or a
  // bracketed, compressed IPv6 address. Never empty.
  const std::string& host() const { return host_; }
  // Absent when the address named no port or the scheme's default one.
  std::optional<std::uint16_t> port() const { return port_; }
  // Percent-encoded, always starting with "/".
  const std::string& path() const { return path_; }
  // Without the "?" / "#". An empty value differs from an absent one: "x?"
  // has an empty query, "x" has none.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole address, serialised.
  std::string href() const;
  // scheme://host[:port], as used for same-origin decisions.
  std::string origin() const;
  // The explicit port or the scheme's default (80 for http, 443 for https).
  std::uint16_t port_or_default() const;
  // True when a user name or a password is present.
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // host[:port], the value of a request's Host header.
  std::string host_for_request() const;
  // path[?query], the target of a request line; the fragment is never sent.
  std::string path_and_query() const;

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class Parser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute address or, with a base, as a reference
// relative to it (what an HTTP redirect's Location needs: "/x", "//host/x",
// "?q", "#f", "../y"). Input must be valid UTF-8. Returns nothing when the
// text is not an address, is longer than max_input_bytes, or resolves to any
// scheme other than http or https.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
inline std::optional<Url> parse(std::string_view input, const Url& base) {
  return parse(input, &base);
}

// Which hosts count as this machine. The three rules differ on purpose; each
// reads the parsed host, so spellings such as 0x7f.1 or [0::1] are already
// in their one serialised form.
//
// The artifact address rule: exactly localhost, 127.0.0.1 and [::1].
bool is_exact_loopback(const Url& address);
// The catalog's local rule: localhost, the whole of 127.0.0.0/8 and [::1].
bool is_loopback_network(const Url& address);
// The proxy bypass rule: as is_loopback_network, and any name under .localhost.
bool is_loopback_or_localhost_domain(const Url& address);

// Encodes one path segment so that it reaches the server byte for byte: every
// byte except ASCII letters, digits and -._~!*'() is percent-encoded, "/" and
// "%" included. The segments "." and ".." (encoded or not) are still dot
// segments once parsed; callers building addresses from names must refuse them.
std::string percent_encode_path_segment(std::string_view segment);
// Encodes a value for one side of a query's name=value pair: as for a path
// segment, so "&", "=", "+", "#" and "?" cannot change the query's shape.
std::string percent_encode_query_component(std::string_view value);
// Replaces every "%XY" with hexadecimal digits by that byte; any other "%" is
// kept. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace launcher::url
