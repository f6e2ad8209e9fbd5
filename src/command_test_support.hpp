// Reading the router's answers in tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "downloads/download_manager.hpp"
#include "records/data_layout.hpp"
#include "src/command_router.hpp"
#include "store/store.hpp"
#include "support/error_json.hpp"
#include "support/json.hpp"

namespace launcher::testing {

// The download manager of a state whose tests send it no request, or want
// DOWNLOAD_MANAGER_STOPPED: never started, over the library in `data_root`.
inline std::shared_ptr<DownloadManager> unstarted_downloads(const std::filesystem::path& data_root) {
  return DownloadManager::create(CatalogStore::open(data_root / kDatabaseFile).value(), data_root).value();
}

// The value of an answer that must be one; null (and a test failure)
// otherwise.
inline json::Value value_of(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::value) << answer.body;
  if (answer.kind != Answer::Kind::value) return nullptr;
  return json::parse_strict(answer.body).value();
}

// The error of an answer that must be one; an empty error otherwise.
inline LauncherError error_of(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::error) << answer.body;
  if (answer.kind != Answer::Kind::error) return {};
  return error_from_json(json::parse_strict(answer.body).value()).value();
}

}  // namespace launcher::testing
