/*
 * Pins the command table's contents. It checks that every name appears once and find_command finds
 * it. It checks that the gated, synchronous and handle-needing sets match explicit lists, and that
 * each row's keys match a compact signature. It also checks that the JSON export round-trips
 * through the strict reader and agrees with each row. The helpers names_where and signature turn
 * rows into sets and strings so that mismatches print readably.
 */
#include "host/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace launcher {
namespace {

// Takes a plain function pointer, which the captureless lambdas in the tests convert to.
std::set<std::string> names_where(bool (*pick)(const CommandRow&)) {
  std::set<std::string> names;
  for (const CommandRow& row : kCommandTable)
    if (pick(row)) names.emplace(row.name);
  return names;
}

// A "?" suffix marks the two types that may be null or left out. The "?" after the switch covers
// any value outside the enumerators.
std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::text:
      return "text";
    case ArgType::optional_text:
      return "text?";
    case ArgType::boolean:
      return "boolean";
    case ArgType::byte:
      return "byte";
    case ArgType::index:
      return "index";
    case ArgType::texts:
      return "texts";
    case ArgType::statuses:
      return "statuses";
    case ArgType::catalog_query:
      return "query";
    case ArgType::package_sources:
      return "sources?";
  }
  return "?";
}

// Joins keys as "key: type" with ", " between them in row order. download_move gives "id: text,
// index: index", and a row without keys gives "".
std::string signature(const CommandRow& row) {
  std::string out;
  for (const ArgKey& arg : row.keys) {
    if (!out.empty()) out += ", ";
    out += std::string(arg.key) + ": " + std::string(type_name(arg.type));
  }
  return out;
}

