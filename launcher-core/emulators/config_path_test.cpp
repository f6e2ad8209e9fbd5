/*
 * Table test of config_path: each path maps either to the expected text or to the expected
 * CONFIG_PATH error. Both messages are pinned as well.
 */
#include "emulators/config_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace launcher {
namespace {

TEST(ConfigPath, TextOrRefusal) {
  struct Case {
    std::string path;
    std::optional<std::string> text;
    LauncherError error;
  };
  // A single quote, spaces and non-ASCII letters pass, because only double quotes and line breaks
  // are refused. The empty path becomes empty text, and backslashes become slashes, e.g. C:\Users
  // becomes C:/Users.
  for (const Case& c : std::vector<Case>{
           {"/data/saves/game", "/data/saves/game", {}},
           {"C:\\Users\\Ana\\Launcher\\saves", "C:/Users/Ana/Launcher/saves", {}},
           {"/data/with blank/ção", "/data/with blank/ção", {}},
           {"/data/sa'ves", "/data/sa'ves", {}},
           {"", "", {}},
           {"/da\"ta", std::nullopt, config_path_unsafe()},
           {"/da\nta", std::nullopt, config_path_unsafe()},
           {"/da\rta", std::nullopt, config_path_unsafe()},
           {"/da\xfft", std::nullopt, config_path_not_text()},
           // Not text at all comes first, whatever else it holds.
           {"/da\xff\"t", std::nullopt, config_path_not_text()},
       }) {
    SCOPED_TRACE(c.path);
    const auto result = config_path(c.path);
    if (c.text) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Both errors share the code CONFIG_PATH, so only the messages tell them apart.
  EXPECT_EQ(config_path_unsafe().message, "A pasta de dados não pode conter aspas ou quebras de linha.");
  EXPECT_EQ(config_path_not_text().message,
            "Este caminho não pode ser representado na configuração do emulador.");
}

}  // namespace
}  // namespace launcher
