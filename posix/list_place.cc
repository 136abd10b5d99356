// Finding the list and locking it. Every name is reached through a descriptor
// of the directory before it, so no path is ever longer than one name.

#include "posix/list_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>

#include "posix/file_system_type.h"
#include "textio/error_codes.h"
#include "textio/large_buffer.h"
#include "textio/platform.h"

namespace posix {
namespace {

using namespace textio;

// A path or a name, held without the heap: no name the system takes is longer.
using Path = char[PATH_MAX];

// Copies the length bytes at from into to as a string; false when they do not fit.
template <std::size_t Size>
bool copyPath(char (&to)[Size], const char* from, std::size_t length) {
  if (length >= Size) return false;
  std::memmove(to, from, length);
  to[length] = '\0';
  return true;
}

// How long a run waits for the list, counted from the first time it finds
// the list taken: a run that finds it free never reads the clock.
class Deadline {
 public:
  bool isPast() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!fixed_) {
      end_ = now;
      end_.tv_sec += platform::LockWaitSeconds;
      fixed_ = true;
    }
    return now.tv_sec > end_.tv_sec || (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
  }

 private:
  bool fixed_ = false;
  timespec end_{};
};

// Standard input, output and error that were closed would be handed out to the
// list: a report written to "standard output" would then land in it. The
// list's own descriptor tells: above 2, they are all open.
int keepAboveStandardDescriptors(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  ::close(fd);
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != standard) ::close(opened);
  }
  return moved;
}

