// The development catalog, checked with the launcher's own readers and real
// archive tools, and served end to end through the launcher's own client.
#include "testing/dev_catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "archive/archive_formats.hpp"
#include "catalog/access_token.hpp"
#include "catalog/api.hpp"
#include "catalog/sync.hpp"
#include "downloads/download_http_manifest.hpp"
#include "support/digest.hpp"
#include "support/unicode.hpp"
#include "testing/archive_builders.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::testing {
namespace {

// A loopback server whose handler is installed once the catalog, which needs
// the server's address, has been made.
class DevCatalogTest : public ::testing::Test {
 protected:
  // The loopback server has to exist first, because the catalog is generated from its origin. Its
  // handler reads served_ on every request and does nothing while that is null, so the catalog
  // servers can be built after the server has started.
  static void SetUpTestSuite() {
    server_ = std::make_unique<HttpServer>([](Exchange& exchange) {
      // The pointer is loaded atomically because server threads call this handler while a test may
      // be swapping served_ between the open and private servers.
      if (DevCatalogServer* served = served_.load(); served != nullptr) served->handler()(exchange);
    });
    catalog_ = std::make_unique<DevCatalog>(DevCatalog::generate(server_->origin()));
    // open_ and private_ serve the same catalog and differ only in this flag. The end-to-end test
    // expects private_ to refuse a sync made without a token.
    open_ = std::make_unique<DevCatalogServer>(*catalog_, true);
    private_ = std::make_unique<DevCatalogServer>(*catalog_, false);
    served_ = open_.get();
  }
  // served_ is cleared first and the HttpServer is destroyed before the catalog servers it
  // dispatches to, so no request reaches a freed server. The catalog goes last because both
  // servers were built from *catalog_.
  static void TearDownTestSuite() {
    served_ = nullptr;
    server_.reset();
    private_.reset();
    open_.reset();
    catalog_.reset();
  }

