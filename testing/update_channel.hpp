// An update channel on 127.0.0.1 over HTTPS with its own CA and minisign key,
// and an application installed in a marked temporary folder that reads it:
// the manifest at /latest.json, the package at /pkg.tar.gz. Each field may be
// changed before the first request to serve something else.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "testing/fake_framework.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "update/update_manager.hpp"

namespace launcher::testing {

class UpdateChannel {
 public:
  UpdateChannel();

  TestCa ca = TestCa::create();
  MinisignSigner signer;
  TempDir dir{"update-channel"};
  // The install folder, with the marker and the executable "launcher", which
  // prints the installed version.
  std::filesystem::path install = dir / "Launcher";
  std::string version = "1.1.0";
  std::string package;
  std::string trusted_comment = "timestamp:1700000000\tversion:1.1.0";
  std::optional<std::string> signature;  // instead of the package's own
  std::optional<std::string> package_url;
  // Answer the two paths; the defaults serve the manifest and the package.
  std::function<void(Exchange&)> on_manifest;
  std::function<void(Exchange&)> on_package;
  HttpServer server;
  // Version 1.0.12, the executable in `install`, this channel as its
  // "updater" settings.
  std::shared_ptr<FakeFramework> app = std::make_shared<FakeFramework>();
  UpdateTimings timings{};

  // The "updater" settings of a valid channel: this server's manifest and
  // the signer's key.
  json::Value settings() const;
  std::string manifest() const;
  // A manager over `app` that trusts the channel's CA.
  std::unique_ptr<UpdateManager> manager();

 private:
  void route(Exchange& e);
};

}  // namespace launcher::testing
