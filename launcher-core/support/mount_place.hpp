// Telling where another mount begins inside a tree being walked. A file
// system mounted in a folder shows as another device, but a bind mount of a
// folder of the same file system does not: only the mount the kernel reached
// an object through tells it apart. Whoever removes a tree must stop at
// either, since what lies past it belongs to somewhere else entirely.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "support/error.hpp"

namespace launcher::fs {

// Where an open file or folder lies.
struct MountPlace {
  dev_t device = 0;
  // The mount it was reached through; none where the kernel does not say
  // (before Linux 5.8), and then only the device is compared.
  std::optional<std::uint64_t> mount_id;
  // The object is the top of a mount, where the kernel says so.
  bool mount_root = false;
};

// The place of the open descriptor itself (statx with AT_EMPTY_PATH, fstat
// where there is no statx), never of whatever a name leads to now.
IoResult<MountPlace> mount_place(int fd);

// Whether the folder at `inner`, reached as an entry of the folder at
// `outer`, is where another mount begins: another file system, or another
// mount of the same one.
bool crosses_mount(const MountPlace& outer, const MountPlace& inner);

}  // namespace launcher::fs
