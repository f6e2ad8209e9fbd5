/*
 * Exercises the catalog client with GoogleTest: address and token acceptance in create, canonical
 * base addresses, request building, credential rules, and verify_access against a fake catalog
 * server over real HTTP, including transport failures and TLS trust. Table-driven tests loop over
 * Case lists under SCOPED_TRACE, so a failure names its case. VerifyAccessTest wires a
 * FakeCatalogServer into an HttpServer. fake_.script replaces the answer for a path, while
 * accept_token, deny_token and set_open set the fake's own rules.
 */
#include "catalog/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "catalog/access_token.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// The prefix followed by fill characters. The token tests treat the result as valid at 47 bytes,
// since cutting it to 46 or adding one byte makes it invalid.
std::string token_of(char fill) {
  return std::string(access_token_prefix()) + std::string(kAccessTokenLength - 4, fill);
}

// Returns the value of the first field whose name matches exactly, case-sensitively, or nullopt
// when none does.
std::optional<std::string> header_of(const http::Request& request, std::string_view name) {
  for (const auto& field : request.headers)
    if (field.name == name) return field.value;
  return std::nullopt;
}

TEST(CatalogApiCreate, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string_view address;
    bool ok;
    bool local;
  };
  // ok says whether create succeeds and local whether the host counts as loopback; local is only
  // compared for accepted addresses.
  for (auto c : std::initializer_list<Case>{
           {"http://localhost:8080", true, true},
           {"http://127.0.0.2", true, true},
           {"http://[::1]:9000/", true, true},
           {"http://0x7f.1/", true, true},  // the parser's normal form is 127.0.0.1
           {"https://localhost", true, true},
           {"https://catalogo.example.test", true, false},
           {"https://catalogo.example.test/prefixo/", true, false},
           {"http://[::2]", false, false},
           {"http://[::ffff:127.0.0.1]", false, false},
           {"http://catalogo.example.test", false, false},
           {"http://127.example.test", false, false},
           {"https://usuario@catalogo.example.test", false, false},
           {"https://:senha@catalogo.example.test", false, false},
           {"https://catalogo.example.test/?", false, false},
           {"https://catalogo.example.test/?a=1", false, false},
           {"https://catalogo.example.test/#", false, false},
           {"ftp://catalogo.example.test", false, false},
           {"https://", false, false},
           {"catalogo.example.test", false, false},
       }) {
    SCOPED_TRACE(c.address);
    auto api = CatalogApi::create(c.address, std::nullopt);
    // Ends the test on a mismatch, so api is never dereferenced while it holds an error.
    ASSERT_EQ(api.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(api->local(), c.local);
    } else {
      EXPECT_EQ(api.error(), invalid_api_url());
      // Also pins the exact user-facing text of the address error.
      EXPECT_EQ(
          api.error().message,
          "O endereço do catálogo precisa usar HTTPS ou uma conexão local, sem credenciais, parâmetros ou "
          "fragmentos.");
    }
  }
}

TEST(CatalogApiCreate, ChecksTheTokenFormAfterTheAddress) {
  // Each bad token differs from good in one property: its length, its prefix, or one character
  // outside the allowed alphabet.
  const std::string good = token_of('a');
  std::string with_plus = good;
  // Index 20 lies past the prefix, so only the alphabet rule can reject this token.
  with_plus[20] = '+';
  std::string other_prefix = good;
  // Replaces the first character with one that surely differs, so the prefix check fails whatever
  // the prefix is.
  other_prefix[0] = other_prefix[0] == 'x' ? 'y' : 'x';
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"valid", good, true},
           {"valid with _ and -",
            std::string(access_token_prefix()) + std::string(21, '_') + std::string(22, '-'), true},
           {"46 bytes", good.substr(0, 46), false},
           {"48 bytes", good + "a", false},
           {"another prefix", other_prefix, false},
           {"plus", with_plus, false},
           {"slash", good.substr(0, 46) + "/", false},
           {"equals", good.substr(0, 46) + "=", false},
           {"space", good.substr(0, 30) + " " + good.substr(31), false},
           {"surrounding blanks", " " + good.substr(0, 46), false},
       }) {
    SCOPED_TRACE(c.name);
    auto api = CatalogApi::create("https://catalogo.example.test", c.token);
    ASSERT_EQ(api.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(api->has_token());
    } else {
      EXPECT_EQ(api.error(), invalid_access_token());
    }
  }
  // A plain http remote address and a short token: only the address error is reported.
  auto both_bad = CatalogApi::create("http://catalogo.example.test", "curto");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error(), invalid_api_url()) << "the address is judged first";
}

