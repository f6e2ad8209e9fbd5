/*
 * Tests the argument reader against the command table. A helper looks a row up by name, parses the
 * argument text with the strict JSON reader and hands both to read_arguments. One table-driven
 * test checks which inputs are read, the exact rejection text for each refused one, and that no
 * string or number in the refused input shows up in that text. A second test checks the typed
 * getters of a read result and that values follow the row's key order. A third checks that asking
 * for a key the row lacks throws std::logic_error.
 */
#include "host/command_arguments.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {
namespace {

// Looks the command up by its exact name and reads the parsed arguments against that row. Every
// case's argument text must therefore be valid JSON for the strict reader.
tl::expected<Arguments, ArgumentRejection> read_command_args(std::string_view command,
                                                             std::string_view args) {
  const CommandRow* row = find_command(command);
  EXPECT_NE(row, nullptr) << command;
  return read_arguments(*row, json::parse_strict(args).value());
}

// Every string and every number of the arguments, as written.
void collect_leaves(const json::Value& value, std::vector<std::string>& out) {
  // Strings contribute their value and numbers their dump() text. Arrays and objects are walked
  // item by item, while booleans and null add nothing. So in {"favorite":"true"} only the string
  // "true" is collected.
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number()) {
    out.push_back(value.dump());
  } else if (value.is_structured()) {
    for (const json::Value& item : value) collect_leaves(item, out);
  }
}