  static inline std::unique_ptr<HttpServer> server_;
  static inline std::unique_ptr<DevCatalog> catalog_;
  static inline std::unique_ptr<DevCatalogServer> open_;
  static inline std::unique_ptr<DevCatalogServer> private_;
  // Non-owning and chosen per test; the handler above forwards each request to whichever server
  // this points at.
  static inline std::atomic<DevCatalogServer*> served_ = nullptr;
};

TEST_F(DevCatalogTest, IsAValidCatalogWhosePackagesOpenWithTheRealTools) {
  const CatalogSnapshot& snapshot = catalog_->snapshot;
  ASSERT_TRUE(snapshot.validate());
  EXPECT_GE(snapshot.games.size(), 200u);
  EXPECT_LE(snapshot.games.size(), 500u);
  std::set<std::string> consoles_with_games;
  std::size_t accented = 0;
  for (const CatalogGame& game : snapshot.games) {
    consoles_with_games.insert(game.console_slug);
    // The scalar count differs from the byte size only when a name has a non-ASCII character:
    // "São" is three scalars but four UTF-8 bytes.
    if (unicode::scalar_count(game.name) != game.name.size()) ++accented;
  }
  // The generated games must cover exactly 20 distinct console slugs.
  EXPECT_EQ(consoles_with_games.size(), 20u);
  EXPECT_GT(accented, snapshot.games.size() / 3) << "names with Portuguese accents";

  // A second generation from the same origin must give the same revision, so the catalog is
  // deterministic across runs.
  EXPECT_EQ(DevCatalog::generate(server_->origin()).snapshot.revision, snapshot.revision)
      << "the same catalog on every run";
  EXPECT_TRUE(validate_access_token(dev_catalog_token()));

  // Every manifest validates, and its files are served with its sizes.
  std::set<ArtifactFormat> formats;
  for (const CatalogGame& game : catalog_->snapshot.games) {
    auto found = catalog_->manifests.find(game.id);
    // A manifest exists exactly for the games that have a source URL; the other games are skipped
    // below.
    ASSERT_EQ(found != catalog_->manifests.end(), game.has_source_url) << game.id;
    if (found == catalog_->manifests.end()) continue;
    const InstallManifest& manifest = found->second;
    SCOPED_TRACE(game.name);
    ASSERT_TRUE(manifest.validate());
    EXPECT_EQ(manifest.game_id, game.id);
    EXPECT_EQ(manifest.console_slug, game.console_slug);
    std::uint64_t total = 0;
    for (const InstallArtifact& artifact : manifest.artifacts) {
      formats.insert(artifact.format);
      // The file map is keyed by URL path, so the server origin prefix that every artifact URL is
      // expected to start with is cut off.
      const std::string path = artifact.url.substr(server_->origin().size());
      auto file = catalog_->files.find(path);
      ASSERT_NE(file, catalog_->files.end()) << path;
      EXPECT_EQ(file->second.blob.size(), artifact.size_bytes);
      total += *artifact.size_bytes;
    }
    // A game's reported size must equal the sum of its artifacts' sizes.
    EXPECT_EQ(game.reported_size_bytes, total);
  }
  EXPECT_EQ(formats,
            (std::set<ArtifactFormat>{ArtifactFormat::raw, ArtifactFormat::zip, ArtifactFormat::sevenz}));

  // One package of each kind opens with 7-Zip and holds the entry point.
  ASSERT_TRUE(fixtures::tool_exists("7zz")) << fixtures::missing_tool("7zz");
  TempDir dir;
  std::set<ArtifactFormat> checked;
  // Only each manifest's first artifact is looked at. Raw files are skipped, and the first ZIP and
  // the first 7z met in map order are opened, which is why exactly two formats end up checked.
  for (const auto& [game_id, manifest] : catalog_->manifests) {
    const InstallArtifact& artifact = manifest.artifacts.front();
    if (artifact.format == ArtifactFormat::raw || checked.count(artifact.format) != 0) continue;
    checked.insert(artifact.format);
    SCOPED_TRACE(artifact.file_name);
    const std::string bytes = catalog_->files.at(artifact.url.substr(server_->origin().size())).blob.all();
    // The served bytes must hash to the digest the manifest promises before they are unpacked.
    EXPECT_EQ(sha256_hex(bytes), artifact.sha256);
    const auto path = dir.path() / artifact.file_name;
    fixtures::write_file(path, bytes);
    const auto unpacked = dir.path() / (artifact.file_name + ".d");
    // "t" tests the archive's integrity. "x" then extracts it, with -y answering every prompt and
    // -o naming the output folder.
    EXPECT_EQ(fixtures::run_tool({"7zz", "t", path.string()}, dir.path()), 0);
    EXPECT_EQ(fixtures::run_tool({"7zz", "x", "-y", "-o" + unpacked.string(), path.string()}, dir.path()), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(unpacked / manifest.entrypoint)) << manifest.entrypoint;
    {
      // The launcher's own extractor, with its strict container checks.
      auto control = rt::watch<DownloadControl>(DownloadControl::run);
      SystemDiskSpace disk;
      // Each format extracts into its own root, so the two extractions cannot see each other's
      // files.
      const auto root = dir.path() / ("instalado-" + std::string(enum_text(artifact.format)));
      // The manifest's expansion limit is passed as the extractor's cap, so an archive that
      // expands past what its manifest declares fails here.
      auto extractor = ArchiveExtractor::create(root, manifest.max_expanded_bytes, control.receiver, disk);
      ASSERT_TRUE(extractor) << extractor.error();
      auto extracted = extract_with_reviewed_links(*extractor, path, artifact.format, artifact.file_name);
      ASSERT_TRUE(extracted) << extracted.error();
      EXPECT_TRUE(std::filesystem::is_regular_file(root / manifest.entrypoint));
    }
  }
  EXPECT_EQ(checked.size(), 2u);
}

TEST_F(DevCatalogTest, ServesTheLauncherEndToEnd) {
  TempDir dir;
  // A fresh library database in a temporary folder, so the first sync must report a change.
  const CatalogStore store = CatalogStore::open(dir.path() / "library.sqlite").value();
  // This client has no token; the open server accepts it, and later the private server refuses it.
  auto api = CatalogApi::create(server_->origin(), std::nullopt).value();
  auto synced = sync_catalog_for(store, api, HostTarget::mac_arm64);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(synced->changed);
  EXPECT_EQ(synced->state.revision, catalog_->snapshot.revision);

  auto with_token = CatalogApi::create(server_->origin(), dev_catalog_token()).value();
  auto access = with_token.verify_access();
  ASSERT_TRUE(access) << access.error();
  // The development token must be recognised as a private credential by the served catalog.
  EXPECT_EQ(access->mode, ApiAccess::Mode::private_credential);

  // The first manifest in map order is fetched with the token and must equal the generated one
  // field for field.
  const auto& [game_id, expected] = *catalog_->manifests.begin();
  auto manifest = fetch_install_manifest(with_token, game_id);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, expected);

  const InstallArtifact& artifact = manifest->artifacts.front();
  auto client = http::Client::create().value();
  auto response = client.open(http::Request(url::parse(artifact.url).value()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  // The body is read with a 64 MiB cap, and its SHA-256 is checked against the artifact's digest.
  auto body = http::read_capped(*response, 64 * 1024 * 1024);
  ASSERT_TRUE(body);
  EXPECT_EQ(sha256_hex(body->bytes), artifact.sha256);

  // The private server is swapped in only for this sync. The open one is restored before
  // asserting, so a failing ASSERT cannot leave later tests talking to the private server.
  served_ = private_.get();
  auto refused = sync_catalog_for(store, api, HostTarget::mac_arm64);
  served_ = open_.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), access_required());
}

}  // namespace
}  // namespace launcher::testing