TEST(CatalogApi, CanonicalBaseUrlDropsTrailingSlashes) {
  struct Case {
    std::string_view address;
    std::string_view canonical;
  };
  // The parser lowercases the host and drops the default port, and every trailing slash is
  // removed, not just the last.
  for (auto c : std::initializer_list<Case>{
           {"https://catalogo.example.test", "https://catalogo.example.test"},
           {"https://catalogo.example.test/", "https://catalogo.example.test"},
           {"https://CATALOGO.example.test:443/prefixo//", "https://catalogo.example.test/prefixo"},
           {"http://127.0.0.1:47800/a/b/", "http://127.0.0.1:47800/a/b"},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CatalogApi::create(c.address, std::nullopt).value().canonical_base_url(), c.canonical);
  }
}

TEST(CatalogApi, PreparesRequestsBelowTheBasePath) {
  struct Case {
    std::string_view base;
    std::string_view path;
    QueryPairs query;
    std::string_view href;
  };
  // The last case shows form encoding: space becomes '+', while '&', '=', '+', '/', '~' and
  // non-ASCII bytes are percent-encoded, so values cannot be mistaken for separators.
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:9000/", "/api/catalog", {}, "http://127.0.0.1:9000/api/catalog"},
           {"http://127.0.0.1:9000/prefixo/",
            "/api/catalog",
            {{"platform", "macos-aarch64"}},
            "http://127.0.0.1:9000/prefixo/api/catalog?platform=macos-aarch64"},
           {"http://127.0.0.1:9000/prefixo//", "/api/access", {}, "http://127.0.0.1:9000/prefixo/api/access"},
           {"http://localhost:9000",
            "/api/catalog",
            {{"a b", "c&d=e+f/ã~"}, {"x", ""}},
            "http://localhost:9000/api/catalog?a+b=c%26d%3De%2Bf%2F%C3%A3%7E&x="},
       }) {
    SCOPED_TRACE(c.href);
    // Every base here is loopback, so requests can be built without a token, and none carries
    // Authorization.
    auto api = CatalogApi::create(c.base, std::nullopt).value();
    auto request = api.get_with_query(c.path, c.query);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->url.href(), c.href);
    EXPECT_EQ(header_of(*request, "Accept"), "application/json");
    EXPECT_EQ(header_of(*request, "Authorization"), std::nullopt);
    // The defaults of CatalogClientOptions reach each request: 30 s total, 5 s to connect.
    EXPECT_EQ(request->total_timeout, 30s);
    EXPECT_EQ(request->connect_timeout, 5s);
  }

  const std::string token = token_of('Z');
  auto with_token = CatalogApi::create("https://catalogo.example.test/", token).value();
  auto request = with_token.get("/api/access");
  ASSERT_TRUE(request);
  EXPECT_EQ(header_of(*request, "Authorization"), "Bearer " + token);

  // The same rule at the request level: a remote api without a token refuses get with
  // ACCESS_REQUIRED.
  auto remote = CatalogApi::create("https://catalogo.example.test", std::nullopt).value();
  auto refused = remote.get("/api/access");
  ASSERT_FALSE(refused) << "a remote server is never asked without a token";
  EXPECT_EQ(refused.error(), access_required());
}

TEST(CheckCredential, RefusesWhatCannotBeTrusted) {
  // A fixed instant keeps the expiry cases independent of the clock.
  const time::Instant now = time::parse_rfc3339("2026-03-01T12:00:00Z").value();
  // A credential that passes every rule; each case changes it through a captureless lambda, which
  // converts to the plain function pointer in Case.
  AccessCredential base{"7d9f1c2e-3b4a-4c5d-8e6f-708192a3b4c5", "Minha credencial",
                        "2025-01-01T00:00:00-03:00", std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    void (*change)(AccessCredential&);
    bool ok;
  };
  // "expires now" writes the same instant as now in a -03:00 offset and fails because expiry must
  // be strictly later. "revoked" uses an empty string to show that presence alone refuses.
  for (const auto& c : std::initializer_list<Case>{
           {"valid", [](AccessCredential&) {}, true},
           {"expires later", [](AccessCredential& x) { x.expires_at = "2026-03-01T12:00:00.001Z"; }, true},
           {"expires now", [](AccessCredential& x) { x.expires_at = "2026-03-01T09:00:00-03:00"; }, false},
           {"expired", [](AccessCredential& x) { x.expires_at = "2026-01-01T00:00:00Z"; }, false},
           {"expiry unreadable", [](AccessCredential& x) { x.expires_at = "amanhã"; }, false},
           {"revoked", [](AccessCredential& x) { x.revoked_at = ""; }, false},
           {"created unreadable", [](AccessCredential& x) { x.created_at = "2025-01-01"; }, false},
           {"version 1 id", [](AccessCredential& x) { x.id = "7d9f1c2e-3b4a-1c5d-8e6f-708192a3b4c5"; },
            false},
           {"upper-case id", [](AccessCredential& x) { x.id = "7D9F1C2E-3B4A-4C5D-8E6F-708192A3B4C5"; },
            false},
           {"braced id", [](AccessCredential& x) { x.id = "{7d9f1c2e-3b4a-4c5d-8e6f-708192a3b4c5}"; }, false},
           {"blank label", [](AccessCredential& x) { x.label = " \u00a0\t"; }, false},
           {"label with a tab", [](AccessCredential& x) { x.label = "minha\tcredencial"; }, false},
           {"120 characters",
            [](AccessCredential& x) {
              // 60 ASCII letters plus 60 two-byte 'é' make 180 bytes but 120 characters, exactly
              // the limit, so it passes only because characters are counted.
              x.label = std::string(60, 'a') + [] {
                std::string s;
                for (int i = 0; i < 60; ++i) s += "é";
                return s;
              }();
            },
            true},
           {"121 characters", [](AccessCredential& x) { x.label = std::string(121, 'a'); }, false},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of base.
    AccessCredential credential = base;
    c.change(credential);
    auto result = check_credential(credential, now);
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), invalid_response());
    }
  }
}

