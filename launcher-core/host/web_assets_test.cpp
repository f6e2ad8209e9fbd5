/*
 * Tests serving from a small in-memory table. Requests resolve through percent decoding and the
 * candidate order, and HTML answers carry the policy with their hash sources. A cut-short Brotli
 * stream, or one with extra bytes after its end, reads as missing.
 */
#include "host/web_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "host/security_policy.hpp"

namespace launcher {
namespace {

// Compresses at top quality with a 22-bit window into a buffer sized by the encoder's worst-case
// bound, then shrinks the buffer to the bytes actually written.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::uint8_t> index = brotli("<p>entrada</p>");
  std::vector<std::uint8_t> about = brotli("<p>sobre</p>");
  std::vector<std::uint8_t> docs = brotli("<p>documentos</p>");
  std::vector<std::uint8_t> script = brotli("console.log(1)");
  std::vector<std::uint8_t> sheet = brotli("p{}");
  // Half of a valid stream: the decoder runs out of input before the end, so the lookup gives
  // nothing.
  std::vector<std::uint8_t> damaged = [this] {
    auto bytes = brotli("<p>estragado, mas longo o bastante para ter um fim</p>");
    bytes.resize(bytes.size() / 2);
    return bytes;
  }();
  // A complete stream with one extra byte after its end, which decompress rejects because input is
  // left over.
  std::vector<std::uint8_t> trailing = [] {
    auto bytes = brotli("x.js");
    bytes.push_back(0);
    return bytes;
  }();
  std::vector<EmbeddedAsset> assets{{"/index.html", index},     {"/about.html", about},
                                    {"/docs/index.html", docs}, {"/assets/a.js", script},
                                    {"/assets/s.css", sheet},   {"/damaged.html", damaged},
                                    {"/trailing.js", trailing}};
  std::vector<std::string_view> general{"'sha256-general'"};
  std::vector<std::string_view> about_hashes{"'sha256-about'"};
  std::vector<PageHashSources> pages{{"/index.html", {}}, {"/about.html", about_hashes}};
  // The table's spans view the vectors above. A fixture must therefore be used where it was built,
  // and the table must be re-pointed after a vector changes size.
  AssetTable table{assets, general, pages};
};

// Every request gets an answer: unknown, undecodable and damaged paths all land on the entry page.
// That page carries a policy because it is HTML; scripts and style sheets carry none.
TEST(ServeAsset, FollowsTheLookupOrder) {
  Fixture fixture;
  struct Case {
    std::string_view request;
    std::string_view path;
    std::string_view bytes;
    std::string_view type;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/", "/index.html", "<p>entrada</p>", "text/html"},
           {"/index.html", "/index.html", "<p>entrada</p>", "text/html"},
           {"/nope", "/index.html", "<p>entrada</p>", "text/html"},
           {"/about", "/about.html", "<p>sobre</p>", "text/html"},
           {"/docs", "/docs/index.html", "<p>documentos</p>", "text/html"},
           {"/assets/a.js", "/assets/a.js", "console.log(1)", "text/javascript"},
           {"%2Fassets%2Fa.js", "/assets/a.js", "console.log(1)", "text/javascript"},
           {"/assets/%61.js", "/assets/a.js", "console.log(1)", "text/javascript"},
           {"/assets/a.js?v=2", "/assets/a.js", "console.log(1)", "text/javascript"},
           {"/assets/a.js#top", "/assets/a.js", "console.log(1)", "text/javascript"},
           {"/assets/s.css", "/assets/s.css", "p{}", "text/css"},
           {"/about?x=/assets/a.js", "/about.html", "<p>sobre</p>", "text/html"},
           {"/%zz", "/index.html", "<p>entrada</p>", "text/html"},
           {"/damaged.html", "/index.html", "<p>entrada</p>", "text/html"},
           {"/damaged", "/index.html", "<p>entrada</p>", "text/html"},
           {"/trailing.js", "/index.html", "<p>entrada</p>", "text/html"},
       }) {
    SCOPED_TRACE(c.request);
    const auto served = serve_asset(fixture.table, c.request, kReleasePolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->bytes, c.bytes);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->policy.empty(), c.type != "text/html");
  }
}

// The entry page has an empty list of its own, so it gets only the general hash. The about page
// gets the general hash, then its own, and a ";" follows because script-src is not the last
// directive.
TEST(ServeAsset, HtmlCarriesThePolicyWithItsHashSources) {
  Fixture fixture;
  EXPECT_EQ(serve_asset(fixture.table, "/", kReleasePolicy)->policy,
            page_policy(kReleasePolicy, fixture.general, {}));
  const auto about = serve_asset(fixture.table, "/about", kReleasePolicy)->policy;
  EXPECT_NE(about.find("script-src 'self' 'sha256-general' 'sha256-about';"), std::string::npos) << about;
}

TEST(ServeAsset, NothingWithoutAnEntryPage) {
  Fixture fixture;
  // Erasing the entry page shortens the vector, so the span is set again. An unknown path then has
  // nothing to fall back on, while an existing page is still served.
  fixture.assets.erase(fixture.assets.begin());
  fixture.table.assets = fixture.assets;
  EXPECT_FALSE(serve_asset(fixture.table, "/nope", kReleasePolicy).has_value());
  EXPECT_TRUE(serve_asset(fixture.table, "/about", kReleasePolicy).has_value());
}

// lookup_asset tries no suffixes, and a damaged stream reads as absent. A page with no entry in
// the hash list gets an empty list.
TEST(LookupAsset, ExactPathOnlyAndDamageLooksMissing) {
  Fixture fixture;
  EXPECT_EQ(lookup_asset(fixture.table, "/assets/a.js"), "console.log(1)");
  EXPECT_EQ(lookup_asset(fixture.table, "/about"), std::nullopt);
  EXPECT_EQ(lookup_asset(fixture.table, "/damaged.html"), std::nullopt);
  EXPECT_EQ(lookup_asset(fixture.table, "/trailing.js"), std::nullopt);
  EXPECT_EQ(page_hash_sources(fixture.table, "/about.html").size(), 1u);
  EXPECT_TRUE(page_hash_sources(fixture.table, "/nope.html").empty());
}

}  // namespace
}  // namespace launcher
