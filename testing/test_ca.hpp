// A throw-away certificate authority, made in memory when a test starts, and
// one server certificate it signed. The HTTPS test server presents the server
// certificate; a client trusts it only when the test hands ca_pem() to the
// client's constructor, never through the environment.
#pragma once

#include <string>
#include <vector>

namespace launcher::testing {

class TestCa {
 public:
  // P-256 keys; the server certificate names localhost, 127.0.0.1 and ::1,
  // plus `extra_dns_names` (say "ia801.localhost" for a mirror host).
  // Throws std::runtime_error when OpenSSL fails.
  static TestCa create(const std::vector<std::string>& extra_dns_names = {});

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_certificate_pem() const { return server_certificate_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

 private:
  std::string ca_pem_;
  std::string server_certificate_pem_;
  std::string server_key_pem_;
};

}  // namespace launcher::testing
