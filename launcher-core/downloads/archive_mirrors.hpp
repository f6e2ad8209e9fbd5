// The mirrors of a file archive: the addresses of the same file on the
// archive's individual servers, asked of the archive's metadata service. A
// lookup never fails and never outlasts its two requests' time-outs; any doubt
// about an answer gives no mirrors at all.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"

namespace launcher {

// Where a file archive keeps mirrors of its items, and how to ask it.
struct ArchiveMirrorSettings {
  // The archive's host (with ":port" when not the default); only artifact
  // addresses on exactly this host are looked up.
  std::string domain;
  // "https://" and the host whose /metadata/ answers item fields.
  std::string metadata_base;
  // "." and the domain: every mirror server's name ends with it.
  std::string server_suffix;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};
  http::ClientOptions client;

  static ArchiveMirrorSettings internet_archive();
};

// The addresses of the same file on the archive's individual servers, in the
// order the archive lists them; empty whenever anything does not qualify or
// the archive cannot be asked. Never fails, never blocks longer than the two
// requests' time-outs. `interrupt` is the job's control
// (Interrupt::on_change of its receiver): a pause or cancel ends both requests
// at once, and the answer is then empty.
std::vector<std::string> archive_mirror_urls(const ArchiveMirrorSettings& settings,
                                             std::string_view artifact_url,
                                             const http::Interrupt& interrupt = {});

}  // namespace launcher
