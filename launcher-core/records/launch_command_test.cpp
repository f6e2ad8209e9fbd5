/*
 * Tests the JSON form of LaunchCommand and of OsString. The checks cover the exact written text
 * and its round trip, records that are refused, the byte array as the only accepted string form,
 * and a path that is not UTF-8 failing when the text is written.
 */
#include "records/launch_command.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "records/os_string.hpp"

namespace launcher {
namespace {

// The text is parsed strictly before launch_command_from_json sees it.
Result<LaunchCommand> read_command(std::string_view text) {
  auto value = TRY(json::parse_strict(text));
  return launch_command_from_json(value);
}

LaunchCommand sample_command() {
  LaunchCommand command;
  command.profile_id = "snes";
  command.program = "/emu/bin/retroarch";
  // Covers an empty argument, which is written as {"Unix":[]}, and bytes that are not UTF-8,
  // written as 255,254. For example, "-L" becomes [45,76].
  command.args = {"-L", "", std::string("jogo \xff\xfe.sfc")};
  command.working_directory = "/emu";
  // The names are given B before A, yet A is written first. The one-byte value "\x80" is written
  // as [128].
  command.environment = {{"B", "2"}, {"A", std::string("\x80", 1)}};
  return command;
}

TEST(LaunchCommand, WritesEveryKeyInOrderWithBytesAndSortedNames) {
  auto text = json::write(launch_command_to_json(sample_command()));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"profile_id":"snes","program":"/emu/bin/retroarch",)"
            R"("args":[{"Unix":[45,76]},{"Unix":[]},{"Unix":[106,111,103,111,32,255,254,46,115,102,99]}],)"
            R"("working_directory":"/emu","environment":{"A":{"Unix":[128]},"B":{"Unix":[50]}}})");
  // Reading the written text back must rebuild a command equal to a fresh sample.
  auto back = read_command(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_command());
}

TEST(LaunchCommand, ReadsAnOpenRecordAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The first case has its keys reversed and an unknown key "x", and is accepted. The others miss
  // environment, give an argument as plain text, hold bytes 256, -1 and 1.0, name two platforms,
  // repeat an environment name, or give a number as the program.
  for (
      auto [text, ok] : std::initializer_list<Case>{
          {R"({"environment":{},"working_directory":"/w","args":[],"program":"/p","profile_id":"n64","x":[1]})",
           true},
          {R"({"profile_id":"n64","program":"/p","args":[],"working_directory":"/w"})", false},
          {R"({"profile_id":"n64","program":"/p","args":["a"],"working_directory":"/w","environment":{}})",
           false},
          {R"({"profile_id":"n64","program":"/p","args":[{"Unix":[256]}],"working_directory":"/w","environment":{}})",
           false},
          {R"({"profile_id":"n64","program":"/p","args":[{"Unix":[-1]}],"working_directory":"/w","environment":{}})",
           false},
          {R"({"profile_id":"n64","program":"/p","args":[{"Unix":[1.0]}],"working_directory":"/w","environment":{}})",
           false},
          {R"({"profile_id":"n64","program":"/p","args":[{"Unix":[1],"Windows":[1]}],"working_directory":"/w",)"
           R"("environment":{}})",
           false},
          {R"({"profile_id":"n64","program":"/p","args":[],"working_directory":"/w",)"
           R"("environment":{"A":{"Unix":[]},"A":{"Unix":[]}}})",
           false},
          {R"({"profile_id":"n64","program":7,"args":[],"working_directory":"/w","environment":{}})", false},
      }) {
    SCOPED_TRACE(text);
    auto command = read_command(text);
    EXPECT_EQ(command.has_value(), ok);
    // The code is checked only for expected failures that did fail; a wrongly accepted text is
    // reported by the has_value check alone.
    if (!ok && !command) {
      EXPECT_EQ(command.error().code, "INVALID_DATA");
    }
  }
}

TEST(OsString, AcceptsOnlyTheByteArrayForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  for (const auto& [text, bytes] : std::initializer_list<Case>{
           {R"({"Unix":[97,98]})", "ab"},
           {R"({"Unix":[]})", ""},
           {R"({"Unix":[0,255]})", std::string("\0\xff", 2)},
           {R"("ab")", std::nullopt},
           {R"({"unix":[97]})", std::nullopt},
           {R"({"Unix":"ab"})", std::nullopt},
           {R"([97,98])", std::nullopt},
       }) {
    SCOPED_TRACE(text);
    auto value = json::parse_strict(text);
    ASSERT_TRUE(value);
    auto read = os_string_from_json(*value);
    // ASSERT stops the case before *read is used when success and failure disagree.
    ASSERT_EQ(read.has_value(), bytes.has_value());
    if (bytes) {
      EXPECT_EQ(*read, *bytes);
    }
  }
}

// The lone byte 0xFF is not UTF-8. The failure is expected from json::write, with INVALID_DATA,
// and not from path_to_json.
TEST(OsString, PathThatIsNotUtf8CannotBeWritten) {
  json::Value value = json::Value::object();
  value["program"] = path_to_json(std::filesystem::path("/emu/\xff"));
  auto text = json::write(value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "INVALID_DATA");
}

}  // namespace
}  // namespace launcher
