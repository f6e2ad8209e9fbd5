// Reviewed emulator packages made for a test and the HTTPS host that serves
// them: each package is a ZIP holding one Windows executable, listed in a
// reviewed list of the test's own whose addresses point at the host. The host
// answers whole files (200 with a strong ETag) and ranges (206), and a test
// may put a script in front of it for the requests it wants to answer itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace launcher::testing {

struct FixturePackage {
  std::string id;
  std::string name;     // the kind's display name or the core name
  std::string version;  // a core's version is not looked at
  std::string entrypoint;
  std::string executable;
  std::string archive;
  std::string sha256;

  // The package's entry of a reviewed list (target windowsX64) at `url`.
  std::string list_entry(std::string_view url) const;
};

// `tag` makes the executable (and so the package) differ from any other.
FixturePackage make_fixture_package(std::string id, std::string name, std::string version,
                                    std::string_view tag);

class PackageHost {
 public:
  // Answers a request itself and returns true, or leaves it to the host.
  using Script = std::function<bool(Exchange&)>;

  explicit PackageHost(std::vector<FixturePackage> packages);

  // The packages as a reviewed list whose addresses are /packages/<id> here.
  std::string reviewed_list() const;
  std::string url_of(std::string_view id) const;
  // The strong entity tag the host sends with the package's file.
  std::string etag_of(std::string_view id) const;
  const std::string& ca_pem() const { return ca_.ca_pem(); }
  HttpServer& server() { return *server_; }
  // Requests for /packages/<id> so far.
  std::size_t requests_for(std::string_view id) const;

  void set_script(Script script);

 private:
  void serve(Exchange& exchange);

  TestCa ca_;
  std::map<std::string, FixturePackage, std::less<>> packages_;
  mutable std::mutex mutex_;
  Script script_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace launcher::testing
