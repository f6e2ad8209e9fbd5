/*
 * Builds test packages and serves them over HTTPS. make_fixture_package makes a tagged Windows
 * executable, zips it under bin/<id>.exe and hashes the archive. PackageHost keys packages by id
 * and lists them as JSON entries pointing at its own /packages/<id> addresses. Each request goes
 * through serve, which first offers it to the test's script, then sends the whole archive, or its
 * tail from an offset when If-Range matches.
 */
#include "testing/package_host.hpp"

#include <utility>

#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"

namespace launcher::testing {

std::string FixturePackage::list_entry(std::string_view url) const {
  // The JSON is joined by hand without escaping, so the fields must hold no quotes or backslashes.
  // sizeBytes and sha256 describe the archive; binarySha256 describes the executable inside it.
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version +
         R"(","targets":["windowsX64"],"url":")" + std::string(url) + R"(","format":"zip","sizeBytes":)" +
         std::to_string(archive.size()) + R"(,"sha256":")" + sha256 +
         R"(","maxExpandedBytes":1048576,"entrypoint":")" + entrypoint + R"(","binarySha256":")" +
         sha256_hex(executable) +
         R"(","bundleRoot":null,"links":{},"license":"GPL","source":"https://example.invalid/","observedAt":"2026-01-01"})";
}

FixturePackage make_fixture_package(std::string id, std::string name, std::string version,
                                    std::string_view tag) {
  FixturePackage package;
  package.id = std::move(id);
  package.name = std::move(name);
  package.version = std::move(version);
  package.entrypoint = "bin/" + package.id + ".exe";
  package.executable = fixtures::pe_x64(tag);
  package.archive = fixtures::write_zip({fixtures::ZipEntry(package.entrypoint, package.executable)});
  package.sha256 = sha256_hex(package.archive);
  return package;
}

PackageHost::PackageHost(std::vector<FixturePackage> packages) : ca_(TestCa::create()) {
  for (FixturePackage& package : packages) {
    // The key is its own copy of the id, taken before the package is moved into the map.
    std::string id = package.id;
    packages_.emplace(std::move(id), std::move(package));
  }
  // The server is made last, once packages_ is filled, since its handler reads the map and the CA.
  server_ =
      std::make_unique<HttpServer>([this](Exchange& exchange) { serve(exchange); }, ServerOptions{&ca_});
}

std::string PackageHost::url_of(std::string_view id) const {
  return server_->url("/packages/" + std::string(id));
}

std::string PackageHost::etag_of(std::string_view id) const {
  // The tag is the first 16 hex digits of the archive's SHA-256, in quotes. `id` must name a
  // hosted package.
  return "\"" + packages_.find(id)->second.sha256.substr(0, 16) + "\"";
}

std::string PackageHost::reviewed_list() const {
  std::string list = "[";
  for (const auto& [id, package] : packages_) {
    // A comma comes before every entry but the first; entries follow the map's sorted id order.
    if (list.size() > 1) list += ",";
    list += package.list_entry(url_of(id));
  }
  return list + "]";
}

std::size_t PackageHost::requests_for(std::string_view id) const {
  std::size_t count = 0;
  for (const RecordedRequest& request : server_->requests())
    count += request.path() == "/packages/" + std::string(id) ? 1 : 0;
  return count;
}

void PackageHost::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void PackageHost::serve(Exchange& exchange) {
  // The script is copied under the lock and run outside it, so set_script never waits on a script
  // that is running.
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  if (script && script(exchange)) return;
  const std::string path = exchange.request().path();
  constexpr std::string_view kPrefix = "/packages/";
  // For paths outside /packages/ and for unknown ids, serve returns without responding.
  if (!path.starts_with(kPrefix)) return;
  const auto found = packages_.find(path.substr(kPrefix.size()));
  if (found == packages_.end()) return;
  const std::string& bytes = found->second.archive;
  const std::string etag = etag_of(found->first);
  const auto range = exchange.request().header("Range");
  const auto if_range = exchange.request().header("If-Range");
  // A range is honoured only in the open-ended form bytes=N- and only when If-Range carries this
  // package's ETag. Anything else gets the whole file with 200.
  if (range && range->starts_with("bytes=") && range->ends_with("-") && if_range == etag) {
    // For "bytes=100-" the digits between the six-character prefix and the trailing dash give 100,
    // and the reply covers bytes 100 to size - 1.
    const std::size_t from = std::stoull(range->substr(6, range->size() - 7));
    exchange.respond(
        206,
        {{"ETag", etag},
         {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                               std::to_string(bytes.size())}},
        std::string_view(bytes).substr(from));
    return;
  }
  exchange.respond(200, {{"ETag", etag}}, bytes);
}

}  // namespace launcher::testing
