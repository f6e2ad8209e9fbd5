// Where the sample files the tests read are kept (testing/fixtures). Only the
// test programs are told the folder, so only they include this.
#pragma once

#include <filesystem>

namespace launcher::testing {

inline const std::filesystem::path kFixtures{LAUNCHER_FIXTURES_DIR};

}  // namespace launcher::testing
