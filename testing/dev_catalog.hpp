// A sample catalog for development: the twenty consoles, a few hundred games
// with Portuguese names, and for most games an install manifest whose
// artifacts (small raw files, ZIP and 7z packages made in memory) are served
// by the same server. Everything is derived from fixed seeds, so two runs
// serve the same revision and the same bytes, and a launcher that saved a
// token or resumed a download keeps working across restarts.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "records/model.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"

namespace launcher::testing {

// The token the development server accepts: the build's prefix followed by a
// fixed text.
std::string dev_catalog_token();

struct DevCatalog {
  CatalogSnapshot snapshot;
  // Game id to manifest, for the games that have a source.
  std::map<std::string, InstallManifest> manifests;
  // Request path to file, artifacts and cover pictures.
  std::map<std::string, Artifact> files;

  // `base_url` is the server's origin ("http://127.0.0.1:47800"), which the
  // artifact and cover addresses start with.
  static DevCatalog generate(const std::string& base_url);
};

// Serves a DevCatalog: the catalog API (tokenless requests are answered as
// from a server that needs no credential, unless `open` is false) and the
// files. Unknown paths get 404.
class DevCatalogServer {
 public:
  DevCatalogServer(const DevCatalog& catalog, bool open);
  Handler handler();

 private:
  FakeCatalogServer api_;
  FakeArtifactHost files_;
};

}  // namespace launcher::testing