// The cases pin the reader's rules. Index accepts 0 and 2^64-1 but refuses -1, 1.5, 2.0 and 2^64,
// so even an integer-valued float is refused. Byte accepts 0 to 255 but not 256 or the string "3".
// Status names and key names match case for case. Duplicate ids are kept. Extra top-level keys are
// ignored, but not inside a catalog query. Null arguments read like {}, while an array or string
// does not. Package sources may be objects or two-element arrays.
TEST(CommandArguments, RefusesWhatTheTableDoesNotAdmitNamingCommandAndKeyButNeverTheValue) {
  // rejection holds the exact text expected for a refused input; when it is empty the input must
  // read.
  struct Case {
    std::string_view command;
    std::string_view args;
    std::optional<std::string_view> rejection;  // none: read
  };
  for (
      auto [command, args, rejection] : std::initializer_list<Case>{
          {"download_move", R"({"id":"job-secreto","index":0})", std::nullopt},
          {"download_move", R"({"id":"job-secreto","index":18446744073709551615})", std::nullopt},
          {"download_move", R"({"id":"job-secreto","index":-1})",
           "command download_move: invalid value for key index: expected an integer from 0 to "
           "18446744073709551615"},
          {"download_move", R"({"id":"job-secreto","index":1.5})",
           "command download_move: invalid value for key index: expected an integer from 0 to "
           "18446744073709551615"},
          {"download_move", R"({"id":"job-secreto","index":18446744073709551616})",
           "command download_move: invalid value for key index: expected an integer from 0 to "
           "18446744073709551615"},
          {"download_move", R"({"id":"job-secreto","index":2.0})",
           "command download_move: invalid value for key index: expected an integer from 0 to "
           "18446744073709551615"},
          {"download_move", R"({"index":0})", "command download_move: missing required key id"},
          {"download_concurrency_set", R"({"value":0})", std::nullopt},
          {"download_concurrency_set", R"({"value":255})", std::nullopt},
          {"download_concurrency_set", R"({"value":-1})",
           "command download_concurrency_set: invalid value for key value: expected an integer from 0 to "
           "255"},
          {"download_concurrency_set", R"({"value":256})",
           "command download_concurrency_set: invalid value for key value: expected an integer from 0 to "
           "255"},
          {"download_concurrency_set", R"({"value":"3"})",
           "command download_concurrency_set: invalid value for key value: expected an integer from 0 to "
           "255"},
          {"download_clear", R"({"statuses":["ready","canceled","error"]})", std::nullopt},
          {"download_clear", R"({"statuses":[]})", std::nullopt},
          {"download_clear", R"({"statuses":["ready","terminado"]})",
           "command download_clear: invalid value for key statuses: expected an array of download statuses"},
          {"download_clear", R"({"statuses":["Ready"]})",
           "command download_clear: invalid value for key statuses: expected an array of download statuses"},
          {"download_clear", R"({"statuses":"ready"})",
           "command download_clear: invalid value for key statuses: expected an array of download statuses"},
          {"download_remove", R"({"ids":["a","a"]})", std::nullopt},
          {"download_remove", R"({"ids":["a",7]})",
           "command download_remove: invalid value for key ids: expected an array of strings"},
          {"emulator_register", R"({"profileId":"nds","binary":"/opt/melonDS","version":"1.0"})",
           std::nullopt},
          {"emulator_register", R"({"profileId":"nds","binary":"/opt/melonDS","core":null,"version":"1.0"})",
           std::nullopt},
          {"emulator_register",
           R"({"profileId":"nes","binary":"/opt/ra","core":"/opt/core.so","version":"1"})", std::nullopt},
          {"emulator_register", R"({"profileId":"nds","binary":"/opt/melonDS","core":5,"version":"1.0"})",
           "command emulator_register: invalid value for key core: expected a string or null"},
          {"emulator_register", R"({"profileId":"nds","binary":"/opt/melonDS","core":null})",
           "command emulator_register: missing required key version"},
          {"favorite_set", R"({"id":"jogo-secreto","favorite":true})", std::nullopt},
          {"favorite_set", R"({"id":"jogo-secreto","favorite":"true"})",
           "command favorite_set: invalid value for key favorite: expected a boolean"},
          {"favorite_set", R"({"id":null,"favorite":true})",
           "command favorite_set: invalid value for key id: expected a string"},
          {"game_state", R"({})", "command game_state: missing required key id"},
          {"game_state", R"({"ID":"jogo-secreto"})", "command game_state: missing required key id"},
          {"game_state", R"(null)", "command game_state: missing required key id"},
          {"game_state", R"({"id":"jogo-secreto","extra":1})", std::nullopt},
          {"game_state", R"(["jogo-secreto"])", "command game_state: the arguments must be a JSON object"},
          {"access_connect", R"({"token":123456})",
           "command access_connect: invalid value for key token: expected a string"},
          {"access_connect", R"({"token":["mvx_segredo"]})",
           "command access_connect: invalid value for key token: expected a string"},
          {"catalog_state", R"(null)", std::nullopt},
          {"catalog_state", R"({})", std::nullopt},
          {"catalog_state", R"("texto-secreto")",
           "command catalog_state: the arguments must be a JSON object"},
          {"catalog_query", R"({"query":{"page":1,"pageSize":48}})", std::nullopt},
          {"catalog_query", R"({"query":{"page":1,"pageSize":0}})", std::nullopt},
          {"catalog_query", R"({"query":{"page":1}})",
           "command catalog_query: invalid value for key query: expected a catalog query"},
          {"catalog_query", R"({"query":{"page":1,"pageSize":48,"sort":"aleatorio"}})",
           "command catalog_query: invalid value for key query: expected a catalog query"},
          {"catalog_query", R"({"query":{"page":1,"pageSize":48,"extra":true}})",
           "command catalog_query: invalid value for key query: expected a catalog query"},
          {"emulator_package_prepare", R"({"profileId":"nes"})", std::nullopt},
          {"emulator_package_prepare", R"({"profileId":"nes","sources":null})", std::nullopt},
          {"emulator_package_prepare",
           R"({"profileId":"nes","sources":[{"packageId":"p","source":"/x"},{"packageId":"q","source":"/y"}]})",
           std::nullopt},
          {"emulator_package_prepare",
           R"({"profileId":"nes","sources":[["p","/x"],{"packageId":"q","source":"/y"}]})", std::nullopt},
          {"emulator_package_prepare", R"({"profileId":"nes","sources":[["p","/x","/z"]]})",
           "command emulator_package_prepare: invalid value for key sources: expected an array of package "
           "sources "
           "or null"},
      }) {
    // Tags any failure inside this iteration with the command and argument text.
    SCOPED_TRACE(std::string(command) + " " + std::string(args));
    auto read_args = read_command_args(command, args);
    if (!rejection) {
      // If the input was refused unexpectedly, the rejection text is printed with the failure.
      EXPECT_TRUE(read_args) << read_args.error().text;
      continue;
    }
    // ASSERT_FALSE returns from the whole test function, so the cases after one that reads when it
    // should be refused are not run.
    ASSERT_FALSE(read_args);
    EXPECT_EQ(read_args.error().text, *rejection);
    std::vector<std::string> leaves;
    // The argument text is parsed again here only to collect its leaves for the leak check below.
    collect_leaves(json::parse_strict(args).value(), leaves);
    for (const std::string& leaf : leaves) {
      // Single-character leaves such as "0", "a" or "p" are skipped because they would match
      // ordinary letters and digits of the message by chance. Longer leaves like "-1", "256",
      // "terminado" or "mvx_segredo" must not appear in it.
      if (leaf.size() > 1) {
        EXPECT_EQ(read_args.error().text.find(leaf), std::string::npos) << leaf;
      }
    }
  }
}

