/*
 * Builds an HTTPS update channel for tests, with an application installed at an older version that
 * points at it. The constructor packs a 1.1.0 application tree into `package`. It starts the
 * server on the channel's own CA and writes the install folder. It then gives `app` the channel's
 * settings. Each request goes through `route` to `on_manifest` or `on_package`, which read the
 * public fields only when called, so a test can change them after construction. `manager` builds
 * an `UpdateManager` over `app` that trusts the same CA.
 */
#include "testing/update_channel.hpp"

#include "quendra/target.hpp"
#include "testing/archive_builders.hpp"
#include "testing/update_package.hpp"

namespace launcher::testing {
namespace {

namespace stdfs = std::filesystem;

// The OS and architecture joined by a hyphen; the manifest's `platforms` object is keyed by it.
std::string platform_key() {
  return std::string(quendra::kOperatingSystem) + "-" + std::string(quendra::kArchitecture);
}

}  // namespace

UpdateChannel::UpdateChannel()
    : package(fixtures::write_tar_gz(fixtures::app_tree("Launcher-1.1.0", "launcher", "1.1.0"))),
      on_manifest([this](Exchange& e) { e.respond(200, {}, manifest()); }),
      on_package([this](Exchange& e) { e.respond(200, {}, package); }),
      server([this](Exchange& e) { route(e); }, ServerOptions{&ca}) {
  stdfs::create_directories(install);
  fixtures::write_file(install / ".launcher-install", "");
  // The installed script reports 1.0.12, older than the packaged 1.1.0, so the default manifest
  // offers an upgrade.
  fixtures::write_file(install / "launcher", "#!/bin/sh\necho 1.0.12\n");
  stdfs::permissions(install / "launcher", stdfs::perms(0755));
  app->executable = install / "launcher";
  // Built after `server` exists, since the endpoint is the server's own URL.
  app->settings["updater"] = settings();
}

json::Value UpdateChannel::settings() const {
  json::Value entry = json::Value::object();
  entry["endpoints"] = json::Value::array({server.url("/latest.json")});
  entry["pubkey"] = signer.public_key_base64();
  entry["requireSignedVersion"] = true;
  entry["allowDowngrades"] = false;
  return entry;
}

std::string UpdateChannel::manifest() const {
  json::Value platform = json::Value::object();
  // `value_or` evaluates its argument first, so the package is signed with `trusted_comment` on
  // every call even when `signature` replaces it.
  platform["url"] = package_url.value_or(server.url("/pkg.tar.gz"));
  platform["signature"] = signature.value_or(signer.sign(package, trusted_comment));
  json::Value value = json::Value::object();
  value["version"] = version;
  value["notes"] = "Notas da versão";
  value["pub_date"] = "2024-05-01T12:00:00Z";
  value["platforms"] = json::Value::object({{platform_key(), platform}});
  return json::write(value).value();
}

std::unique_ptr<UpdateManager> UpdateChannel::manager() {
  return std::make_unique<UpdateManager>(app, UpdateManagerOptions{timings, ca.ca_pem()});
}

void UpdateChannel::route(Exchange& e) {
  if (e.request().path() == "/latest.json") on_manifest(e);
  if (e.request().path() == "/pkg.tar.gz") on_package(e);
}

}  // namespace launcher::testing
