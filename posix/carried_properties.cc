// Carrying what the list carries onto its new list.

#include "posix/carried_properties.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cstring>
#include <initializer_list>

#include "posix/file_system_type.h"
#include "textio/large_buffer.h"

namespace posix {
namespace {

using namespace file_system_type;

// What a step gives where the new list cannot be made to carry something:
// not a failure, the list is written in place. Never a code of the tool's.
constexpr int NotCarried = -2;

// Whether an attribute error means "this file cannot be made to carry it"
// rather than a failing disk.
bool cannotCarry(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
         error == ENOTSUP || error == EOPNOTSUPP || error == ERANGE || error == E2BIG;
}

// The step's result for the error in errno.
int refusal(Direction direction) {
  return cannotCarry(errno) ? NotCarried : codeFor(errno, direction);
}

ADDON_TOGGLE_LARGE_BUFFER char newAttributeNames[XATTR_LIST_MAX];
ADDON_TOGGLE_LARGE_BUFFER char attributeValue[XATTR_SIZE_MAX];

// Reads the names of fd's attributes into names; size 0 where it has none or
// its file system keeps none.
int attributeNames(Handle fd, char* names, std::size_t capacity, std::size_t& size) {
  size = 0;
  const ssize_t got = retryInterrupted([&] { return calls().flistxattr(fd, names, capacity); });
  if (got >= 0) {
    size = static_cast<std::size_t>(got);
    return 0;
  }
  return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : readingCode();
}

// The list's attribute names, listed once a run.
int listAttributeNames(const ListPlace& place, ListProperties& properties) {
  if (properties.namesRead) return 0;
  if (int code = attributeNames(place.list, properties.names, properties.namesCapacity,
                                properties.namesSize))
    return code;
  properties.namesRead = true;
  return 0;
}

bool listsName(const char* names, std::size_t size, const char* name) {
  for (std::size_t at = 0; at < size; at += std::strlen(names + at) + 1)
    if (std::strcmp(names + at, name) == 0) return true;
  return false;
}

// Access rules beyond the mode live in the system namespace, whatever their
// kind: POSIX ACLs (system.posix_acl_access), NFSv4's, CIFS's.
bool namesAccessRules(const char* names, std::size_t size) {
  constexpr char System[] = "system.";
  for (std::size_t at = 0; at < size; at += std::strlen(names + at) + 1)
    if (std::strncmp(names + at, System, sizeof System - 1) == 0) return true;
  return false;
}

// ntfs-3g (through FUSE) and the kernel's ntfs3 show DOS attributes under a
// name no listing gives; elsewhere asking for it is a call that must fail.
bool mayKeepUnlistedNtfsAttributes(unsigned long type) {
  return type == Fuse || type == Ntfs3 || type == 0;
}

// tmpfs and btrfs keep inode flags but no project id: every file's is 0.
bool keepsProjectIds(unsigned long type) { return type != Tmpfs && type != Btrfs; }

// ntfs-3g shows a file's DOS attributes (hidden, system, archive, ...) as this
// attribute, big-endian, but does not list it: it is asked for by name.
constexpr char NtfsDosAttributes[] = "system.ntfs_attrib_be";

// Gives newList the list's attribute name, which no listing shows; where the
// list's file system has no such attribute there is nothing to give.
int copyUnlistedAttribute(Handle list, Handle newList, const char* name) {
  const ssize_t length = retryInterrupted(
      [&] { return calls().fgetxattr(list, name, attributeValue, sizeof attributeValue); });
  if (length < 0) return errno == ENODATA || cannotCarry(errno) ? 0 : readingCode();
  if (retryInterrupted([&] {
        return calls().fsetxattr(newList, name, attributeValue, static_cast<size_t>(length), 0);
      }) == 0) {
    return 0;
  }
  return refusal(Direction::Writing);
}

// Gives the new list every attribute the list had when it was created (its
// ACL among them), with their values now, and takes away any it got that the
// list has not (an ACL inherited from the directory's default ACL).
int copyAttributes(Handle newList, const ListPlace& place, ListProperties& properties) {
  if (int code = listAttributeNames(place, properties)) return code;
  const char* const names = properties.names;
  for (std::size_t at = 0; at < properties.namesSize; at += std::strlen(names + at) + 1) {
    const char* name = names + at;
    const ssize_t length = retryInterrupted(
        [&] { return calls().fgetxattr(place.list, name, attributeValue, sizeof attributeValue); });
    if (length < 0) {
      if (errno == ENODATA) continue;  // gone since it was listed
      return refusal(Direction::Reading);
    }
    if (retryInterrupted([&] {
          return calls().fsetxattr(newList, name, attributeValue, static_cast<size_t>(length), 0);
        }) != 0) {
      return refusal(Direction::Writing);
    }
  }
  if (mayKeepUnlistedNtfsAttributes(place.fileSystemType) &&
      !listsName(names, properties.namesSize, NtfsDosAttributes)) {
    if (int code = copyUnlistedAttribute(place.list, newList, NtfsDosAttributes)) return code;
  }
  std::size_t newSize = 0;
  if (int code = attributeNames(newList, newAttributeNames, sizeof newAttributeNames, newSize))
    return code;
  for (std::size_t at = 0; at < newSize; at += std::strlen(newAttributeNames + at) + 1) {
    const char* name = newAttributeNames + at;
    if (listsName(names, properties.namesSize, name)) continue;
    if (retryInterrupted([&] { return calls().fremovexattr(newList, name); }) != 0 &&
        errno != ENODATA) {
      return refusal(Direction::Writing);
    }
  }
  return 0;
}

// --- Inode flags and the project id ---------------------------------------------

// The flags a file's owner may set with chattr that say how the file is to be
// kept: no access times, no dump, synchronous writes, no copy-on-write,
// compression and the like. The ones the file system sets by itself
// (extents, inline data, encryption, verity, case folding) are not carried.
// Immutable and append-only never get this far: such a list cannot be
// opened for writing, and is refused before anything is created.
constexpr unsigned CarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                  FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL |
                                  FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

// A file system that keeps no flags or no project id answers one of these.
bool keepsNone(int error) {
  return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == EINVAL;
}

// fd's inode flags; none where its file system keeps none.
int flagsOf(Handle fd, unsigned& flags, Direction direction) {
  flags = 0;
  int value = 0;
  if (retryInterrupted([&] { return calls().ioctl(fd, FS_IOC_GETFLAGS, &value); }) != 0)
    return keepsNone(errno) ? 0 : codeFor(errno, direction);
  flags = static_cast<unsigned>(value);
  return 0;
}

int listFlags(const ListPlace& place, ListProperties& properties, unsigned& flags) {
  if (!properties.flagsRead) {
    if (int code = flagsOf(place.list, properties.flags, Direction::Reading)) return code;
    properties.flagsRead = true;
  }
  flags = properties.flags;
  return 0;
}

// Gives newList the list's carried flags among its own, and takes away any it
// got from its directory that the list lacks. NotCarried where the system
// refuses or quietly ignores one (no-copy-on-write on a file that is no
// longer empty).
int copyFlags(Handle newList, const ListPlace& place, ListProperties& properties) {
  unsigned wanted = 0;
  if (int code = listFlags(place, properties, wanted)) return code;
  unsigned flags = 0;
  if (int code = flagsOf(newList, flags, Direction::Writing)) return code;
  if ((flags & CarriedFlags) == (wanted & CarriedFlags)) return 0;
  int value = static_cast<int>((flags & ~CarriedFlags) | (wanted & CarriedFlags));
  if (retryInterrupted([&] { return calls().ioctl(newList, FS_IOC_SETFLAGS, &value); }) != 0)
    return cannotCarry(errno) || errno == ENOTTY ? NotCarried : writingCode();
  if (int code = flagsOf(newList, flags, Direction::Writing)) return code;
  return (flags & CarriedFlags) == (wanted & CarriedFlags) ? 0 : NotCarried;
}

// The XFS project id (ext4 keeps one too, with its project feature): quotas
// count the list's blocks against it.
int copyProject(Handle newList, const ListPlace& place) {
  if (!keepsProjectIds(place.fileSystemType)) return 0;
  struct fsxattr listAttributes {};
  if (retryInterrupted(
          [&] { return calls().ioctl(place.list, FS_IOC_FSGETXATTR, &listAttributes); }) != 0) {
    return keepsNone(errno) ? 0 : readingCode();
  }
  struct fsxattr attributes {};
  if (retryInterrupted([&] { return calls().ioctl(newList, FS_IOC_FSGETXATTR, &attributes); }) !=
      0) {
    if (!keepsNone(errno)) return writingCode();
    return listAttributes.fsx_projid == 0 ? 0 : NotCarried;
  }
  if (attributes.fsx_projid == listAttributes.fsx_projid) return 0;
  // A directory that hands its project on to new files takes no file of
  // another project by rename (XFS, ext4): the list is written in place.
  struct fsxattr directoryAttributes {};
  if (retryInterrupted([&] {
        return calls().ioctl(place.directory, FS_IOC_FSGETXATTR, &directoryAttributes);
      }) == 0 &&
      (directoryAttributes.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0 &&
      directoryAttributes.fsx_projid != listAttributes.fsx_projid) {
    return NotCarried;
  }
  attributes.fsx_projid = listAttributes.fsx_projid;
  if (retryInterrupted([&] { return calls().ioctl(newList, FS_IOC_FSSETXATTR, &attributes); }) !=
      0) {
    return cannotCarry(errno) || errno == ENOTTY ? NotCarried : writingCode();
  }
  if (retryInterrupted([&] { return calls().ioctl(newList, FS_IOC_FSGETXATTR, &attributes); }) !=
      0) {
    return writingCode();
  }
  return attributes.fsx_projid == listAttributes.fsx_projid ? 0 : NotCarried;
}

// carryProperties, with NotCarried for a property the new list cannot carry.
int carry(Handle newList, const ListPlace& place, ListProperties& properties,
          replacement::fs::Identity& identity) {
  const struct stat& list = place.listInfo;
  struct stat created {};
  if (retryInterrupted([&] { return calls().fstat(newList, &created); }) != 0) return writingCode();
  identity = {static_cast<std::uint64_t>(created.st_dev),
              static_cast<std::uint64_t>(created.st_ino)};
  // Owner first: changing it clears set-id bits and capabilities, which the
  // attributes and the mode then restore.
  const bool ownerChanged = created.st_uid != list.st_uid || created.st_gid != list.st_gid;
  if (ownerChanged &&
      retryInterrupted([&] { return calls().fchown(newList, list.st_uid, list.st_gid); }) != 0) {
    return refusal(Direction::Writing);
  }
  if (int code = copyAttributes(newList, place, properties)) return code;
  // The mode it was created with is the list's where the list's rights are
  // everyone's alike (newListMode) and the umask took none; no attribute
  // carried changes it then (the list has no ACL, and one the directory
  // handed down took its bits from that mode).
  if (ownerChanged || (created.st_mode & 07777) != (list.st_mode & 07777)) {
    if (retryInterrupted([&] { return calls().fchmod(newList, list.st_mode & 07777); }) != 0) {
      if (!cannotCarry(errno)) return writingCode();
      // A file system without modes of its own (FAT through FUSE) refuses to
      // set one, but shows every file with the same: a mode the new file has
      // already needs no setting.
      if (retryInterrupted([&] { return calls().fstat(newList, &created); }) != 0)
        return writingCode();
      if ((created.st_mode & 07777) != (list.st_mode & 07777)) return NotCarried;
    }
  }
  if (int code = copyFlags(newList, place, properties)) return code;
  if (int code = copyProject(newList, place)) return code;
  // The system may quietly have dropped a set-id bit; then the file does not
  // match, and a set-id bit is never carried onto a file of another owner.
  // Without one, and with the owner it was made with, the file has the mode
  // it was made with or given.
  if (!ownerChanged && (list.st_mode & (S_ISUID | S_ISGID)) == 0) return 0;
  if (retryInterrupted([&] { return calls().fstat(newList, &created); }) != 0) return writingCode();
  const bool same = created.st_uid == list.st_uid && created.st_gid == list.st_gid &&
                    (created.st_mode & 07777) == (list.st_mode & 07777);
  return same ? 0 : NotCarried;
}

}  // namespace

int newListMode(const ListPlace& place, ListProperties& properties, mode_t& mode) {
  if (int code = listAttributeNames(place, properties)) return code;
  mode = S_IRUSR | S_IWUSR | (place.listInfo.st_mode & S_IXUSR);
  if (namesAccessRules(properties.names, properties.namesSize)) return 0;
  // A right the mode gives the owner, the group and others alike is one
  // everybody has on the list: a group or a default ACL from the directory
  // passes on at most the group's bits of this mode, so it can give nobody
  // more than the list does. Write stays the runner's.
  for (const mode_t right : {mode_t{S_IROTH}, mode_t{S_IXOTH}}) {
    const mode_t everyone = right << 6 | right << 3 | right;
    if ((place.listInfo.st_mode & everyone) == everyone) mode |= everyone;
  }
  return 0;
}

void matchCopyOnWriteWhileEmpty(Handle newList, const ListPlace& place,
                                ListProperties& properties) {
  unsigned wanted = 0;
  unsigned flags = 0;
  if (listFlags(place, properties, wanted) != 0 || flagsOf(newList, flags, Direction::Writing) != 0)
    return;
  if ((flags & FS_NOCOW_FL) == (wanted & FS_NOCOW_FL)) return;
  int value = static_cast<int>((flags & ~FS_NOCOW_FL) | (wanted & FS_NOCOW_FL));
  retryInterrupted([&] { return calls().ioctl(newList, FS_IOC_SETFLAGS, &value); });
}

int carryProperties(Handle newList, const ListPlace& place, ListProperties& properties,
                    bool& matches, replacement::fs::Identity& identity) {
  const int code = carry(newList, place, properties, identity);
  matches = code == 0;
  return code == NotCarried ? 0 : code;
}

}  // namespace posix
