/*
 * Tests LauncherError's display text, the file-system conversion that drops its cause, and IoError
 * payloads. It also covers TRY over both Result and IoResult, and the JSON form's writing, both
 * reading shapes and a round trip.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/error_json.hpp"

namespace launcher {
namespace {

TEST(LauncherError, DisplayIsCodeColonBlankMessage) {
  struct Case {
    LauncherError error;
    std::string_view shown;
  };
  // An empty message still keeps the ": " separator, and a newline inside the message passes
  // through unchanged. operator<< must print exactly the same text.
  for (const auto& [error, shown] : std::initializer_list<Case>{
           {LauncherError::make("DATABASE_ERROR", "X"), "DATABASE_ERROR: X"},
           {LauncherError::make("A", ""), "A: "},
           {LauncherError::make("E", "linha 1\nlinha 2"), "E: linha 1\nlinha 2"},
       }) {
    EXPECT_EQ(error.display(), shown);
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), shown);
  }
}

TEST(LauncherError, GenericConversionsIgnoreTheCause) {
  // Different errno values convert to the same error, and so does a carried payload.
  EXPECT_EQ(from_io(IoError::from_errno(ENOENT)), from_io(IoError::from_errno(EACCES)));
  EXPECT_EQ(from_io(std::make_error_code(std::errc::no_space_on_device)), errors::filesystem());
  const auto carried = IoError::carrying(LauncherError::make("ARCHIVE_LIMIT_EXCEEDED", "limite"));
  EXPECT_EQ(from_io(carried), errors::filesystem());

  EXPECT_EQ(errors::filesystem().message,
            "Não foi possível acessar os arquivos locais. Verifique espaço e permissões.");
  EXPECT_EQ(errors::database().code, "DATABASE_ERROR");
  EXPECT_EQ(errors::database().message,
            "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente.");
  EXPECT_EQ(errors::invalid_data().message, "Os dados do catálogo não têm o formato esperado.");
}

TEST(LauncherError, IoErrorCarriesItsPayload) {
  const auto limit = LauncherError::make("ARCHIVE_LIMIT_EXCEEDED", "O pacote excede os limites.");
  const auto carried = IoError::carrying(limit);
  ASSERT_TRUE(carried.payload().has_value());
  EXPECT_EQ(*carried.payload(), limit);
  EXPECT_FALSE(IoError::from_errno(EIO).payload().has_value());
  EXPECT_EQ(IoError::unexpected_end().kind(), IoError::Kind::unexpected_end);
}

// Fails for zero and negative numbers; the functions below use it to drive TRY.
Result<int> parse_positive(int v) {
  if (v <= 0) return fail(LauncherError::make("NEGATIVE", "negativo"));
  return v;
}

Result<int> doubled(int v) {
  int checked = TRY(parse_positive(v));
  return checked * 2;
}

Result<void> check(int v) {
  // TRY on a Result<void> with nothing taken exercises the void overload of detail::take.
  TRY(parse_positive(v));
  return {};
}

// The same TRY over an error type of a reader's own.
IoResult<int> io_positive(int v) {
  if (v <= 0) return tl::make_unexpected(IoError::unexpected_end());
  return v;
}

IoResult<int> io_doubled(int v) {
  int checked = TRY(io_positive(v));
  return checked * 2;
}

IoResult<void> io_check(int v) {
  TRY(io_positive(v));
  // A successful IoResult<void> passes through TRY without returning.
  TRY(IoResult<void>{});
  return {};
}

TEST(LauncherError, TryReturnsEarlyWithTheError) {
  // 4 passes the check and is doubled to 8. For -1, TRY returns NEGATIVE from inside doubled
  // before the multiplication is reached.
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().code, "NEGATIVE");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().code, "NEGATIVE");

  EXPECT_EQ(io_doubled(4).value(), 8);
  EXPECT_EQ(io_doubled(-1).error().kind(), IoError::Kind::unexpected_end);
  EXPECT_TRUE(io_check(1).has_value());
  EXPECT_EQ(io_check(0).error().kind(), IoError::Kind::unexpected_end);
}

TEST(LauncherErrorJson, WritesTwoKeysCompactWithUtf8AsIs) {
  const auto text = error_to_json_text(LauncherError::make("X", "Ele disse \"não\"\n"));
  EXPECT_EQ(text, "{\"code\":\"X\",\"message\":\"Ele disse \\\"não\\\"\\n\"}");
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST(LauncherErrorJson, ReadsBothShapes) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Keys may come in any order, and extra keys are ignored. A missing message, a wrong array
  // length, a non-string code, a duplicate key, a bare string and trailing text must all end in
  // INVALID_DATA.
  for (const auto& [text, ok] : std::initializer_list<Case>{
           {R"({"message":"m","code":"C","extra":1})", true},
           {R"(["C","m"])", true},
           {R"({"code":"C"})", false},
           {R"(["C"])", false},
           {R"(["C","m","x"])", false},
           {R"({"code":1,"message":"m"})", false},
           {R"({"code":"C","message":"m","code":"D"})", false},
           {R"("C: m")", false},
           {R"({"code":"C","message":"m"} x)", false},
       }) {
    SCOPED_TRACE(text);
    // and_then accepts error_from_json, which returns a Result, only because Result is declared an
    // expected to tl.
    auto read = json::parse_strict(text).and_then(error_from_json);
    ASSERT_EQ(read.has_value(), ok);
    if (ok) {
      EXPECT_EQ(*read, LauncherError::make("C", "m"));
    } else {
      EXPECT_EQ(read.error(), errors::invalid_data());
    }
  }
}

TEST(LauncherErrorJson, NullIsNoError) {
  auto none = optional_error_from_json(json::Value(nullptr));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Anything other than null must read as an error, so a number fails.
  EXPECT_FALSE(optional_error_from_json(json::Value(3)).has_value());
}

TEST(LauncherErrorJson, RoundTrips) {
  // Non-ASCII letters and curly quotes must survive writing and reading back.
  const auto original = LauncherError::make("SESSION_FORCED", "Encerrado à força: “ação”.");
  auto back = json::parse_strict(error_to_json_text(original)).and_then(error_from_json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, original);
}

}  // namespace
}  // namespace launcher