// fake_ is declared before server_ because members initialise in declaration order and server_
// takes fake_'s handler.
class VerifyAccessTest : public ::testing::Test {
 protected:
  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
  const std::string token_ = token_of('k');

  // Built on the server's root address, a loopback one, so every api made here is local.
  CatalogApi api(std::optional<std::string> token, CatalogClientOptions options = {}) {
    return CatalogApi::create(server_.url("/"), token, std::move(options)).value();
  }
};

TEST_F(VerifyAccessTest, ConfirmsAPrivateCredential) {
  fake_.accept_token(token_);
  auto access = api(token_).verify_access();
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->mode, ApiAccess::Mode::private_credential);
  ASSERT_TRUE(access->credential);
  EXPECT_EQ(access->credential->label, "Credencial de teste");

  // Exactly one request reaches the server: verify_access neither retries nor sends a follow-up.
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests().front();
  EXPECT_EQ(request.target, "/api/access");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(request.header("Accept"), "application/json");
  // The client adds no User-Agent header of its own.
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
}

TEST_F(VerifyAccessTest, AcceptsLocalModeOnlyFromALocalServerAskedWithoutAToken) {
  // With the fake open, a tokenless request gets local mode.
  fake_.set_open(true);
  fake_.accept_token(token_);
  auto tokenless = api(std::nullopt).verify_access();
  ASSERT_TRUE(tokenless) << tokenless.error();
  EXPECT_EQ(tokenless->mode, ApiAccess::Mode::local);
  EXPECT_EQ(server_.requests().front().header("Authorization"), std::nullopt);

  // The server claims "local" although a token was sent.
  fake_.script("/api/access", {{200, {{"Content-Type", "application/json"}}, R"({"mode":"local"})"}});
  // local_ is still true, but the token that was sent is enough to make the local answer invalid.
  auto with_token = api(token_).verify_access();
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error(), invalid_response());
}