bool isWriteRefusal(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// Opens what the name means, letting the system follow links and apply its
// protections. Writing is asked for at once: the system, not the tool, decides
// whether this user may write this file (ACLs, attributes, read-only mounts),
// and the same descriptor can take an exclusive lock on every file system.
int openByName(const char* name, Handle& fd, int& writeRefusal) {
  constexpr int Flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  writeRefusal = 0;
  fd = retryInterrupted([&] { return calls().openat(AT_FDCWD, name, O_RDWR | Flags, 0); });
  if (fd < 0 && (errno == ENXIO || errno == ENODEV)) {
    // A socket, or a device without its driver, cannot be opened at all: it is
    // not a list, whatever the system's reason.
    const int error = errno;
    struct stat info {};
    if (retryInterrupted([&] { return calls().fstatat(AT_FDCWD, name, &info, 0); }) == 0 &&
        !S_ISREG(info.st_mode)) {
      return ErrorCode::AccessDenied;
    }
    return codeFor(error, Direction::Reading);
  }
  if (fd < 0 && isWriteRefusal(errno)) {
    writeRefusal = writingCode();
    fd = retryInterrupted([&] { return calls().openat(AT_FDCWD, name, O_RDONLY | Flags, 0); });
  }
  if (fd < 0) return readingCode();
  fd = keepAboveStandardDescriptors(fd);
  return 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  return *a == *b;
}

// The list under its name in another case. DOS and Windows ignore case, so a
// host program run in an emulator on a directory of this system (DOSBox
// writes names in upper case), or a list copied from such a disk, has it as
// 3RDPARTY.DAT or 3rdParty.Dat. Asked only once the exact name is missing,
// so that a run on an ordinary list reads no directory. Two such names leave
// no way to tell which one the host reads, and nothing is touched.
int findInAnyCase(const char* name, Path& found) {
  const char* slash = std::strrchr(name, '/');
  const char* baseName = slash == nullptr ? name : slash + 1;
  const std::size_t directoryLength =
      slash == nullptr ? 0 : static_cast<std::size_t>(baseName - name);
  Path directoryPath;
  if (!copyPath(directoryPath, slash == nullptr ? "." : name,
                slash == nullptr ? 1 : directoryLength))
    return ErrorCode::PathNotFound;
  const Handle listing = retryInterrupted([&] {
    return calls().openat(AT_FDCWD, directoryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  // A directory that may be searched but not read has no other names to offer.
  if (listing < 0) return ErrorCode::FileNotFound;
  int variants = 0;
  bool exactNameThere = false;
  bool foundFits = true;
  forEachEntry(listing, [&](const char* entry) {
    if (std::strcmp(entry, baseName) == 0) {
      exactNameThere = true;
    } else if (sameIgnoringAsciiCase(entry, baseName) && ++variants == 1) {
      const std::size_t length = std::strlen(entry);
      foundFits = directoryLength + length < sizeof found;
      if (foundFits) {
        std::memcpy(found, name, directoryLength);
        std::memcpy(found + directoryLength, entry, length + 1);
      }
    }
    return true;
  });
  closeDescriptor(listing);
  // The exact name stands, but leads nowhere (a link to nothing): that is the
  // list, and it is missing.
  if (exactNameThere || variants == 0) return ErrorCode::FileNotFound;
  if (variants > 1) return ErrorCode::AmbiguousListName;
  return foundFits ? 0 : ErrorCode::PathNotFound;
}

int lockBefore(int fd, Deadline& deadline, const SignalGuard& guard) {
  for (;;) {
    if (retryInterrupted([&] { return calls().flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return readingCode();
    if (deadline.isPast()) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain(guard);
  }
}

bool attributeSet(const struct statx& info, unsigned attribute) {
  return (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
}

// What fstat tells of the open list, and whether it is the root of a mount,
// in one call.
int statList(Handle fd, ListPlace& where) {
  struct statx info {};
  if (retryInterrupted(
          [&] { return calls().statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info); }) != 0) {
    return readingCode();
  }
  struct stat& list = where.listInfo;
  list = {};
  list.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
  list.st_ino = info.stx_ino;
  list.st_mode = info.stx_mode;
  list.st_nlink = info.stx_nlink;
  list.st_uid = info.stx_uid;
  list.st_gid = info.stx_gid;
  list.st_rdev = makedev(info.stx_rdev_major, info.stx_rdev_minor);
  list.st_size = static_cast<off_t>(info.stx_size);
  list.st_blksize = info.stx_blksize;
  list.st_blocks = static_cast<blkcnt_t>(info.stx_blocks);
  // The nanoseconds fit tv_nsec, a 32-bit long on 32-bit systems; the seconds
  // must fit time_t, 64 bits there only with _TIME_BITS=64 (CMakeLists.txt),
  // or the braces refuse them.
  const auto timeOf = [](const statx_timestamp& time) {
    return timespec{time.tv_sec, static_cast<long>(time.tv_nsec)};
  };
  list.st_atim = timeOf(info.stx_atime);
  list.st_mtim = timeOf(info.stx_mtime);
  list.st_ctim = timeOf(info.stx_ctime);
#ifdef STATX_ATTR_MOUNT_ROOT
  where.listIsMountRoot = attributeSet(info, STATX_ATTR_MOUNT_ROOT);
#endif
  return 0;
}

#ifdef O_PATH
constexpr int SearchOnly = O_PATH;
#else
constexpr int SearchOnly = O_RDONLY;
#endif

// Splits path at its last slash into the directory, opened relative to from,
// and the name within it.
int openDirectoryOf(int from, const char* path, Handle& directory, Path& baseName) {
  ADDON_TOGGLE_LARGE_BUFFER static Path directoryPath;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  const bool fits = slash == nullptr ? copyPath(directoryPath, ".", 1)
                    : slash == path
                        ? copyPath(directoryPath, "/", 1)
                        : copyPath(directoryPath, path, static_cast<std::size_t>(slash - path));
  // The base name may lie in the same buffer as path.
  if (!fits || !copyPath(baseName, base, std::strlen(base))) return ErrorCode::PathNotFound;
  directory = retryInterrupted(
      [&] { return calls().openat(from, directoryPath, SearchOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  return directory < 0 ? readingCode() : 0;
}

// The directory holding the file path reaches, and its name there, which is
// no link: the links are followed one name at a time, each relative to the
// directory before, so no depth is too deep. The directory may only be
// searched.
int followLinks(const char* path, Handle& directory, Path& baseName) {
  if (int code = openDirectoryOf(AT_FDCWD, path, directory, baseName)) return code;
  ADDON_TOGGLE_LARGE_BUFFER static char target[PATH_MAX + 1];
  for (int hops = 0;; ++hops) {
    const ssize_t length =
        retryInterrupted([&] { return calls().readlinkat(directory, baseName, target, PATH_MAX); });
    if (length < 0) {
      if (errno == EINVAL) break;  // not a link: the file itself
      const int code = readingCode();
      closeIfOpen(directory);
      return code;
    }
    if (hops == 40 || length >= PATH_MAX) {
      closeIfOpen(directory);
      return ErrorCode::PathNotFound;
    }
    target[length] = '\0';
    Handle next = NoHandle;
    const int code = openDirectoryOf(directory, target, next, baseName);
    closeIfOpen(directory);
    if (code != 0) return code;
    directory = next;
  }
  if (baseName[0] == '\0' || std::strcmp(baseName, ".") == 0 || std::strcmp(baseName, "..") == 0) {
    closeIfOpen(directory);
    return ErrorCode::AccessDenied;
  }
  return 0;
}

// Opens the directory path names, relative to from, for reading, so that it
// can be synced and searched for leftovers, or else, where it may only be
// searched, for that.
int openListDirectory(int from, const char* path, Handle& directory, bool& readable) {
  directory = retryInterrupted(
      [&] { return calls().openat(from, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  readable = directory >= 0;
  if (readable || (errno != EACCES && errno != EPERM)) return readable ? 0 : readingCode();
  directory = retryInterrupted(
      [&] { return calls().openat(from, path, SearchOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  return directory < 0 ? readingCode() : 0;
}

int lookWithoutFollowing(Handle directory, const char* name, struct stat& info) {
  if (retryInterrupted(
          [&] { return calls().fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return readingCode();
  }
  return 0;
}

// Finds the directory of the locked list and its name there, and looks at
// that name once more: another run may have put its new list in place of
// the one we waited for. placed is false, with nothing kept open, where the
// name means another file now; a name that cannot be looked at fails now,
// with its own code.
int placeLockedList(const char* name, ListPlace& where, bool& placed) {
  placed = false;
  Handle directory = NoHandle;
  bool readable = false;
  ADDON_TOGGLE_LARGE_BUFFER static Path baseName;
  struct stat found {};
  if (std::strchr(name, '/') == nullptr) {
    // A name in the working directory, as the tool's own list is: its
    // directory is opened as it is kept, and one look at the name both checks
    // it again and finds it there, unless it is a link.
    if (int code = openListDirectory(AT_FDCWD, ".", directory, readable)) return code;
    if (int code = lookWithoutFollowing(directory, name, found)) {
      closeIfOpen(directory);
      return code;
    }
    if (S_ISLNK(found.st_mode)) {
      closeIfOpen(directory);
    } else if (!copyPath(baseName, name, std::strlen(name))) {
      closeIfOpen(directory);
      return ErrorCode::PathNotFound;
    }
  }
  if (directory == NoHandle) {
    if (int code = followLinks(name, directory, baseName)) return code;
    if (int code = lookWithoutFollowing(directory, baseName, found)) {
      closeIfOpen(directory);
      return code;
    }
    // A directory that may be read can be synced and searched for leftovers;
    // one that may only be searched is synced through its file system.
    const Handle readableDirectory = retryInterrupted(
        [&] { return calls().openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    readable = readableDirectory >= 0;
    if (readable) {
      closeIfOpen(directory);
      directory = readableDirectory;
    }
  }
  if (!sameFile(found, where.listInfo)) {
    closeIfOpen(directory);
    return 0;
  }
  if (!copyPath(where.baseName, baseName, std::strlen(baseName))) {
    closeIfOpen(directory);
    return ErrorCode::PathNotFound;
  }
  where.directory = directory;
  where.directoryReadable = readable;
  placed = true;
  return 0;
}

// Opens, checks and locks what the name means right now, and finds its
// place. placed is false, with nothing open, where the caller must try again:
// the name came to mean another file while we waited, or a lease holds it.
int openAndLock(const char* exactName, ListPlace& where, Deadline& deadline,
                const SignalGuard& guard, bool& placed) {
  placed = false;
  Handle fd = NoHandle;
  ADDON_TOGGLE_LARGE_BUFFER static Path nameFound;
  const char* name = exactName;
  int opened = openByName(exactName, fd, where.writeRefusal);
  if (opened == ErrorCode::FileNotFound) {
    opened = findInAnyCase(exactName, nameFound);
    if (opened == 0) {
      name = nameFound;
      opened = openByName(name, fd, where.writeRefusal);
    }
  }
  if (int code = opened) {
    // Another program holds a lease on the list: wait for it as for a lock.
    if (code == ErrorCode::ListLocked && !deadline.isPast()) return 0;
    return code;
  }
  int code = statList(fd, where);
  if (code == 0 && !S_ISREG(where.listInfo.st_mode)) code = ErrorCode::AccessDenied;
  if (code == 0) {
    code = lockBefore(fd, deadline, guard);
    // NFS grants an exclusive lock only to a descriptor open for writing. A
    // list we may not write is refused before anything is created, so such a
    // run needs no lock.
    if (code == ErrorCode::InvalidHandle && where.writeRefusal != 0) code = 0;
  }
  if (code == 0) code = placeLockedList(name, where, placed);
  if (code == 0 && placed) {
    where.list = fd;
    return 0;
  }
  closeDescriptor(fd);
  return code;
}

// Without statx (errno says so) the directory's attributes are not known.
bool noStatx(int error) { return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP; }

// The directory's mode, owner and attributes, asked once a run: both the
// choice of the way and the refusal need them.
int readDirectoryFacts(ListPlace& where) {
  if (where.directoryFactsRead) return 0;
  if (retryInterrupted([&] {
        return calls().statx(where.directory, "", AT_EMPTY_PATH,
                             STATX_TYPE | STATX_MODE | STATX_UID, &where.directoryFacts);
      }) != 0) {
    return errno;
  }
  where.directoryFactsRead = true;
  return 0;
}

// In a sticky directory anyone may add a name: one who adds the list's exact
// name beside the list in another case (as DOS programs leave it) would
// have the run take their file for the list, and the host may read either.
// There, as where neither name is exact, two such names are refused.
int refuseCaseVariantInStickyDirectory(const char* exactName, ListPlace& where) {
  const char* slash = std::strrchr(exactName, '/');
  const char* baseName = slash == nullptr ? exactName : slash + 1;
  // Reached through a link, the list's directory holds other names.
  if (std::strcmp(baseName, where.baseName) != 0 || !where.directoryReadable) return 0;
  if (int error = readDirectoryFacts(where))
    return noStatx(error) ? 0 : codeFor(error, Direction::Reading);
  if ((where.directoryFacts.stx_mode & S_ISVTX) == 0) return 0;
  const Handle listing = retryInterrupted(
      [&] { return calls().openat(where.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (listing < 0) return readingCode();
  bool variant = false;
  const bool seenAll = forEachEntry(listing, [&](const char* entry) {
    variant = std::strcmp(entry, baseName) != 0 && sameIgnoringAsciiCase(entry, baseName);
    return !variant;
  });
  closeDescriptor(listing);
  if (variant) return ErrorCode::AmbiguousListName;
  return seenAll ? 0 : ErrorCode::ReadFault;
}

}  // namespace

int findAndLock(const char* name, ListPlace& where, const SignalGuard& guard) {
  Deadline deadline;
  for (;;) {
    bool placed = false;
    if (int code = openAndLock(name, where, deadline, guard, placed)) return code;
    if (placed) break;
    if (deadline.isPast()) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain(guard);
  }
  if (int code = refuseCaseVariantInStickyDirectory(name, where)) return code;
  where.fileSystemType = file_system_type::of(where.list);
  return 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

replacement::fs::Identity listIdentity(const ListPlace& where) {
  // Device numbers change between boots and when a disk moves to another
  // machine, and a copy is only ever looked for beside the list, on its file
  // system: the inode number says enough where the file system keeps it on
  // the disk. Where it makes one up at each mount (FAT, most FUSE file
  // systems) it says nothing after a power loss.
  using namespace file_system_type;
  constexpr unsigned long KeepsInodeNumbers[] = {Ext2Ext3Ext4, Xfs,      Btrfs, Zfs, Bcachefs, F2fs,
                                                 Jfs,          Reiserfs, Ntfs3, Nfs, Tmpfs};
  for (unsigned long keeps : KeepsInodeNumbers)
    if (where.fileSystemType == keeps)
      return {0, static_cast<std::uint64_t>(where.listInfo.st_ino)};
  return {0, 0};
}

int mustWriteInPlace(ListPlace& where, bool& inPlace) {
  inPlace = where.listInfo.st_nlink > 1 || where.listIsMountRoot;
  mode_t directoryMode = 0;
  uid_t directoryOwner = 0;
  if (int error = readDirectoryFacts(where)) {
    struct stat directoryInfo {};
    if (!noStatx(error) || retryInterrupted([&] {
                             return calls().fstatat(where.directory, "", &directoryInfo,
                                                    AT_EMPTY_PATH);
                           }) != 0) {
      return noStatx(error) ? writingCode() : codeFor(error, Direction::Writing);
    }
    directoryMode = directoryInfo.st_mode;
    directoryOwner = directoryInfo.st_uid;
  } else {
    directoryMode = where.directoryFacts.stx_mode;
    directoryOwner = where.directoryFacts.stx_uid;
  }
  if ((directoryMode & S_ISVTX) == 0) return 0;
  const uid_t runner = ::geteuid();
  if (runner != 0 && runner != where.listInfo.st_uid && runner != directoryOwner) inPlace = true;
  return 0;
}

int refuseDirectoryThatKeepsFiles(ListPlace& where) {
  if (int error = readDirectoryFacts(where)) {
    // Without statx the step itself will tell.
    return noStatx(error) ? 0 : codeFor(error, Direction::Writing);
  }
  const struct statx& info = where.directoryFacts;
  if (attributeSet(info, STATX_ATTR_APPEND) || attributeSet(info, STATX_ATTR_IMMUTABLE))
    return ErrorCode::AccessDenied;
  return 0;
}

}  // namespace posix
