// Tests that need a real Secret Service run only under
// testing/with-secret-service.sh, which starts one of their own; elsewhere they
// skip rather than touch the user's keyring.
#pragma once

#include <cstdlib>
#include <string_view>

namespace launcher::testing {

inline bool secret_service_provided() {
  const char* flag = std::getenv("LAUNCHER_TEST_SECRET_SERVICE");
  return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace launcher::testing
