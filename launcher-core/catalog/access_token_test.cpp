/*
 * Checks that validate_access_token accepts exactly the prefix plus 43 URL-safe characters. It
 * refuses wrong lengths, a changed prefix, standard base64 symbols and padding, whitespace, a NUL
 * byte and non-ASCII bytes, and every refusal returns INVALID_ACCESS_TOKEN. Tokens are built from
 * the real prefix so the test holds for any build setting.
 */
#include "catalog/access_token.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace launcher {
namespace {

std::string with_prefix(std::string_view body) {
  return std::string(access_token_prefix()) + std::string(body);
}

const std::string kBody = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";  // 43 characters

// Replaces one character so a case changes content but not length.
std::string body_with(std::size_t at, char c) {
  std::string body = kBody;
  body[at] = c;
  return body;
}

TEST(AccessToken, AcceptsOnlyThePrefixAndFortyThreeUrlSafeCharacters) {
  ASSERT_EQ(kBody.size(), 43u);
  std::string other_prefix = with_prefix(kBody);
  // Swaps the first character for one guaranteed to differ, whatever the prefix is.
  other_prefix[0] = other_prefix[0] == 'x' ? 'y' : 'x';
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  };
  // Most refused cases keep the length at 47 so only the character rule can reject them. The
  // non-ASCII case drops two characters for a two-byte sequence, and the whitespace cases trim one
  // to stay at 47.
  for (const auto& c : std::initializer_list<Case>{
           {"well formed", with_prefix(kBody), true},
           {"only dashes and underscores", with_prefix(std::string(21, '-') + std::string(22, '_')), true},
           {"46 bytes", with_prefix(kBody.substr(1)), false},
           {"48 bytes", with_prefix(kBody + "a"), false},
           {"other prefix", other_prefix, false},
           {"plus", with_prefix(body_with(5, '+')), false},
           {"slash", with_prefix(body_with(42, '/')), false},
           {"padding", with_prefix(body_with(42, '=')), false},
           {"inner space", with_prefix(body_with(20, ' ')), false},
           {"leading space", " " + with_prefix(kBody.substr(1)), false},
           {"trailing newline", with_prefix(kBody.substr(1)) + "\n", false},
           {"nul byte", with_prefix(body_with(10, '\0')), false},
           {"non-ASCII", with_prefix(kBody.substr(2)) + "\xc3\xa7", false},
           {"empty", "", false},
       }) {
    SCOPED_TRACE(c.name);
    auto result = validate_access_token(c.token);
    EXPECT_EQ(result.has_value(), c.ok);
    // The error is compared only when a refusal was expected and happened.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), invalid_access_token());
    }
  }
}

}  // namespace
}  // namespace launcher
