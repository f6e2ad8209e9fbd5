// Unpacking an update package, a gzip-compressed tar archive whose entries lie
// under one top folder, into a folder: the first component of every entry path
// is dropped, so the top folder's content becomes the folder's content.
//
// Contents, permission bits, folders and links come as the archive gives
// them, with these exceptions, each a refusal of the whole package: a path
// that is absolute or climbs out with "..", a device node, FIFO or socket, and
// an entry whose path passes through a link (nothing is ever written through
// one). Set-user-ID and set-group-ID bits are dropped. Files belong to the
// unpacking user.
#pragma once

#include <cstdint>
#include <span>

#include "quendra/error.hpp"

namespace quendra {

// FileAccess on every refusal and every failure; what was unpacked so far
// stays for the caller to remove with the folder.
Result<void> unpack_package(std::span<const std::uint8_t> package, int root_fd);

}  // namespace quendra
