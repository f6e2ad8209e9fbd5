/*
 * Reads where an open descriptor lies, from statx where the kernel has it and from fstat's device
 * alone otherwise, and compares two such places to tell whether the inner one begins another
 * mount.
 */
#include "support/mount_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace launcher::fs {

IoResult<MountPlace> mount_place(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0) {
    MountPlace place;
    place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    if ((info.stx_mask & STATX_MNT_ID) != 0) place.mount_id = info.stx_mnt_id;
    place.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return place;
  }
  // Only a missing statx falls back to fstat; any other failure is returned as it is.
  if (errno != ENOSYS) return tl::make_unexpected(IoError::from_errno());
  struct stat old {};
  if (::fstat(fd, &old) != 0) return tl::make_unexpected(IoError::from_errno());
  return MountPlace{old.st_dev, std::nullopt, false};
}

bool crosses_mount(const MountPlace& outer, const MountPlace& inner) {
  if (inner.mount_root || inner.device != outer.device) return true;
  // With either mount ID unknown, the same device and no root flag count as no crossing.
  return outer.mount_id && inner.mount_id && *outer.mount_id != *inner.mount_id;
}

}  // namespace launcher::fs
