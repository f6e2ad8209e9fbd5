/*
 * Checks credential_account against precomputed digests for two addresses, one plain host and one
 * with a port and path, tracing each address so that a failure names its case.
 */
#include "catalog/credential_store.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace launcher {
namespace {

// Digests computed with coreutils' sha256sum over the same bytes.
TEST(CredentialAccount, IsTheLowerHexSha256OfTheAddress) {
  struct Case {
    std::string_view address;
    std::string_view account;
  };
  for (auto c :
       std::initializer_list<Case>{{"https://catalogo.example.com",
                                    "f71ee7032d614d48256141239c152016031a06c1108f7603fed8ad6dd23d7e3f"},
                                   {"http://127.0.0.1:8080/prefixo",
                                    "beb0c31e840579de556ef66064025485e06c326c2a4f1de6a769830720b208af"}}) {
    SCOPED_TRACE(std::string(c.address));
    // An exact string comparison, so upper-case hex digits or any other formatting would fail.
    EXPECT_EQ(credential_account(c.address), c.account);
  }
}

}  // namespace
}  // namespace launcher
