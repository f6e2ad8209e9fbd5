/*
 * Tests the http(s) address parser and its helpers. The first test compares parse on every row of
 * a JSON fixture against answers recorded from an independent implementation. The later tests pin
 * exact expectations for normalised parts, derived request forms, redirect resolution against a
 * base, refusals, the input size limit, percent-encoding round trips and the three loopback rules.
 * Each table-driven test loops over a braced case list under SCOPED_TRACE, so a failing assertion
 * names its input.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/json.hpp"
#include "testing/archive_builders.hpp"

namespace launcher::url {
namespace {

// The fixture sits at testing/url/ of the source tree; this file's own path
// finds it wherever the build directory is. The working directory is a
// fallback for builds that pass relative source paths.
std::filesystem::path fixture_path() {
  namespace fs = std::filesystem;
  const fs::path relative = fs::path("testing") / "url" / "fixture.json";
  // The three parent_path calls climb from this file's directory past support/ and launcher-core/
  // to the source root. If __FILE__ is relative, this yields a relative path that is resolved
  // against the working directory.
  const fs::path from_source = fs::path(__FILE__).parent_path().parent_path().parent_path() / relative;
  if (fs::exists(from_source)) return from_source;
  // Walks upward from the working directory, trying each ancestor as the source root.
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relative)) return dir / relative;
    // A root path is its own parent and never becomes empty, so without this break the loop would
    // never end.
    if (dir == dir.parent_path()) break;
  }
  // When nothing is found, the source-based path is still returned, so the test's read failure
  // reports a concrete location.
  return from_source;
}

using fixtures::read_file;

std::string href_of(std::string_view input) {
  auto url = parse(input);
  // A refused parse becomes the marker "(refused)", so an expectation table can hold accepted and
  // refused results in one string column.
  return url ? url->href() : "(refused)";
}

// Node 20 accepts these hosts, but its IDNA code skips two checks of UTS-46
// that ICU, browsers and we apply: the Bidi rule on every label of a domain
// holding right-to-left text, and the refusal of an xn-- label that does not
// decode to a valid non-ASCII label. Refusing an odd host is the safe side.
constexpr std::string_view refused_although_node_accepts[] = {
    "https://xn--abc-/",
    "https://1\u05d0.il/",
    "https://1a.\u05d0\u05d1/",
};

// Exact byte comparison: only the listed literal inputs are excused, not similar ones.
bool is_known_difference(std::string_view input) {
  for (std::string_view known : refused_although_node_accepts)
    if (input == known) return true;
  return false;
}

// Node's URL class is an independent implementation of the same rules; the
// fixture records its answers (testing/url/make_fixture.mjs).
TEST(UrlParse, AgreesWithNodeOnEveryFixtureRow) {
  const auto path = fixture_path();
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << "cannot read " << path;
  auto rows = json::parse_strict(text);
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->is_array());
  // The size floor keeps a truncated or emptied fixture from passing with almost nothing checked.
  ASSERT_GE(rows->size(), 400u);

  std::size_t accepted = 0, known_differences = 0;
  for (const auto& row : *rows) {
    auto reader = json::ObjectReader::open(row);
    ASSERT_TRUE(reader.has_value());
    const auto input = reader->string("input");
    const auto base_text = reader->optional_string("base");
    const auto ok = reader->boolean("ok");
    const auto scheme = reader->optional_string("scheme");
    const auto href = reader->optional_string("href");
    const auto host = reader->optional_string("host");
    // base, scheme, href and host are optional_string: the outer optional says the read worked,
    // the inner one whether the field is present. Every read must succeed before anything is
    // dereferenced.
    ASSERT_TRUE(input && base_text && ok && scheme && href && host && reader->close()) << row.dump();
    SCOPED_TRACE("input " + row.dump());

    std::optional<Url> base;
    // A row with a base needs that base to be an http(s) address itself, or no relative resolution
    // can be tested.
    if (*base_text) {
      base = parse(**base_text);
      ASSERT_TRUE(base.has_value());
    }
    const auto ours = parse(*input, base ? &*base : nullptr);
    // parse refuses every other scheme, so a row the reference accepted with another scheme counts
    // as a refusal. The fixture's scheme includes the colon, hence the ":" appended at the scheme
    // comparison.
    const bool http = *ok && (**scheme == "http:" || **scheme == "https:");
    // Checked before the generic comparison, which would fail on these rows. Each listed input
    // must still be accepted by the reference and refused by us.
    if (is_known_difference(*input)) {
      ++known_differences;
      EXPECT_TRUE(http);
      EXPECT_FALSE(ours.has_value());
      continue;
    }
    EXPECT_EQ(ours.has_value(), http);
    // Only rows that both sides accept go on to compare serialised parts.
    if (!http || !ours) continue;
    ++accepted;
    EXPECT_EQ(ours->href(), **href);
    EXPECT_EQ(ours->host(), **host);
    EXPECT_EQ(ours->scheme() + ":", **scheme);
    // What we produce must read back as itself.
    EXPECT_EQ(href_of(ours->href()), ours->href());
  }
  // Keeps the comparison meaningful: at least 250 rows must reach the part-by-part checks, not
  // merely agree on refusal.
  EXPECT_GE(accepted, 250u);
  // Every listed difference must occur in the fixture, so a stale entry is noticed.
  EXPECT_EQ(known_differences, std::size(refused_although_node_accepts));
}

TEST(UrlParse, ExposesNormalisedComponents) {
  struct Case {
    std::string_view input;
    std::string_view scheme, username, password, host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
  };
  // In the first case, the last "@" ends the credentials, so "p@ss" is stored as "p%40ss".
  // "Us%65r" stays encoded, and "/a/../b" resolves to "/b". "h:080" is port 80, the http default,
  // so the port is absent, while "?#" gives an empty, present query and fragment.
  for (const auto& c : std::initializer_list<Case>{
           {"HTTPS://Us%65r:p@ss@WWW.Example.COM:8443/a/../b?x=1#top", "https", "Us%65r", "p%40ss",
            "www.example.com", 8443, "/b", "x=1", "top"},
           {"http://0x7f.1", "http", "", "", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
           {"https://[0:0::1]:443", "https", "", "", "[::1]", std::nullopt, "/", std::nullopt, std::nullopt},
           {" https://münchen.de/straße?ü#ü ", "https", "", "", "xn--mnchen-3ya.de", std::nullopt,
            "/stra%C3%9Fe", "%C3%BC", "%C3%BC"},
           {"http://h:080/?#", "http", "", "", "h", std::nullopt, "/", "", ""},
           {"http://h:8080", "http", "", "", "h", 8080, "/", std::nullopt, std::nullopt},
           {"https://u:@h/", "https", "u", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST(UrlParse, DerivedForms) {
  struct Case {
    std::string_view input;
    std::string_view origin;
    std::uint16_t port_or_default;
    std::string_view host_for_request, path_and_query;
    bool credentials;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://h/p?q#f", "https://h", 443, "h", "/p?q", false},
           {"http://h:443/p#f", "http://h:443", 443, "h:443", "/p", false},
           {"https://h:80/p?", "https://h:80", 80, "h:80", "/p?", false},
           {"http://u@[::1]:8080", "http://[::1]:8080", 8080, "[::1]:8080", "/", true},
           {"http://:p@127.1:80/", "http://127.0.0.1", 80, "127.0.0.1", "/", true},
           {"https://@h/", "https://h", 443, "h", "/", false},
       }) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->host_for_request(), c.host_for_request);
    EXPECT_EQ(url->path_and_query(), c.path_and_query);
    EXPECT_EQ(url->has_credentials(), c.credentials);
  }
}

TEST(UrlParse, ResolvesRedirectTargetsAgainstTheRequest) {
  // The base carries a non-default port, a query and a fragment, so each case shows which of them
  // a reference keeps.
  const auto base = parse("https://cdn.example.com:8443/files/v2/game.zip?token=abc#part");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string_view location, href;
  };
  // "" keeps the base's query but drops its fragment, and "#other" keeps the query too.
  // "https:x.zip" names the base's own scheme and resolves relative to the base's path.
  // Backslashes read as slashes, so the backslash case reaches another host. "//" and "//u@/" name
  // no host and are refused.
  for (const auto& c : std::initializer_list<Case>{
           {"/mirror/game.zip", "https://cdn.example.com:8443/mirror/game.zip"},
           {"other.zip", "https://cdn.example.com:8443/files/v2/other.zip"},
           {"../../up.zip?x", "https://cdn.example.com:8443/up.zip?x"},
           {"//mirror.example.org/g.zip", "https://mirror.example.org/g.zip"},
           {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
           {"?token=def", "https://cdn.example.com:8443/files/v2/game.zip?token=def"},
           {"#other", "https://cdn.example.com:8443/files/v2/game.zip?token=abc#other"},
           {"", "https://cdn.example.com:8443/files/v2/game.zip?token=abc"},
           {"https:x.zip", "https://cdn.example.com:8443/files/v2/x.zip"},
           {"\\\\evil.example\\x", "https://evil.example/x"},
           {"ftp://files.example.com/x", "(refused)"},
           {"//", "(refused)"},
           {"//u@/", "(refused)"},
       }) {
    SCOPED_TRACE(c.location);
    const auto url = parse(c.location, *base);
    EXPECT_EQ(url ? url->href() : "(refused)", c.href);
  }
}

TEST(UrlParse, RefusesWhatIsNoHttpAddress) {
  for (std::string_view input : {
           "ftp://h/",
           "file:///etc/passwd",
           "ws://h/",
           "data:,x",
           "javascript:alert(1)",
           "mailto:a@b",
           "http://",
           "https:///",
           "http://u@/",
           "http://h:65536/",
           "http://h:8a/",
           "http://[::1/",
           "http://1.2.3.09/",
           "http://4294967296/",
           "http://a b/",
           "/relative",
           "//h/x",
           "",
       }) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input).has_value());
  }
}

TEST(UrlParse, RefusesInvalidUtf8AndOversizedInput) {
  for (std::string_view input : {
           // Each input holds a byte sequence that is not valid UTF-8, in the path or, in the last
           // case, in the host.
           std::string_view("https://h/\xff"),
           std::string_view("https://h/\xc3"),
           std::string_view("https://h/\xc0\xaf"),
           std::string_view("https://h/\xed\xa0\x80"),
           std::string_view("https://h/\xf4\x90\x80\x80"),
           std::string_view("https://\xe2\x82/"),
       }) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input).has_value());
  }
  const std::string prefix = "https://h/";
  // The prefix is 10 bytes, so this string is exactly max_input_bytes long. The next line's one
  // extra byte is refused, which shows the limit includes its own value.
  const std::string at_limit = prefix + std::string(max_input_bytes - prefix.size(), 'a');
  EXPECT_TRUE(parse(at_limit).has_value());
  EXPECT_FALSE(parse(at_limit + "a").has_value());
}

TEST(UrlParse, KeepsPathSeparatorsInsideTheQueryAndFragment) {
  // Dot segments and backslashes are treated specially only in the path. After "?" or "#" they are
  // kept byte for byte.
  const auto url = parse("https://h/a?b/../c\\d#e/../f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), "/a");
  EXPECT_EQ(url->query(), "b/../c\\d");
  EXPECT_EQ(url->fragment(), "e/../f");
}

TEST(UrlPercentEncoding, SegmentsAndComponentsCannotChangeTheAddressShape) {
  struct Case {
    std::string_view raw, encoded;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Game (USA) [v1.1].zip", "Game%20(USA)%20%5Bv1.1%5D.zip"},
           {"a/b\\c?d#e%f", "a%2Fb%5Cc%3Fd%23e%25f"},
           {"a&b=c+d", "a%26b%3Dc%2Bd"},
           {"Pokémon", "Pok%C3%A9mon"},
           {"-._~!*'()", "-._~!*'()"},
       }) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(percent_encode_path_segment(c.raw), c.encoded);
    // Both encoders give the same output for each case, for example "a/b\\c?d#e%f" becoming
    // "a%2Fb%5Cc%3Fd%23e%25f", and decoding restores the raw bytes.
    EXPECT_EQ(percent_encode_query_component(c.raw), c.encoded);
    EXPECT_EQ(percent_decode(c.encoded), c.raw);
    // An encoded segment survives parsing unchanged, as one segment.
    const auto url = parse("https://h/files/" + std::string(c.encoded));
    ASSERT_TRUE(url.has_value());
    // The parser neither decodes nor re-encodes the segment, so "%2F" never turns into a path
    // separator.
    EXPECT_EQ(url->path(), "/files/" + std::string(c.encoded));
  }
}

TEST(UrlPercentEncoding, DecodeKeepsMalformedEscapes) {
  struct Case {
    std::string_view encoded, raw;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"%", "%"},
           {"%4", "%4"},
           {"%zz", "%zz"},
           {"%41%4a%4A", "AJJ"},
           {"a%%41", "a%A"},
           {"%00", std::string_view("\0", 1)},
       }) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_decode(c.encoded), c.raw);
  }
}

// The three rules side by side: exact (artifact addresses), network (the
// catalog's local check) and bypass (no proxy).
TEST(UrlLoopback, EachRuleKnowsItsHosts) {
  struct Case {
    std::string_view url;
    bool exact, network, bypass;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://localhost:8080/", true, true, true},
           {"http://127.0.0.1/", true, true, true},
           {"http://[::1]:1/", true, true, true},
           {"http://[0:0:0:0:0:0:0:1]/", true, true, true},
           {"http://127.1/", true, true, true},
           {"http://0x7f.1/", true, true, true},
           {"http://127.9.8.7/", false, true, true},
           {"http://127.255.255.255/", false, true, true},
           {"http://2130706434/", false, true, true},
           {"http://mirror.localhost/", false, false, true},
           {"http://b.a.localhost/", false, false, true},
           {"http://localhost./", false, false, false},
           {"http://127.example/", false, false, false},
           {"http://128.0.0.1/", false, false, false},
           {"http://126.255.255.255/", false, false, false},
           {"http://[::2]/", false, false, false},
           {"http://[::ffff:127.0.0.1]/", false, false, false},
           {"https://localhost.example/", false, false, false},
           {"https://example.com/", false, false, false},
       }) {
    SCOPED_TRACE(c.url);
    const auto address = parse(c.url);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_exact_loopback(*address), c.exact);
    EXPECT_EQ(is_loopback_network(*address), c.network);
    EXPECT_EQ(is_loopback_or_localhost_domain(*address), c.bypass);
  }
}

}  // namespace
}  // namespace launcher::url
