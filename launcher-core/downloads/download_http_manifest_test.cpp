/*
 * Tests fetch_install_manifest against a local fake catalog server. They check the request it
 * sends, the ids it refuses before sending, and how each status, content type, size and body maps
 * to an error. They also check how time-outs and cut connections are reported. Each fixture test
 * starts with an open fake that holds one valid manifest, and a client with no token that points
 * at the local server.
 */
#include "downloads/download_http_manifest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "catalog/access_token.hpp"
#include "catalog/api.hpp"
#include "downloads/download_http.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/store_fixtures.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::CatalogAnswer;

const std::string kManifestGame = "3f2a6c1e-9b7d-4e5f-a1b2-c3d4e5f60718";
const std::string kOtherGame = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Both the fake's manifest and the expected result come from the same fixture, so equality shows
// that nothing is altered on the way.
InstallManifest manifest_for(const std::string& game_id) {
  return testing::make_manifest(game_id, "nes");
}

class FetchManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.set_open(true);
    fake_.set_manifest(kManifestGame, manifest_for(kManifestGame));
  }

  // No token is given; the local URL is accepted that way, unlike the remote one in the last test.
  CatalogApi api(CatalogClientOptions options = {}) {
    return CatalogApi::create(server_.url("/"), std::nullopt, std::move(options)).value();
  }

  std::string path_of(const std::string& id) { return "/api/games/" + id + "/manifest"; }

  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
};

TEST_F(FetchManifestTest, ReturnsTheValidatedManifestOfTheGame) {
  auto manifest = fetch_install_manifest(api(), kManifestGame);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, manifest_for(kManifestGame));
  // Exactly one request, to the manifest path, asking for JSON.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests().front().target, path_of(kManifestGame));
  EXPECT_EQ(server_.requests().front().header("Accept"), "application/json");
}

TEST_F(FetchManifestTest, RefusesIdsOfAnotherFormBeforeAnyRequest) {
  // Braces, a URN prefix, bare digits, non-ASCII text, the empty string and a path-traversal
  // suffix all fail the same way.
  for (std::string id : {"{" + kManifestGame + "}", "urn:uuid:" + kManifestGame,
                         std::string("3f2a6c1e9b7d4e5fa1b2c3d4e5f60718"), std::string("não-é-um-id"),
                         std::string(""), kManifestGame + "/../x"}) {
    SCOPED_TRACE(id);
    auto manifest = fetch_install_manifest(api(), id);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), protocol_error());
  }
  // The server must have seen no request at all across all six ids.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FetchManifestTest, SendsAnUpperCaseIdUnchangedAndComparesItExactly) {
  std::string upper = kManifestGame;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The fake answers the upper-case path with a manifest whose id is lower-case, so only the exact
  // comparison can fail it.
  fake_.set_manifest(upper, manifest_for(kManifestGame));
  auto mismatch = fetch_install_manifest(api(), upper);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), manifest_for_another_game());
  EXPECT_EQ(server_.requests().back().target, path_of(upper));

  fake_.set_manifest(upper, manifest_for(upper));
  auto same = fetch_install_manifest(api(), upper);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->game_id, upper);
}

