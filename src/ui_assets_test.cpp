// The front end the executable serves is exactly what the front end's build
// wrote to ui/dist (the entry page in its normalised form), and the page
// policy admits the scripts that page names, by hash.
#include "src/ui_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/security_policy.hpp"
#include "platform/tools/html_form.hpp"

namespace launcher {
namespace {

const std::filesystem::path kDist = LAUNCHER_UI_DIST;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(UiAssets, EveryFileOfTheBuildIsServedAsWritten) {
  const auto& table = ui_assets::asset_table();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + std::filesystem::relative(entry.path(), kDist).generic_string();
    SCOPED_TRACE(path);
    const auto served = lookup_asset(table, path);
    ASSERT_TRUE(served.has_value());
    const std::string written = read(entry.path());
    if (path.ends_with(".html")) {
      EXPECT_EQ(*served, html::normalise(written)->text);
    } else {
      EXPECT_EQ(*served, written);
    }
  }
  EXPECT_EQ(table.assets.size(), files);
}

TEST(UiAssets, ThePagePolicyAdmitsTheScriptsOfTheEntryPage) {
  const auto& table = ui_assets::asset_table();
  const auto scripts = html::script_sources(read(kDist / "index.html"));
  ASSERT_FALSE(scripts.empty());
  const auto entry = serve_asset(table, "/", kReleasePolicy);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->content_type, "text/html");
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const auto hash = sha256_hash_source(read(kDist / script.substr(1)));
    EXPECT_NE(entry->policy.find(" " + hash), std::string::npos);
  }
}

}  // namespace
}  // namespace launcher
