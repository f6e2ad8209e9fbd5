// The replacement helper: started through pkexec by an installation whose
// install folder the user may not change, with the verified tree and the
// install folder as its two arguments.
#include "quendra/install.hpp"

int main(int argc, char** argv) {
  return quendra::replace_helper_main(argc, argv);
}
