// Cue sheets and m3u playlists come with the games: the reader must never
// crash, refuses only with INVALID_DISC_REFERENCE, and a playlist it accepts
// names only disc formats.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulators/readiness.hpp"
#include "emulators/system_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool playlist = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto references = launcher::content_list_references(text, playlist);
  if (!references) {
    if (references.error() != launcher::invalid_disc_reference()) std::abort();
    return 0;
  }
  for (const std::string& reference : *references) {
    if (!playlist) continue;
    const std::string extension = launcher::lower_extension(reference);
    if (extension != "cue" && extension != "chd" && extension != "pbp" && extension != "m3u" &&
        extension != "iso" && extension != "img")
      std::abort();
  }
  return 0;
}
