// Test support for the embedded front ends: comparing what a table serves
// with what the front end's build wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/web_assets.hpp"
#include "platform/tools/html_form.hpp"

namespace launcher::testing {

inline std::string read_built_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file below `dist` is served as the build wrote it (an HTML page in
// the normalised form the table stores), and the table holds nothing else.
// Returns how many files the build wrote.
inline std::size_t expect_served_as_written(const AssetTable& table, const std::filesystem::path& dist) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(path);
    const auto served = lookup_asset(table, path);
    EXPECT_TRUE(served.has_value());
    if (!served) continue;
    const std::string written = read_built_file(entry.path());
    if (path.ends_with(".html")) {
      EXPECT_EQ(*served, html::normalise(written)->text);
    } else {
      EXPECT_EQ(*served, written);
    }
  }
  EXPECT_EQ(table.assets.size(), files);
  return files;
}

}  // namespace launcher::testing