TEST(CommandArguments, GivesTheBodyTypedValuesInTheRowsOrder) {
  // The keys are given with index before id, yet values()[0] is "id". Values come out in the row's
  // order, not the input's.
  auto move = read_command_args("download_move", R"({"index":18446744073709551615,"id":"j"})");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->text("id"), "j");
  // The full unsigned 64-bit range survives the read, up to 2^64-1.
  EXPECT_EQ(move->index("index"), std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(move->values().size(), 2u);
  EXPECT_EQ(move->values()[0].first, "id");

  auto clear = read_command_args("download_clear", R"({"statuses":["error","ready"]})");
  ASSERT_TRUE(clear);
  // Statuses keep the order they were given in (error, then ready), not the enum's order.
  EXPECT_EQ(clear->statuses("statuses"),
            (std::vector<DownloadStatus>{DownloadStatus::error, DownloadStatus::ready}));

  auto concurrency = read_command_args("download_concurrency_set", R"({"value":6})");
  ASSERT_TRUE(concurrency);
  EXPECT_EQ(concurrency->byte("value"), 6);

  // A missing core and an explicit null core both read as nullopt.
  for (std::string_view args : {R"({"profileId":"nds","binary":"/b","version":"1"})",
                                R"({"profileId":"nds","binary":"/b","core":null,"version":"1"})"}) {
    auto registered = read_command_args("emulator_register", args);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->optional_text("core"), std::nullopt);
  }
  auto with_core = read_command_args("emulator_register",
                                     R"({"profileId":"nes","binary":"/b","core":"/c","version":"1"})");
  ASSERT_TRUE(with_core);
  EXPECT_EQ(with_core->optional_text("core"), "/c");

  // The package source object may list its keys in any order. Here source comes before packageId.
  auto prepared = read_command_args("emulator_package_prepare",
                                    R"({"profileId":"nes","sources":[{"source":"/x","packageId":"p"}]})");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->package_sources("sources"),
            (std::vector<EmulatorPackageSource>{EmulatorPackageSource{"p", "/x"}}));
  // Absent sources read as nullopt, not as an empty vector.
  auto downloaded = read_command_args("emulator_package_prepare", R"({"profileId":"nes"})");
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->package_sources("sources"), std::nullopt);

  // A catalog query is read into a record whose fields can be read directly. Here they are the
  // search text and page 2.
  auto query = read_command_args("catalog_query", R"({"query":{"query":"zelda","page":2,"pageSize":24}})");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->catalog_query("query").query, "zelda");
  EXPECT_EQ(query->catalog_query("query").page, 2u);
}

TEST(CommandArguments, AskingForAKeyTheRowDoesNotHaveIsAProgrammingError) {
  auto favorite = read_command_args("favorite_set", R"({"id":"g","favorite":false})");
  ASSERT_TRUE(favorite);
  // A getter must match the type the row gives the key. text() on a boolean key throws, and so
  // does boolean() on a key the row does not have.
  EXPECT_THROW(favorite->text("favorite"), std::logic_error);
  EXPECT_THROW(favorite->boolean("missing"), std::logic_error);
  // The matching getter on the same row works and returns the false that was sent.
  EXPECT_FALSE(favorite->boolean("favorite"));
}

}  // namespace
}  // namespace launcher