TEST_F(FetchManifestTest, JudgesTheAnswer) {
  const std::string json = "application/json";
  const std::string good = testing::json_text(manifest_for(kManifestGame).to_json());
  // Pads the valid JSON with trailing newlines to exactly size bytes, which puts a valid manifest
  // right at or just past the 1 MiB limit; size must not be below the JSON's own length.
  auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), '\n'); };
  // A manifest for the other game with a bad revision: expecting invalid_manifest proves that the
  // manifest rules run before the game check.
  InstallManifest broken = manifest_for(kOtherGame);
  broken.revision = "ABC";
  struct Case {
    std::string name;
    CatalogAnswer answer;
    std::optional<LauncherError> error;
  };
  // A 302 is not followed; a declared Content-Length over the limit is refused even though the
  // real body is small; malformed JSON and an unknown key are both INVALID_DATA.
  for (const auto& c : std::initializer_list<Case>{
           {"404", {404, {{"Content-Type", json}}, "{}"}, manifest_unavailable()},
           {"500", {500, {{"Content-Type", json}}, "{}"}, invalid_manifest_response()},
           {"302", {302, {{"Location", "/api/games/outro/manifest"}}, ""}, invalid_manifest_response()},
           {"401", {401, {}, ""}, access_required()},
           {"403", {403, {}, ""}, access_denied()},
           {"charset", {200, {{"Content-Type", "application/json; charset=UTF-8"}}, good}, std::nullopt},
           {"text/html", {200, {{"Content-Type", "text/html"}}, good}, invalid_manifest_response()},
           {"no content type", {200, {}, good}, invalid_manifest_response()},
           {"unreadable content type",
            {200, {{"Content-Type", "application/json; x=\xc3\xa9"}}, good},
            protocol_error()},
           {"1 MiB exactly", {200, {{"Content-Type", json}}, padded(1048576)}, std::nullopt},
           {"one byte more", {200, {{"Content-Type", json}}, padded(1048577)}, protocol_error()},
           {"declared too long",
            {200, {{"Content-Type", json}, {"Content-Length", "1048577"}}, good},
            protocol_error()},
           {"malformed JSON",
            {200, {{"Content-Type", json}}, good.substr(0, good.size() - 1)},
            errors::invalid_data()},
           {"unknown key",
            {200, {{"Content-Type", json}}, good.substr(0, good.size() - 1) + R"(,"extra":1})"},
            errors::invalid_data()},
           {"broken rule before the game check",
            {200, {{"Content-Type", json}}, testing::json_text(broken.to_json())},
            invalid_manifest()},
           {"another game",
            {200, {{"Content-Type", json}}, testing::json_text(manifest_for(kOtherGame).to_json())},
            manifest_for_another_game()},
       }) {
    SCOPED_TRACE(c.name);
    // Each case scripts the fake's single answer for the manifest path.
    fake_.script(path_of(kManifestGame), {c.answer});
    auto manifest = fetch_install_manifest(api(), kManifestGame);
    if (c.error) {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error(), *c.error);
    } else {
      ASSERT_TRUE(manifest) << manifest.error();
    }
  }
  // The user-facing sentences are pinned as well as the codes.
  EXPECT_EQ(manifest_unavailable().message,
            "Este jogo ainda não possui um manifesto de instalação disponível.");
  EXPECT_EQ(manifest_for_another_game().message,
            "O manifesto recebido pertence a outro jogo. O download anterior foi preservado.");
}

TEST_F(FetchManifestTest, MapsTransportFailures) {
  // This server never answers; with a 300 ms total time-out the client gives up, and the failure
  // maps to MANIFEST_TIMEOUT.
  testing::HttpServer stalling([](testing::Exchange& exchange) { exchange.stall(); });
  CatalogClientOptions quick;
  quick.total_timeout = 300ms;
  auto timed_out = fetch_install_manifest(CatalogApi::create(stalling.url("/"), std::nullopt, quick).value(),
                                          kManifestGame);
  stalling.release();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "MANIFEST_TIMEOUT");

  testing::HttpServer cutting([](testing::Exchange& exchange) {
    // Announces 5000 bytes but sends only a fragment and cuts the connection, so the read fails
    // mid-body and maps to MANIFEST_CONNECTION with the shared message.
    exchange.begin(200, {{"Content-Type", "application/json"}}, 5000);
    exchange.write("{\"schemaVersion\":1,");
    exchange.cut();
  });
  auto cut =
      fetch_install_manifest(CatalogApi::create(cutting.url("/"), std::nullopt).value(), kManifestGame);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "MANIFEST_CONNECTION");
  EXPECT_EQ(cut.error().message,
            "Não foi possível consultar a instalação. Verifique a conexão e tente novamente.");
}

TEST(FetchManifestRemote, NeedsATokenBeforeAnyRequest) {
  // A remote address with no token fails with access_required before anything is sent.
  auto remote = CatalogApi::create("https://catalogo.example.test", std::nullopt).value();
  auto manifest = fetch_install_manifest(remote, kManifestGame);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), access_required());
}

}  // namespace
}  // namespace launcher
