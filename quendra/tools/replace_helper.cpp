// The replacement helper: started through pkexec by an installation whose
// install folder the user may not change, with the package, its signature,
// the version asked for and the install folder as its arguments. What it
// trusts is built in here: the update channel's key, this build's version and
// the executable a new tree must hold.
#include "quendra/install.hpp"

int main(int argc, char** argv) {
  static constexpr quendra::HelperBuild kBuild{
      .public_key = LAUNCHER_HELPER_PUBLIC_KEY,
      .version = LAUNCHER_APPLICATION_VERSION,
      // As the application's own update settings: never an older release.
      .allow_downgrades = false,
      .executable = LAUNCHER_EXECUTABLE_NAME,
  };
  return quendra::replace_helper_main(argc, argv, kBuild);
}