TEST(CommandTable, NamesEachOfTheThirtySevenCommandsOnce) {
  std::set<std::string_view> names;
  for (const CommandRow& row : kCommandTable) {
    // insert().second is false for a name already seen, so any duplicate in the table fails here.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Pointer equality shows that find_command returns the table's own row for each name.
    EXPECT_EQ(find_command(row.name), &row);
  }
  EXPECT_EQ(names.size(), 37u);
  // The empty name, case variants, a trailing space and a mere prefix must all miss, since lookup
  // is exact.
  for (std::string_view unknown :
       {"", "Catalog_query", "CATALOG_STATE", "catalog_query ", "catalog", "nope"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(find_command(unknown), nullptr);
  }
}

TEST(CommandTable, GatesExactlyTheCommandsThatChangeState) {
  const std::set<std::string> gated = {"system_file_import",  "emulator_register", "emulator_package_prepare",
                                       "emulator_configure",  "session_stop",      "game_launch",
                                       "game_uninstall",      "game_state",        "download_concurrency_set",
                                       "download_prioritize", "download_move",     "download_clear",
                                       "download_remove",     "download_cancel",   "download_refresh",
                                       "download_resume",     "download_pause",    "download_enqueue",
                                       "favorite_set",        "catalog_sync",      "access_disconnect",
                                       "access_connect",      "access_state",      "update_download",
                                       "update_check"};
  // Checking the literal's size keeps a typo that collapses two entries in the set from going
  // unnoticed.
  EXPECT_EQ(gated.size(), 25u);
  EXPECT_EQ(names_where([](const CommandRow& row) { return row.gated; }), gated);
}

TEST(CommandTable, AnswersOnlyTwoCommandsOnTheCallingThread) {
  // The other 35 rows run as tasks.
  EXPECT_EQ(names_where([](const CommandRow& row) { return row.run == RunKind::synchronous; }),
            (std::set<std::string>{"update_state", "app_close"}));
}

TEST(CommandTable, GivesTheHandleToTheBodiesThatEmitCloseOrRelaunch) {
  EXPECT_EQ(names_where([](const CommandRow& row) { return row.needs_handle; }),
            (std::set<std::string>{"emulator_configure", "game_launch", "game_uninstall", "update_install",
                                   "app_close"}));
}

// Each signature checks key order as well as types, since the reader takes keys in row order.
TEST(CommandTable, ReadsEachCommandsKeysInOrder) {
  struct Case {
    std::string_view command;
    std::string_view keys;
  };
  for (auto [command, keys] : std::initializer_list<Case>{
           {"system_file_import", "profileId: text, source: text"},
           {"emulator_register", "profileId: text, binary: text, core: text?, version: text"},
           {"emulator_package_cancel", ""},
           {"emulator_package_prepare", "profileId: text, sources: sources?"},
           {"emulator_configure", "profileId: text"},
           {"emulator_profiles", ""},
           {"session_stop", "id: text"},
           {"game_launch", "id: text"},
           {"game_uninstall", "id: text"},
           {"game_prepare", "id: text"},
           {"game_state", "id: text"},
           {"download_concurrency_set", "value: byte"},
           {"download_prioritize", "id: text"},
           {"download_move", "id: text, index: index"},
           {"download_clear", "statuses: statuses"},
           {"download_remove", "ids: texts"},
           {"download_cancel", "id: text"},
           {"download_refresh", "id: text"},
           {"download_resume", "id: text"},
           {"download_pause", "id: text"},
           {"download_enqueue", "id: text"},
           {"download_list", ""},
           {"favorite_set", "id: text, favorite: boolean"},
           {"catalog_consoles", ""},
           {"catalog_game", "id: text"},
           {"catalog_query", "query: query"},
           {"catalog_sync", ""},
           {"catalog_state", ""},
           {"access_disconnect", ""},
           {"access_connect", "token: text"},
           {"access_state", ""},
           {"update_state", ""},
           {"update_install", ""},
           {"update_cancel", ""},
           {"update_download", ""},
           {"update_check", ""},
           {"app_close", ""},
       }) {
    SCOPED_TRACE(command);
    const CommandRow* row = find_command(command);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(signature(*row), keys);
  }
}

TEST(CommandTableExport, DescribesEveryRowForTheFrontEndsContract) {
  // The export is written, read back with the strict reader and compared with the original, so it
  // must hold only what that reader accepts.
  const json::Value table = command_table_json();
  auto text = json::write(table);
  ASSERT_TRUE(text);
  auto again = json::parse_strict(*text);
  ASSERT_TRUE(again) << "the export reads back with the strict reader";
  EXPECT_EQ(*again, table);

  EXPECT_EQ(table["format"], "launcher-command-table/1");
  ASSERT_EQ(table["commands"].size(), kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const json::Value& row = table["commands"][i];
    SCOPED_TRACE(kCommandTable[i].name);
    EXPECT_EQ(row["name"], std::string(kCommandTable[i].name));
    EXPECT_EQ(row["arguments"].size(), kCommandTable[i].keys.size());
    EXPECT_EQ(row["gated"], kCommandTable[i].gated);
    EXPECT_EQ(row["handle"], kCommandTable[i].needs_handle);
    EXPECT_EQ(row["run"], kCommandTable[i].run == RunKind::synchronous ? "sync" : "task");
  }
  // These indices are positions in kCommandTable. 11 is download_concurrency_set, 13
  // download_move, 14 download_clear, 1 emulator_register and 3 emulator_package_prepare.
  // Reordering the table changes them.
  const json::Value concurrency = table["commands"][11]["arguments"][0];
  // The written text also fixes the key order argument_json produces: key, type, bounds, then
  // nullable and optional.
  EXPECT_EQ(
      json::write(concurrency).value(),
      R"({"key":"value","type":"integer","minimum":0,"maximum":255,"nullable":false,"optional":false})");
  const json::Value index = table["commands"][13]["arguments"][1];
  // An unsigned literal, since 2^64-1 does not fit in a signed integer.
  EXPECT_EQ(index["maximum"], 18446744073709551615u);
  const json::Value statuses = table["commands"][14]["arguments"][0]["items"]["enum"];
  EXPECT_EQ(json::write(statuses).value(),
            R"(["queued","downloading","paused","verifying","installing","ready","canceled","error"])");
  const json::Value core = table["commands"][1]["arguments"][2];
  EXPECT_EQ(json::write(core).value(), R"({"key":"core","type":"string","nullable":true,"optional":true})");
  const json::Value sources = table["commands"][3]["arguments"][1];
  EXPECT_EQ(sources["items"]["record"], "EmulatorPackageSource");
  EXPECT_EQ(json::write(table["events"]).value(),
            R"(["download-progress","session-changed","library-changed","runtime-resync"])");
}

}  // namespace
}  // namespace launcher