TEST_F(VerifyAccessTest, JudgesStatusesHeadersAndBodies) {
  fake_.accept_token(token_);
  fake_.deny_token(token_of('d'));
  const std::string json = "application/json";
  const std::string credential = testing::json_text(testing::FakeCatalogServer::valid_credential());
  const std::string private_answer = R"({"mode":"private","credential":)" + credential + "}";
  // Pads the private answer with trailing spaces to exactly size bytes, which JSON still parses;
  // size must not be below the answer's own length.
  auto padded = [&](std::size_t size) {
    return private_answer + std::string(size - private_answer.size(), ' ');
  };
  struct Case {
    std::string name;
    std::optional<testing::CatalogAnswer> answer;  // none: the fake's own rules
    std::string token;
    // nullopt expects success; otherwise the exact error expected.
    std::optional<LauncherError> error;
  };
  // The first two cases use the fake's token rules: the expected errors show an unknown token
  // answered with 401 and a denied one with 403.
  for (const auto& c : std::initializer_list<Case>{
           {"unknown token", std::nullopt, token_of('u'), access_required()},
           {"denied token", std::nullopt, token_of('d'), access_denied()},
           {"redirect", testing::CatalogAnswer{302, {{"Location", "/outro"}}, ""}, token_,
            access_http_error(302)},
           {"server error", testing::CatalogAnswer{500, {{"Content-Type", json}}, "{}"}, token_,
            access_http_error(500)},
           {"media type with parameters",
            testing::CatalogAnswer{
                200, {{"Content-Type", " Application/JSON ; charset=utf-8"}}, private_answer},
            token_, std::nullopt},
           {"text/json", testing::CatalogAnswer{200, {{"Content-Type", "text/json"}}, private_answer}, token_,
            invalid_response()},
           {"no content type", testing::CatalogAnswer{200, {}, private_answer}, token_, invalid_response()},
           {"16 KiB exactly", testing::CatalogAnswer{200, {{"Content-Type", json}}, padded(16384)}, token_,
            std::nullopt},
           {"one byte more", testing::CatalogAnswer{200, {{"Content-Type", json}}, padded(16385)}, token_,
            invalid_response()},
           {"not JSON", testing::CatalogAnswer{200, {{"Content-Type", json}}, "{\"mode\":"}, token_,
            invalid_response()},
           {"unknown mode", testing::CatalogAnswer{200, {{"Content-Type", json}}, R"({"mode":"public"})"},
            token_, invalid_response()},
           {"key beside the credential",
            testing::CatalogAnswer{200,
                                   {{"Content-Type", json}},
                                   R"({"mode":"private","credential":)" + credential + R"(,"extra":1})"},
            token_, invalid_response()},
           {"key inside the credential",
            testing::CatalogAnswer{200,
                                   {{"Content-Type", json}},
                                   R"({"mode":"private","credential":)" +
                                       credential.substr(0, credential.size() - 1) + R"(,"scope":"all"}})"},
            token_, invalid_response()},
           {"revoked credential",
            testing::CatalogAnswer{
                200,
                {{"Content-Type", json}},
                R"({"mode":"private","credential":{"id":"7d9f1c2e-3b4a-4c5d-8e6f-708192a3b4c5",)"
                R"("label":"x","createdAt":"2025-01-01T00:00:00Z","revokedAt":"2025-02-01T00:00:00Z"}})"},
            token_, invalid_response()},
       }) {
    SCOPED_TRACE(c.name);
    // Scripted cases replace the /api/access answer before asking.
    if (c.answer) fake_.script("/api/access", {*c.answer});
    auto access = api(c.token).verify_access();
    if (c.error) {
      ASSERT_FALSE(access);
      EXPECT_EQ(access.error(), *c.error);
    } else {
      ASSERT_TRUE(access) << access.error();
    }
  }
  // Pins where the status number sits in the HTTP error message.
  EXPECT_EQ(access_http_error(302).message, "O servidor respondeu com HTTP 302 ao verificar o acesso.");
}

// Unlike private mode, local mode tolerates unknown keys, because ApiAccess::from_json returns
// before closing the reader.
TEST_F(VerifyAccessTest, LocalModeWithExtraKeysIsAccepted) {
  fake_.script(
      "/api/access",
      {{200, {{"Content-Type", "application/json"}}, R"({"mode":"local","versao":"2.1","extra":{}})"}});
  auto access = api(std::nullopt).verify_access();
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->mode, ApiAccess::Mode::local);
}

TEST(VerifyAccessTransport, MapsTimeOutsAndRefusedConnections) {
  // The server is destroyed at the end of the block, leaving a port on which the connection is
  // refused.
  std::uint16_t closed_port = 0;
  {
    testing::HttpServer gone([](testing::Exchange&) {});
    closed_port = gone.port();
  }
  auto refused = CatalogApi::create("http://127.0.0.1:" + std::to_string(closed_port), std::nullopt)
                     .value()
                     .verify_access();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "ACCESS_CONNECTION");

  // The handler stalls, so only the 300 ms total_timeout can end the call.
  testing::HttpServer stalling([](testing::Exchange& exchange) { exchange.stall(); });
  CatalogClientOptions quick;
  quick.total_timeout = 300ms;
  auto timed_out = CatalogApi::create(stalling.url("/"), std::nullopt, quick).value().verify_access();
  // Released only after verify_access has returned, so the time-out fires first and the server can
  // then finish.
  stalling.release();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "ACCESS_TIMEOUT");
  EXPECT_EQ(timed_out.error().message,
            "Não foi possível verificar o acesso ao catálogo. Verifique a conexão e tente novamente.");
}

TEST(VerifyAccessTls, TrustsOnlyTheCaItWasGiven) {
  // A fresh CA signs the server's certificate; create is not given it in the first attempt.
  const testing::TestCa ca = testing::TestCa::create();
  testing::FakeCatalogServer fake;
  fake.set_open(true);
  testing::HttpServer server(fake.handler(), {&ca});

  // Without extra_ca_pem the TLS handshake fails, which is reported as ACCESS_CONNECTION rather
  // than a separate code.
  auto untrusted = CatalogApi::create(server.localhost_url("/"), std::nullopt).value().verify_access();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, "ACCESS_CONNECTION");

  CatalogClientOptions options;
  // Adding the CA's PEM is enough for the same server to be trusted; because the fake is open, it
  // answers local mode.
  options.extra_ca_pem = ca.ca_pem();
  auto trusted = CatalogApi::create(server.localhost_url("/"), std::nullopt, options).value().verify_access();
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->mode, ApiAccess::Mode::local);
}

}  // namespace
}  // namespace launcher
