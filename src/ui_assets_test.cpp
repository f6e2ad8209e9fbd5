// The front end the executable serves is exactly what the front end's build
// wrote to ui/dist (the entry page in its normalised form), and the page
// policy admits the scripts that page names, by hash.
#include "src/ui_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/security_policy.hpp"
#include "platform/tools/dist_check.hpp"
#include "platform/tools/html_form.hpp"

namespace launcher {
namespace {

const std::filesystem::path kDist = LAUNCHER_UI_DIST;

using testing::read_built_file;

TEST(UiAssets, EveryFileOfTheBuildIsServedAsWritten) {
  const std::size_t files = testing::expect_served_as_written(ui_assets::asset_table(), kDist);
  EXPECT_GT(files, 0u);
}

TEST(UiAssets, ThePagePolicyAdmitsTheScriptsOfTheEntryPage) {
  const auto& table = ui_assets::asset_table();
  const auto scripts = html::script_sources(read_built_file(kDist / "index.html"));
  ASSERT_FALSE(scripts.empty());
  const auto entry = serve_asset(table, "/", kReleasePolicy);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->content_type, "text/html");
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const auto hash = sha256_hash_source(read_built_file(kDist / script.substr(1)));
    EXPECT_NE(entry->policy.find(" " + hash), std::string::npos);
  }
}

}  // namespace
}  // namespace launcher
