// The replacement protocol's primitives on POSIX systems (file_system.h),
// and the list file layer's console and exit. The run's state is here, in
// one place, and handed to each part of the layer that needs it:
// system_calls.h (the call table), signal_guard.h, list_place.h (finding and
// locking the list), carried_properties.h (what a new list is given) and
// copy_access.h (who may read a copy).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "posix/carried_properties.h"
#include "posix/copy_access.h"
#include "posix/file_layer.h"
#include "posix/file_system_type.h"
#include "posix/list_place.h"
#include "posix/signal_guard.h"
#include "posix/system_calls.h"
#include "replacement/file_system.h"
#include "textio/error_codes.h"
#include "textio/large_buffer.h"
#include "textio/platform.h"

namespace posix {
namespace {

using namespace textio;

struct Run {
  ListPlace place;
  SignalGuard guard;
  ListProperties properties;
  // The new list has had a write: the next one honours a signal first.
  bool newListBegun = false;
};

Run run;
ADDON_TOGGLE_LARGE_BUFFER char listAttributeNames[XATTR_LIST_MAX];

// Closes what the run holds: the list, with its lock, and its directory,
// which stays while a name is pending, for the signal handler to remove it
// through.
void closeWhatTheRunHolds() {
  closeIfOpen(run.place.list);
  if (!removalPending()) closeIfOpen(run.place.directory);
}

// Puts the directory's names on the disk. A directory that cannot be synced by
// itself (it may not be read, or its file system does not sync directories) is
// synced with the whole file system, through a file that lives in it.
int syncDirectoryOf(const ListPlace& where, Handle fileInDirectory) {
  if (where.directoryReadable) {
    if (retryInterrupted([&] { return calls().fsync(where.directory); }) == 0) return 0;
    if (errno != EINVAL && errno != ENOTSUP && errno != EBADF) return writingCode();
  }
  if (retryInterrupted([&] { return calls().syncfs(fileInDirectory); }) != 0) return writingCode();
  return 0;
}

}  // namespace
int listDirectory() { return run.place.directory; }
unsigned long listFileSystemType() { return run.place.fileSystemType; }
void lookForEndingSignals() { honourEndingSignals(run.guard); }

}  // namespace posix

