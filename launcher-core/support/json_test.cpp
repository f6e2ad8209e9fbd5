/*
 * Checks that the strict reader, its last-repeat variant and the splitting reader accept or refuse
 * each text as expected. The splitting reader must give the same elements and tree whether its
 * text arrives whole or in blocks, and must release blocks as it goes. Also checks the writer and
 * the kind-exact accessors.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json_split.hpp"

namespace launcher::json {
namespace {

TEST(JsonParseStrict, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Forty distinct keys and then "k7" again: past 16 members the builder switches from scanning to
  // a hash set seeded with the keys so far, so this repeat is caught on the hashed path.
  const std::string many_keys = [] {
    std::string s = "{";
    for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + "\"k7\":0}";
  }();
  // Repeats count only within one object, so two sibling objects may share "a". Every other text
  // listed false is refused for its syntax, its encoding, trailing text or a byte-order mark.
  for (const auto& [text, ok] : std::initializer_list<Case>{
           {R"({"a":1,"b":[true,null,"x"]})", true},
           {" \t\r\n{}\n ", true},
           {R"("\ud83d\ude00")", true},
           {"\"ação\"", true},
           {R"({"a":1,"a":2})", false},
           {R"({"o":{"a":1,"a":1}})", false},
           {many_keys, false},
           {R"([{"a":1},{"a":1}])", true},
           {"{} x", false},
           {"{}{}", false},
           {"1 2", false},
           {"", false},
           {"\xEF\xBB\xBF{}", false},
           {"\"\xC3\x28\"", false},
           {"\"\xED\xA0\x80\"", false},
           {R"("\ud800")", false},
           {"\"\xC0\xAF\"", false},
           {"{\"a\":1,}", false},
           {"[1,]", false},
           {"// c\n{}", false},
           {"NaN", false},
           {"01", false},
           {"\"tab\there\"", false},
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_strict(text);
    EXPECT_EQ(parsed.has_value(), ok);
    // The error code is checked only when a refusal was both expected and given; a wrong
    // acceptance shows as the has_value mismatch above.
    if (!ok && !parsed) {
      EXPECT_EQ(parsed.error(), errors::invalid_data());
    }
  }
}

TEST(JsonParseStrict, LimitsNesting) {
  // Each "[" opens one frame, and open refuses when the frames already held reach max_depth. The
  // 200th array sees 199 frames, which passes a limit of 200, fails a limit of 199 and fails the
  // default 128.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_strict(deep).has_value());
  EXPECT_TRUE(parse_strict(deep, ParseLimits{.max_depth = 200}).has_value());
  EXPECT_FALSE(parse_strict(deep, ParseLimits{.max_depth = 199}).has_value());
}

TEST(JsonParseStrict, LargeObjectsStayUnique) {
  // The 5000 keys go through the hash set rather than a scan of every member per key, and a late
  // repeat of "k2500" is still found.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i)
    text += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  auto parsed = parse_strict(text + "}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 5000u);
  EXPECT_EQ(parsed->at("k4999"), 4999);
  EXPECT_FALSE(parse_strict(text + ",\"k2500\":1}").has_value());
}

TEST(JsonParseKeepingLastRepeat, TheLastValueWinsInThePlaceOfTheFirst) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // In the first case the second "a" overwrites the member at position 0, so "a" stays before "b".
  // The second case shows a value may change kind; the third shows repeats handled at every depth.
  for (const auto& [text, written] : std::initializer_list<Case>{
           {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
           {R"({"a":{"x":1},"a":[true],"a":null})", R"({"a":null})"},
           {R"([{"k":1,"k":{"k":2,"k":3}}])", R"([{"k":{"k":3}}])"},
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_keeping_last_repeat(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(write(*parsed).value(), written);
    EXPECT_FALSE(parse_strict(text).has_value());
  }
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // With 100 members the repeat of "k50" is found in the hash set and replaced in place, so the
  // size stays 100.
  auto parsed = parse_keeping_last_repeat(many + "\"k50\":\"last\"}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 100u);
  EXPECT_EQ(parsed->at("k50"), "last");
}

TEST(JsonParseKeepingLastRepeat, RefusesEverythingElseAsTheStrictReaderDoes) {
  for (std::string_view text : {"{\"a\":1,}", "\xEF\xBB\xBF{}", "\"\xC3\x28\"", "1 2", "{\"a\":1}x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_keeping_last_repeat(text).has_value());
  }
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_keeping_last_repeat(deep).has_value());
}

// The elements of the chosen arrays, with their keys, and the tree left.
struct SplitRead {
  std::vector<std::string> elements;  // "key=element as written"
  Result<Value> header = fail(errors::invalid_data());
};

// `block` > 0 reads the text from blocks of that many bytes.
SplitRead read_split(std::string_view text, ParseLimits limits = {}, std::size_t block = 0) {
  static constexpr std::string_view kKeys[] = {"consoles", "games"};
  SplitRead out;
  ElementSplit split{kKeys, [&](std::string_view key, Value&& element) -> Result<void> {
                       // The receiver never refuses; each element is recorded with its array's key
                       // in the order it was handed on.
                       out.elements.push_back(std::string(key) + "=" + write(element).value());
                       return {};
                     }};
  if (block == 0) {
    out.header = parse_strict_splitting(text, split, limits);
    return out;
  }
  std::vector<std::string> blocks;
  // The last block takes what remains: a 10-byte text in blocks of 3 gives blocks of 3, 3, 3 and 1
  // bytes.
  for (std::size_t at = 0; at < text.size(); at += block) blocks.emplace_back(text.substr(at, block));
  out.header = parse_strict_splitting(std::move(blocks), split, limits);
  return out;
}

TEST(JsonParseStrictSplitting, HandsOnTheElementsOfTheChosenTopLevelArrays) {
  // Only the three elements of the top-level "games" are handed on. The "games" inside its first
  // element, the one under "x", the empty "consoles" and "other" all stay in the tree, and "games"
  // is left empty.
  auto read = read_split(
      R"({"n":1,"games":[{"id":1,"games":[2]},3,[4]],"x":{"games":[5]},"consoles":[],"other":[6]})");
  ASSERT_TRUE(read.header.has_value());
  EXPECT_EQ(read.elements,
            (std::vector<std::string>{R"(games={"id":1,"games":[2]})", "games=3", "games=[4]"}));
  EXPECT_EQ(write(*read.header).value(), R"({"n":1,"games":[],"x":{"games":[5]},"consoles":[],"other":[6]})");

  // Only arrays held by the top-level object are split.
  for (std::string_view kept : {R"([{"games":[1]}])", R"({"games":{"a":[1]}})", R"({"games":"x"})"}) {
    SCOPED_TRACE(kept);
    auto whole = read_split(kept);
    ASSERT_TRUE(whole.header.has_value());
    EXPECT_TRUE(whole.elements.empty());
    EXPECT_EQ(*whole.header, parse_strict(kept).value());
  }
}

TEST(JsonParseStrictSplitting, RefusesWhatTheStrictReaderRefuses) {
  for (std::string_view element : {R"({"a":1,"a":2})", "\"\xC3\x28\"", R"("\ud800")", "01", "NaN", "[1,]"}) {
    SCOPED_TRACE(element);
    // Each bad element sits inside the split array, so the refusal must come from the same reading
    // even though elements leave the tree.
    const std::string text = R"({"games":[1,)" + std::string(element) + "]}";
    EXPECT_FALSE(parse_strict(text).has_value());
    EXPECT_EQ(read_split(text).header.error(), errors::invalid_data());
  }
  for (std::string_view text :
       {R"({"games":[],"games":[]})", R"({"games":[1]} x)", "\xEF\xBB\xBF{\"games\":[]}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_split(text).header.error(), errors::invalid_data());
  }
  // Elements count towards the nesting limit as in the whole tree.
  const std::string deep = R"({"games":[)" + std::string(197, '[') + std::string(197, ']') + "]}";
  EXPECT_TRUE(read_split(deep, ParseLimits{.max_depth = 199}).header.has_value());
  EXPECT_FALSE(read_split(deep, ParseLimits{.max_depth = 198}).header.has_value());
  EXPECT_EQ(parse_strict(deep, ParseLimits{.max_depth = 198}).has_value(), false);
}

TEST(JsonParseStrictSplitting, AnErrorOfTheReceiverEndsTheReading) {
  static constexpr std::string_view kKeys[] = {"games"};
  int taken = 0;
  ElementSplit split{kKeys, [&](std::string_view, Value&& element) -> Result<void> {
                       ++taken;
                       // Refuses the second element; the STOP error, not INVALID_DATA, becomes the
                       // result, and element 3 is never handed on.
                       if (element == 2) return fail(LauncherError::make("STOP", "parou"));
                       return {};
                     }};
  auto read = parse_strict_splitting(R"({"games":[1,2,3]})", split);
  EXPECT_EQ(read.error().code, "STOP");
  EXPECT_EQ(taken, 2);
}

// Every cut between blocks, inside a multi-byte character, an escape, a
// number or a byte-order mark included, reads as the whole text does.
TEST(JsonParseStrictSplitting, ReadsATextHeldInBlocksAsTheWholeText) {
  // Failing texts are included so that errors must match too, among them a byte-order mark spread
  // over blocks of 1 or 2 bytes.
  for (std::string_view text : {
           R"({"n":1,"games":[{"id":"Pokémon \u00e9"},-12.5e3,[true,null]],"consoles":["ä"]})",
           R"({"games":[1,2],"games":[]})",
           "{\"games\":[\"\xC3\x28\"]}",
           "\xEF\xBB\xBF{\"games\":[]}",
           R"({"games":[1]} x)",
           R"({"games":[01]})",
           "",
           " ",
       }) {
    SCOPED_TRACE(text);
    const SplitRead whole = read_split(text);
    for (std::size_t block : {1, 2, 3, 7}) {
      SCOPED_TRACE(block);
      const SplitRead blocks = read_split(text, {}, block);
      EXPECT_EQ(blocks.elements, whole.elements);
      EXPECT_EQ(blocks.header, whole.header);
    }
  }
  // No blocks at all read as empty text, which is refused. Empty blocks anywhere are skipped, so
  // the remaining "{" and "}" give an empty object.
  EXPECT_EQ(parse_strict_splitting(std::vector<std::string>{}, ElementSplit{}).error(),
            errors::invalid_data());
  EXPECT_EQ(parse_strict_splitting(std::vector<std::string>{"", "{", "", "}", ""}, ElementSplit{}).value(),
            Value::object());
}

// A block is released once the reader has passed it, before the end.
TEST(JsonParseStrictSplitting, ReleasesEachBlockOnceRead) {
  static constexpr std::string_view kKeys[] = {"games"};
  // Blocks of 14, 4 and 5 bytes, with each element ending inside a different block.
  std::vector<std::string> blocks = {R"({"games":[[1],)", "[2],", "[3]]}"};
  std::vector<std::vector<std::size_t>> sizes;
  ElementSplit split{kKeys, [&](std::string_view, Value&&) -> Result<void> {
                       std::vector<std::size_t> now;
                       for (const auto& block : blocks) now.push_back(block.size());
                       sizes.push_back(now);
                       return {};
                     }};
  // The reader works on the caller's blocks in place; watching them is the point.
  ASSERT_TRUE(parse_strict_splitting(std::move(blocks), split));
  // The snapshots are taken as [1], [2] and [3] complete. First all blocks are whole, then block 0
  // is emptied once passed, then block 1 as well; the last block is still held when [3] is handed
  // on.
  EXPECT_EQ(sizes, (std::vector<std::vector<std::size_t>>{{14, 4, 5}, {0, 4, 5}, {0, 0, 5}}));
}

TEST(JsonWrite, KeepsInsertionOrderCompactAndUtf8) {
  Value v = Value::object();
  // Keys are inserted out of alphabetical order, so the expected text shows that insertion order
  // is what gets written.
  v["zeta"] = 1;
  v["alpha"] = nullptr;
  v["name"] = "Pokémon \"azul\"\t/";
  v["list"] = Value::array({1, 2});
  EXPECT_EQ(write(v).value(),
            "{\"zeta\":1,\"alpha\":null,\"name\":\"Pokémon \\\"azul\\\"\\t/\",\"list\":[1,2]}");
}

TEST(JsonWrite, RefusesInvalidUtf8) {
  // The single byte is not valid UTF-8, so the strict error handler throws and write returns
  // INVALID_DATA.
  EXPECT_EQ(write(Value(std::string("\xFF"))).error(), errors::invalid_data());
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  const std::string text = R"({"b":[1,-2,3.5,"x",{"c":null}],"a":true,"big":18446744073709551615})";
  EXPECT_EQ(write(parse_strict(text).value()).value(), text);
}

TEST(JsonIntegers, TakeOnlyIntegersOfTheRightWidth) {
  struct Case {
    std::string_view text;
    bool u8, u64, i64;
  };
  // 9223372036854775808 is one past the int64 maximum, so only uint64 takes it. "-0" is an integer
  // zero that every width accepts, while 1.0, 1e2, booleans and strings are refused by all.
  for (const auto& [text, u8, u64, i64] : std::initializer_list<Case>{
           {"0", true, true, true},
           {"255", true, true, true},
           {"256", false, true, true},
           {"-1", false, false, true},
           {"-0", true, true, true},
           {"1.0", false, false, false},
           {"1e2", false, false, false},
           {"9223372036854775808", false, true, false},
           {"18446744073709551615", false, true, false},
           {"18446744073709551616", false, false, false},
           {"-9223372036854775808", false, false, true},
           {"true", false, false, false},
           {"\"1\"", false, false, false},
       }) {
    SCOPED_TRACE(text);
    const Value v = parse_strict(text).value();
    EXPECT_EQ(as_integer<std::uint8_t>(v).has_value(), u8);
    EXPECT_EQ(as_integer<std::uint64_t>(v).has_value(), u64);
    EXPECT_EQ(as_integer<std::int64_t>(v).has_value(), i64);
  }
}

TEST(JsonObjectReader, ClosedRecordsRefuseUnknownKeys) {
  const Value v = parse_strict(R"({"id":"x","size":3,"note":null})").value();
  auto reader = ObjectReader::open(v).value();
  EXPECT_EQ(reader.string("id").value(), "x");
  EXPECT_EQ(reader.integer<std::uint32_t>("size").value(), 3u);
  // "note" has not been asked for yet, so close refuses. Reading it marks it even though it is
  // null, and close then passes.
  EXPECT_FALSE(reader.close().has_value());
  EXPECT_EQ(reader.optional_string("note").value(), std::nullopt);
  EXPECT_TRUE(reader.close().has_value());
}

TEST(JsonObjectReader, MissingAndWrongKinds) {
  const Value v = parse_strict(R"({"s":"x","n":1,"z":null})").value();
  auto reader = ObjectReader::open(v).value();
  EXPECT_FALSE(reader.string("absent").has_value());
  EXPECT_FALSE(reader.string("n").has_value());
  EXPECT_FALSE(reader.integer<int>("s").has_value());
  EXPECT_FALSE(reader.boolean("z").has_value());
  EXPECT_EQ(reader.optional_integer<int>("absent").value(), std::nullopt);
  EXPECT_EQ(reader.optional_integer<int>("n").value(), 1);
  // A number where a string is wanted is an error, not an absent value.
  EXPECT_FALSE(reader.optional_string("n").has_value());
  EXPECT_FALSE(ObjectReader::open(parse_strict("[]").value()).has_value());
}

}  // namespace
}  // namespace launcher::json
