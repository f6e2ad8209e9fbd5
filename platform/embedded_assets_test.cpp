// The build step against the fixture front end: what the executable serves is
// exactly what the front end's build wrote (the entry page in its normalised
// form), and the policy's hash sources match the scripts it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>

#include "host/security_policy.hpp"
#include "host/web_assets.hpp"
#include "platform/tools/dist_check.hpp"
#include "platform/tools/fixture_assets.hpp"
#include "platform/tools/html_form.hpp"

namespace launcher {
namespace {

// The fixture front end's build output, located under the directory the build passes in.
const std::filesystem::path kDist = std::filesystem::path(LAUNCHER_FIXTURES_DIR) / "webview" / "dist";

using testing::read_built_file;

TEST(EmbeddedAssets, EveryFileDecompressesToTheBuildOutput) {
  // The returned count pins the fixture to exactly three files, so an extra or a lost file fails.
  const std::size_t files = testing::expect_served_as_written(fixture_assets::asset_table(), kDist);
  EXPECT_EQ(files, 3u);
}

TEST(EmbeddedAssets, HashSourcesMatchTheScriptsTheEntryPageNames) {
  const auto& table = fixture_assets::asset_table();
  const auto scripts = html::script_sources(read_built_file(kDist / "index.html"));
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(table.general_hashes.size(), 1u);
  // substr(1) drops the leading slash of a source such as "/a.js". With the slash, operator/ would
  // replace kDist instead of joining onto it.
  EXPECT_EQ(table.general_hashes[0], sha256_hash_source(read_built_file(kDist / scripts[0].substr(1))));
  // The entry page has no hashes of its own; its one script is covered by the general hash.
  EXPECT_TRUE(page_hash_sources(table, "/index.html").empty());
  const auto entry = serve_asset(table, "/", kReleasePolicy);
  ASSERT_TRUE(entry.has_value());
  // The policy served with "/" must name that hash in script-src, directly after 'self'.
  EXPECT_NE(entry->policy.find("script-src 'self' " + std::string(table.general_hashes[0]) + ";"),
            std::string::npos);
  const auto script = serve_asset(table, scripts[0], kReleasePolicy);
  EXPECT_EQ(script->content_type, "text/javascript");
  // A script is served with no policy of its own.
  EXPECT_TRUE(script->policy.empty());
}

TEST(HtmlForm, NormalisesAndKeepsInlineScripts) {
  struct Case {
    std::string_view input;
    std::string_view text;
    std::vector<std::string> inline_scripts;
  };
  // Unquoted and empty attributes come out quoted, missing html/head/body are added, and the text
  // of an inline script is kept exactly as written, "<" and "&&" included.
  for (
      const auto& c : std::initializer_list<Case>{
          {"<!doctype html><script type=module crossorigin src=/a.js></script>",
           R"(<!DOCTYPE html><html><head><script type="module" crossorigin="" src="/a.js"></script></head><body></body></html>)",
           {}},
          {"<p title='a\"b&amp;'>x &lt; y</p><script>if (a < b && c) go()</script>",
           R"(<html><head></head><body><p title="a&quot;b&amp;">x &lt; y</p><script>if (a < b && c) go()</script></body></html>)",
           {"if (a < b && c) go()"}},
          {"<br><img src=x.png><!-- nota --><style>p>a{}</style>",
           R"(<html><head></head><body><br><img src="x.png"><!-- nota --><style>p>a{}</style></body></html>)",
           {}},
      }) {
    SCOPED_TRACE(c.input);
    const auto page = html::normalise(c.input);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->text, c.text);
    EXPECT_EQ(page->inline_scripts, c.inline_scripts);
    // Normalising the output again must change nothing.
    EXPECT_EQ(html::normalise(page->text)->text, page->text);
  }
}

}  // namespace
}  // namespace launcher