namespace replacement::fs {

using namespace posix;

int openList(const char* name, File& list, ListFacts& facts) {
  guardAgainstSignals(run.guard);
  // What an earlier run in this process left.
  closeWhatTheRunHolds();
  run.place = ListPlace{};
  run.properties = ListProperties{};
  run.properties.names = listAttributeNames;
  run.properties.namesCapacity = sizeof listAttributeNames;
  run.newListBegun = false;
  if (int code = findAndLock(name, run.place, run.guard)) return code;
  list = run.place.list;
  facts = ListFacts{};
  facts.identity = listIdentity(run.place);
  facts.size = static_cast<Offset>(run.place.listInfo.st_size);
  facts.writeRefusal = run.place.writeRefusal;
  bool inPlace = false;
  if (run.place.writeRefusal == 0) {
    if (int code = mustWriteInPlace(run.place, inPlace)) return code;
  }
  facts.renameWouldLose = inPlace;
  facts.closeBeforeReplacing = false;  // POSIX systems rename over open files
  facts.unmarkedCopiesVouchedByOwner = false;
  return 0;
}

const char* listName() { return run.place.baseName; }

void releaseList(File list) {
  // The process ends next, and the lock and the descriptors with it: closing
  // them first would free nothing anyone could use sooner. A report written
  // first, which may wait for its reader, closes them before (and so does a
  // list opened again).
  run.place.list = static_cast<Handle>(list);
  // A signal held until the run is over ends it as it would have.
  honourEndingSignals(run.guard);
}

int createExclusive(const char* name, Purpose purpose, File& file) {
  if (int code = refuseDirectoryThatKeepsFiles(run.place)) return code;
  // A copy for writing in place is private until it is shared like the list,
  // before any of the list's bytes go into it.
  mode_t mode = S_IRUSR | S_IWUSR;
  if (purpose == Purpose::NewList) {
    if (int code = newListMode(run.place, run.properties, mode)) return code;
  }
  const int fd = retryInterrupted([&] {
    return calls().openat(run.place.directory, name,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  });
  if (fd < 0) return errno == EEXIST ? ErrorCode::FileExists : writingCode();
  if (purpose == Purpose::NewList) matchCopyOnWriteWhileEmpty(fd, run.place, run.properties);
  if (purpose == Purpose::Copy) {
    if (int code = shareLikeTheList(fd, run.place)) {
      closeDescriptor(fd);
      retryInterrupted([&] { return calls().unlinkat(run.place.directory, name, 0); });
      return code;
    }
  }
  file = fd;
  return 0;
}

int shareAsCopy(File file) { return shareLikeTheList(static_cast<Handle>(file), run.place); }

int openExisting(const char* name, Access access, File& file) {
  // What stands under the name is looked at before it is opened: opening a
  // FIFO or a socket would mean something else.
  struct stat info {};
  if (retryInterrupted([&] {
        return calls().fstatat(run.place.directory, name, &info, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return readingCode();
  }
  if (!S_ISREG(info.st_mode)) return ErrorCode::AccessDenied;
  const int flags =
      (access == Access::Read ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd =
      retryInterrupted([&] { return calls().openat(run.place.directory, name, flags, 0); });
  if (fd < 0) return access == Access::Read ? readingCode() : writingCode();
  struct stat opened {};
  int code = 0;
  if (retryInterrupted([&] { return calls().fstat(fd, &opened); }) != 0) {
    code = readingCode();
  } else if (!S_ISREG(opened.st_mode)) {
    code = ErrorCode::AccessDenied;
  }
  if (code != 0) {
    closeDescriptor(fd);
    return code;
  }
  file = fd;
  return 0;
}

int identify(File file, Identity& identity) {
  struct stat info {};
  if (retryInterrupted([&] { return calls().fstat(static_cast<int>(file), &info); }) != 0)
    return readingCode();
  identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return 0;
}

bool mayRemove(File file) {
  struct stat info {};
  struct stat directory {};
  if (retryInterrupted([&] { return calls().fstat(static_cast<Handle>(file), &info); }) != 0 ||
      retryInterrupted([&] {
        return calls().fstatat(run.place.directory, "", &directory, AT_EMPTY_PATH);
      }) != 0) {
    return false;
  }
  if ((directory.st_mode & S_ISVTX) == 0) return true;
  const uid_t runner = ::geteuid();
  return runner == 0 || runner == info.st_uid || runner == directory.st_uid;
}

// Only the list's mark vouches for a copy here: an owner, a group or mode
// bits say nothing of who may write the list (ACL entries, a mask, a
// setgid directory's group).
bool madeByAWriterOfTheList(File) { return false; }

int reopenList(Access access, File& file) {
  File opened = NoFile;
  if (int code = openExisting(run.place.baseName, access, opened)) return code;
  struct stat info {};
  int code = 0;
  if (retryInterrupted([&] { return calls().fstat(static_cast<Handle>(opened), &info); }) != 0) {
    code = readingCode();
  } else if (!sameFile(info, run.place.listInfo)) {
    code = ErrorCode::SharingViolation;
  }
  if (code != 0) {
    closeDescriptor(static_cast<Handle>(opened));
    return code;
  }
  file = opened;
  return 0;
}

// A user attribute: the system lets only those who may write the file set
// or remove one, by every rule it has.
constexpr char MarkAttribute[] = "user.addon-toggle.copy";

int setListMark(File list, const char* bytes, std::size_t size) {
  if (retryInterrupted([&] {
        return calls().fsetxattr(static_cast<Handle>(list), MarkAttribute, bytes, size, 0);
      }) == 0) {
    return 0;
  }
  return holdsNoAttributes(errno) ? ErrorCode::UnsupportedOperation : writingCode();
}

int readListMark(File list, char* bytes, std::size_t capacity, std::size_t& size) {
  size = 0;
  const ssize_t got = retryInterrupted(
      [&] { return calls().fgetxattr(static_cast<Handle>(list), MarkAttribute, bytes, capacity); });
  if (got >= 0) {
    size = static_cast<std::size_t>(got);
    return 0;
  }
  if (errno == ENODATA || holdsNoAttributes(errno)) return ErrorCode::FileNotFound;
  if (errno == ERANGE || errno == E2BIG) return ErrorCode::InvalidData;
  return readingCode();
}

int removeListMark(File list) {
  if (retryInterrupted(
          [&] { return calls().fremovexattr(static_cast<Handle>(list), MarkAttribute); }) == 0 ||
      errno == ENODATA) {
    return 0;
  }
  return writingCode();
}

int close(File file) {
  if (int error = closeDescriptor(static_cast<Handle>(file)))
    return codeFor(error, Direction::Writing);
  return 0;
}

int sizeOf(File file, Offset& size) {
  struct stat info {};
  if (retryInterrupted([&] { return calls().fstat(static_cast<Handle>(file), &info); }) != 0)
    return readingCode();
  size = static_cast<Offset>(info.st_size);
  return 0;
}

int readSome(File file, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count =
      retryInterrupted([&] { return calls().read(static_cast<Handle>(file), buffer, size); });
  if (count < 0) return readingCode();
  got = static_cast<std::size_t>(count);
  return 0;
}

int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count = retryInterrupted([&] {
    return calls().pread(static_cast<Handle>(file), buffer, size, static_cast<off_t>(offset));
  });
  if (count < 0) return readingCode();
  got = static_cast<std::size_t>(count);
  return 0;
}

int writeAll(File file, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  // A signal that came is honoured before more of the new list is written,
  // never with a write half done. Before its first write there is nothing
  // to look for yet that the run's end would not see as soon: a list of one
  // piece goes straight on to its commit, and a signal that came meanwhile
  // is honoured at the end of a run that failed, outlasted once the list is
  // replaced.
  if (run.newListBegun) honourEndingSignals(run.guard);
  run.newListBegun = true;
  const ssize_t count =
      retryInterrupted([&] { return calls().write(static_cast<Handle>(file), bytes, size); });
  if (count < 0) return writingCode();
  if (static_cast<std::size_t>(count) < size) return ErrorCode::DiskWriteError;
  return 0;
}

int writeAt(File file, Offset offset, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = retryInterrupted([&] {
      return calls().pwrite(static_cast<Handle>(file), bytes + done, size - done,
                            static_cast<off_t>(offset + done));
    });
    if (put < 0) return writingCode();
    if (put == 0) return ErrorCode::DiskWriteError;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int truncate(File file, Offset size) {
  if (retryInterrupted([&] {
        return calls().ftruncate(static_cast<Handle>(file), static_cast<off_t>(size));
      }) != 0)
    return writingCode();
  return 0;
}

int reserve(File file, Offset offset, Offset size) {
  if (retryInterrupted([&] {
        return calls().fallocate(static_cast<Handle>(file), FALLOC_FL_KEEP_SIZE,
                                 static_cast<off_t>(offset), static_cast<off_t>(size));
      }) == 0) {
    return 0;
  }
  if (errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS || errno == EINVAL)
    return ErrorCode::UnsupportedOperation;
  return writingCode();
}

int roomToOverwrite(File file, Offset bytes) {
  // Where the type cannot be told, the write itself will tell. The file is
  // the list, whose type openList asked for.
  if (!file_system_type::copiesOnWrite(run.place.fileSystemType)) return 0;
  // Such a file system counts what was written since its last commit (the
  // copy, synced through its log) only once it commits: until then it
  // reports the copy's room as free still.
  if (retryInterrupted([&] { return calls().syncfs(static_cast<Handle>(file)); }) != 0)
    return writingCode();
  struct statfs info {};
  if (retryInterrupted([&] { return calls().fstatfs(static_cast<Handle>(file), &info); }) != 0)
    return 0;
  // Metadata takes room too: a block in every sixteen, and some to spare.
  // On a small btrfs (data and metadata sharing their room, kept twice)
  // rewriting 2 MiB failed with 1.3 MiB to spare; 8 MiB needed less than 1.
  const Offset free = static_cast<Offset>(info.f_bavail) * static_cast<Offset>(info.f_bsize);
  const Offset needed = bytes + bytes / 16 + 4 * 1024 * 1024;
  return free >= needed ? 0 : ErrorCode::DiskWriteError;
}

int sync(File file) {
  if (retryInterrupted([&] { return calls().fsync(static_cast<Handle>(file)); }) != 0)
    return writingCode();
  return 0;
}

int syncDirectory(File file) { return syncDirectoryOf(run.place, static_cast<Handle>(file)); }

int carryListProperties(File, File newList, bool& matches, Identity& newListIdentity) {
  return carryProperties(static_cast<Handle>(newList), run.place, run.properties, matches,
                         newListIdentity);
}

int rename(const char* from, const char* to) {
  if (retryInterrupted([&] {
        return calls().renameat(run.place.directory, from, run.place.directory, to);
      }) == 0)
    return 0;
  if (errno == EBUSY || errno == EPERM || errno == EXDEV) return RenameRefused;
  return writingCode();
}

int remove(const char* name) {
  if (retryInterrupted([&] { return calls().unlinkat(run.place.directory, name, 0); }) != 0)
    return writingCode();
  return 0;
}

bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context),
                 void* context) {
  ListPlace& place = run.place;
  if (!place.directoryReadable) return false;
  // The run's own descriptor of the directory is read from its start the
  // first time; a later listing takes a descriptor of its own.
  Handle listing = place.directory;
  if (place.directoryListed) {
    listing = retryInterrupted([&] {
      return calls().openat(place.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (listing < 0) return false;
  }
  place.directoryListed = true;
  const std::size_t prefixLength = std::strlen(prefix);
  const bool seenAll = forEachEntry(listing, [&](const char* entry) {
    return std::strncmp(entry, prefix, prefixLength) != 0 || visit(entry, context);
  });
  if (listing != place.directory) closeDescriptor(listing);
  return seenAll;
}

unsigned long processNumber() { return static_cast<unsigned long>(::getpid()); }

unsigned long unforeseeableNumber() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long>(now.tv_sec) * 1'000'000'000UL +
         static_cast<unsigned long>(now.tv_nsec);
}

void holdInterruptions() { ++run.guard.holdDepth; }

// Nothing is honoured here, at a change of stage: until the new list takes
// the list's place, its next write or the run's end comes before anything is
// lost by waiting, and after that a signal is outlasted.
void releaseInterruptions() { --run.guard.holdDepth; }

void outlastInterruptions() { run.guard.outlasting = true; }

void setPendingRemoval(const char* name) { posix::setPendingRemoval(run.place.directory, name); }

}  // namespace replacement::fs

namespace textio::platform {

void writeStandardOutput(const char* bytes, std::size_t size) {
  // A reader may keep us waiting: nothing of the run may be held meanwhile.
  posix::closeWhatTheRunHolds();
  while (size > 0) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // nowhere left to tell anyone
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
}

void exitProcess(int status) { std::exit(status); }

}  // namespace textio::platform
