#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher::json {
namespace {

TEST(JsonParseStrict, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string many_keys = [] {
    std::string s = "{";
    for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + "\"k7\":0}";
  }();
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
    if (!ok && !parsed) {
      EXPECT_EQ(parsed.error(), errors::invalid_data());
    }
  }
}

TEST(JsonParseStrict, LimitsNesting) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_strict(deep).has_value());
  EXPECT_TRUE(parse_strict(deep, ParseLimits{.max_depth = 200}).has_value());
  EXPECT_FALSE(parse_strict(deep, ParseLimits{.max_depth = 199}).has_value());
}

TEST(JsonParseStrict, LargeObjectsStayUnique) {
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

TEST(JsonWrite, KeepsInsertionOrderCompactAndUtf8) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = nullptr;
  v["name"] = "Pokémon \"azul\"\t/";
  v["list"] = Value::array({1, 2});
  EXPECT_EQ(write(v).value(),
            "{\"zeta\":1,\"alpha\":null,\"name\":\"Pokémon \\\"azul\\\"\\t/\",\"list\":[1,2]}");
}

TEST(JsonWrite, RefusesInvalidUtf8) {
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
  EXPECT_FALSE(reader.optional_string("n").has_value());
  EXPECT_FALSE(ObjectReader::open(parse_strict("[]").value()).has_value());
}

}  // namespace
}  // namespace launcher::json
