// The replacement protocol's primitives on POSIX systems (file_system.h),
// and the guard against signals; the system's errors become the tool's codes
// through posix_errors.h. Every name is reached through a descriptor of the list's
// directory, so no path is ever longer than one name.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "posix/file_layer.h"
#include "posix/posix_calls.h"
#include "posix/posix_errors.h"
#include "replacement/file_system.h"
#include "textio/error_codes.h"
#include "textio/large_buffer.h"
#include "textio/platform.h"

namespace posix {
namespace {

using namespace textio;
using replacement::fs::Offset;

// An open file descriptor, or NoHandle.
using Handle = int;
constexpr Handle NoHandle = -1;

using ErrorCode::InvalidHandle;

int openAtPath(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
int statxPath(int dirFd, const char* path, int flags, unsigned mask, struct statx* info) {
  return ::statx(dirFd, path, flags, mask, info);
}
int ioctlCall(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}

const PosixCalls realCalls = {
    ::read,       ::write,     ::close,      ::fstat,        ::flock,     ::fchown,   ::fchmod,
    ::fsync,      openAtPath,  ::readlinkat, ::fstatat,      statxPath,   ::renameat, ::unlinkat,
    ::getdents64, ::pread,     ::pwrite,     ::ftruncate,    ::fallocate, ::syncfs,   ::fstatfs,
    ::flistxattr, ::fgetxattr, ::fsetxattr,  ::fremovexattr, ioctlCall,
};
const PosixCalls* calls = &realCalls;

int writingCode() { return codeFor(errno, Direction::Writing); }
int readingCode() { return codeFor(errno, Direction::Reading); }

// A signal that arrives mid-call says nothing about the file: ask again.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Linux closes the descriptor even when close reports EINTR, so retrying could
// close somebody else's file; EINTR therefore counts as closed.
int closeDescriptor(int fd) {
  if (calls->close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void closeIfOpen(Handle& fd) {
  if (fd == NoHandle) return;
  closeDescriptor(fd);
  fd = NoHandle;
}

// --- Signals -----------------------------------------------------------------
// Every signal that would end the run silently first removes the new list, if
// there is one. The asynchronous ones are held from the start of the run and
// looked for where nothing is half done: after each write of the new list,
// at each change of stage, while waiting for the lock and at the end. One
// call holds them all, where a handler for each would take a call a signal.

const int AsynchronousEndings[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2,
    SIGALRM,   SIGPROF, SIGXCPU, SIGPOLL, SIGVTALRM,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Faults of the program itself cannot be held: a handler cleans up after
// them, unless someone else installed one (a sanitizer).
const int SynchronousEndings[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

int pendingRemovalDirectory = AT_FDCWD;
char pendingRemoval[NAME_MAX + 1];
volatile sig_atomic_t removalPending = 0;

sigset_t endingSignals;
sigset_t noSignals;
bool guarded = false;
// While held, a pending signal waits: a name is changing.
int holdDepth = 0;
// Once the list is replaced, a signal that comes is left held: the run ends
// with its own status, which then says the list was replaced.
bool outlasting = false;

extern "C" void removeNewListAndEnd(int signalNumber) {
  if (removalPending) ::unlinkat(pendingRemovalDirectory, pendingRemoval, 0);
  // End as the signal would have ended us, so that whoever waits sees it.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signalNumber);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(signalNumber);
  // Still here: the process is PID 1 of its namespace, for which the system
  // drops signals it has no handler for. Say which signal it was, as a shell
  // would.
  ::_exit(128 + signalNumber);
}

// A held signal that whoever started us ignores (nohup) stays ignored: it is
// taken off and forgotten. Any other ends the run.
void endFor(int signalNumber) {
  struct sigaction current {};
  if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  removeNewListAndEnd(signalNumber);
}

void honourEndingSignals() {
  if (!guarded || holdDepth > 0 || outlasting) return;
  for (;;) {
    // Cleared first: the system fills only the words its signals take, and
    // glibc's set operations work on those alone.
    sigset_t pending{};
    if (sigpending(&pending) != 0) return;
    // Most times nothing has come, which a look at the whole set tells.
    // sigisemptyset is not asked: glibc's misses a set whose only signals lie
    // above the first 32 of a word.
    sigset_t endingPending{};
    sigandset(&endingPending, &pending, &endingSignals);
    if (std::memcmp(&endingPending, &noSignals, sizeof noSignals) == 0) return;
    int arrived = 0;
    for (int signalNumber = 1; signalNumber < NSIG && arrived == 0; ++signalNumber)
      if (sigismember(&endingPending, signalNumber) == 1) arrived = signalNumber;
    if (arrived == 0) return;
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, arrived);
    const timespec now{0, 0};
    sigtimedwait(&just, nullptr, &now);
    endFor(arrived);
  }
}

// Sleeps a moment, or less when a signal that ends the run comes.
void pauseBeforeTryingAgain() {
  const timespec pause{0, 5'000'000};
  const int arrived = sigtimedwait(&endingSignals, nullptr, &pause);
  if (arrived > 0) endFor(arrived);
}

void guardAgainstSignals() {
  if (guarded) return;
  guarded = true;
  sigemptyset(&noSignals);
  sigemptyset(&endingSignals);
  for (int signalNumber : AsynchronousEndings) sigaddset(&endingSignals, signalNumber);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    sigaddset(&endingSignals, signalNumber);
#endif
  // A reader of our output that has gone changes nothing: the exit status is
  // the code. Writing past the file-size limit fails with EFBIG, like a full
  // disk, instead of killing the process with the new list half written.
  // Held, these two signals do neither, and wait unseen until the end.
  sigset_t held = endingSignals;
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  struct sigaction action {};
  action.sa_handler = removeNewListAndEnd;
  action.sa_mask = endingSignals;
  for (int signalNumber : SynchronousEndings) {
    struct sigaction previous {};
    if (sigaction(signalNumber, &action, &previous) == 0 && previous.sa_handler != SIG_DFL)
      sigaction(signalNumber, &previous, nullptr);
  }
}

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

// Calls visit with the name of each entry of the directory open at fd, from
// where its reading stands, until visit returns false. Returns whether it
// reached the end: false where visit stopped or a read failed. The entries
// are read onto the stack, in a buffer small enough to lie in pages the run
// uses anyway.
template <typename Visit>
bool forEachEntry(Handle fd, Visit visit) {
  alignas(dirent64) char entries[1024];
  for (;;) {
    const ssize_t got =
        retryInterrupted([&] { return calls->getdents64(fd, entries, sizeof entries); });
    if (got <= 0) return got == 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      unsigned short length = 0;
      std::memcpy(&length, entries + at + offsetof(dirent64, d_reclen), sizeof length);
      if (length == 0) return false;
      if (!visit(static_cast<const char*>(entries + at + offsetof(dirent64, d_name)))) return false;
      at += length;
    }
  }
}

// --- The list's place -------------------------------------------------------------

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

// The list, the directory holding the file its name reaches, and what the
// list is.
struct ListPlace {
  Handle list = NoHandle;
  Handle directory = NoHandle;
  bool directoryReadable = false;  // may be synced and listed, not only searched
  bool directoryListed = false;    // directory's own reading has begun
  const char* baseName = "";       // the list's name in directory
  struct stat listInfo {};
  int writeRefusal = 0;  // the list may be read, not written: refused before creating
  // The list's inode flags, read once the new list is created.
  bool listFlagsRead = false;
  unsigned listFlags = 0;
  bool listIsMountRoot = false;
  unsigned long fileSystemType = 0;  // the list's, as fileSystemTypeOf tells it
  // The directory's mode, owner and attributes, read once.
  bool directoryFactsRead = false;
  struct statx directoryFacts {};
};

ListPlace place;
// The list's name that place.baseName points to, kept apart so that
// clearing place at every start writes no name of zeros. A name the system
// found in a directory is never longer.
char placeBaseName[NAME_MAX + 1];

// --- Finding and locking the list ----------------------------------------------

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// How long a run waits for the list, counted from the first time it finds
// the list taken: a run that finds it free never reads the clock.
class Deadline {
 public:
  bool isPast() {
    const timespec now = monotonicNow();
    if (!fixed_) {
      end_ = now;
      end_.tv_sec += textio::platform::LockWaitSeconds;
      fixed_ = true;
    }
    return now.tv_sec > end_.tv_sec || (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
  }

 private:
  bool fixed_ = false;
  timespec end_{};
};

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
  fd = retryInterrupted([&] { return calls->openat(AT_FDCWD, name, O_RDWR | Flags, 0); });
  if (fd < 0 && (errno == ENXIO || errno == ENODEV)) {
    // A socket, or a device without its driver, cannot be opened at all: it is
    // not a list, whatever the system's reason.
    const int error = errno;
    struct stat info {};
    if (retryInterrupted([&] { return calls->fstatat(AT_FDCWD, name, &info, 0); }) == 0 &&
        !S_ISREG(info.st_mode)) {
      return ErrorCode::AccessDenied;
    }
    return codeFor(error, Direction::Reading);
  }
  if (fd < 0 && isWriteRefusal(errno)) {
    writeRefusal = writingCode();
    fd = retryInterrupted([&] { return calls->openat(AT_FDCWD, name, O_RDONLY | Flags, 0); });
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
    return calls->openat(AT_FDCWD, directoryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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

int lockBefore(int fd, Deadline& deadline) {
  for (;;) {
    if (retryInterrupted([&] { return calls->flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return readingCode();
    if (deadline.isPast()) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain();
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
          [&] { return calls->statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info); }) != 0) {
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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
      [&] { return calls->openat(from, directoryPath, SearchOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  return directory < 0 ? readingCode() : 0;
}

// Opens the directory `from` names for reading, so that it can be synced and
// searched for leftovers, or else, where it may only be searched, for that.
int openListDirectory(int from, const char* path, Handle& directory, bool& readable) {
  directory = retryInterrupted(
      [&] { return calls->openat(from, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  readable = directory >= 0;
  if (readable || (errno != EACCES && errno != EPERM)) return readable ? 0 : readingCode();
  directory = retryInterrupted(
      [&] { return calls->openat(from, path, SearchOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  return directory < 0 ? readingCode() : 0;
}

// The directory of the file the name reaches, following the links the system
// has followed to open it. Only names are ever handed to the system, each
// relative to the directory before, so no depth is too deep. Returns 0 with
// matched false when the links changed meanwhile.
int locate(const char* name, ListPlace& where, bool& matched) {
  matched = false;
  Handle directory = NoHandle;
  ADDON_TOGGLE_LARGE_BUFFER static Path baseName;
  if (int code = openDirectoryOf(AT_FDCWD, name, directory, baseName)) return code;
  ADDON_TOGGLE_LARGE_BUFFER static char target[PATH_MAX + 1];
  for (int hops = 0;; ++hops) {
    const ssize_t length =
        retryInterrupted([&] { return calls->readlinkat(directory, baseName, target, PATH_MAX); });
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
  struct stat found {};
  if (retryInterrupted(
          [&] { return calls->fstatat(directory, baseName, &found, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !sameFile(found, where.listInfo)) {
    closeIfOpen(directory);
    return 0;
  }
  if (!copyPath(placeBaseName, baseName, std::strlen(baseName))) {
    closeIfOpen(directory);
    return ErrorCode::PathNotFound;
  }
  // A directory that may be read can be synced and searched for leftovers; one
  // that may only be searched is synced through its file system.
  const Handle readable = retryInterrupted(
      [&] { return calls->openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (readable >= 0) {
    closeIfOpen(directory);
    directory = readable;
  }
  where.directory = directory;
  where.directoryReadable = readable >= 0;
  where.baseName = placeBaseName;
  matched = true;
  return 0;
}

// locate for a name in the working directory, as the tool's own list is: its
// directory is opened as it is kept, and one look at the name both checks it
// again after the lock and finds it in that directory. A name that is a link
// is left to locate (handled false).
int locateInWorkingDirectory(const char* name, ListPlace& where, bool& handled, bool& matched) {
  handled = false;
  matched = false;
  Handle directory = NoHandle;
  bool readable = false;
  if (int code = openListDirectory(AT_FDCWD, ".", directory, readable)) return code;
  struct stat found {};
  if (retryInterrupted(
          [&] { return calls->fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW); }) != 0) {
    const int code = readingCode();
    closeIfOpen(directory);
    handled = true;
    return code;
  }
  if (S_ISLNK(found.st_mode)) {
    closeIfOpen(directory);
    return 0;
  }
  handled = true;
  if (!sameFile(found, where.listInfo)) {
    closeIfOpen(directory);
    return 0;
  }
  if (!copyPath(placeBaseName, name, std::strlen(name))) {
    closeIfOpen(directory);
    return ErrorCode::PathNotFound;
  }
  where.directory = directory;
  where.directoryReadable = readable;
  where.baseName = placeBaseName;
  matched = true;
  return 0;
}

// Opens, checks and locks what the name means right now, and finds its place.
// Returns 0 with where.list closed when the name was replaced while we waited:
// the caller starts again.
int openAndLock(const char* exactName, ListPlace& where, Deadline& deadline) {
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
  int code = 0;
  if (int failed = statList(fd, where)) {
    code = failed;
  } else if (!S_ISREG(where.listInfo.st_mode)) {
    code = ErrorCode::AccessDenied;
  } else {
    code = lockBefore(fd, deadline);
    // NFS grants an exclusive lock only to a descriptor open for writing. A
    // list we may not write is refused before anything is created, so such a
    // run needs no lock.
    if (code == InvalidHandle && where.writeRefusal != 0) code = 0;
  }
  // Another run may have put its new list in place of the one we waited for. A
  // name that cannot be checked again fails now, with its own code.
  if (code == 0 && std::strchr(name, '/') == nullptr) {
    bool handled = false;
    bool matched = false;
    code = locateInWorkingDirectory(name, where, handled, matched);
    if (code == 0 && matched) {
      where.list = fd;
      return 0;
    }
    if (code != 0 || handled) {
      closeDescriptor(fd);
      return code;
    }
  }
  struct stat current {};
  if (code == 0 &&
      retryInterrupted([&] { return calls->fstatat(AT_FDCWD, name, &current, 0); }) != 0) {
    code = readingCode();
  }
  if (code == 0 && sameFile(current, where.listInfo)) {
    bool matched = false;
    code = locate(name, where, matched);
    if (code == 0 && matched) {
      where.list = fd;
      return 0;
    }
  }
  closeDescriptor(fd);
  return code;
}

// --- Syncing -----------------------------------------------------------------

// Puts the directory's names on the disk. A directory that cannot be synced by
// itself (it may not be read, or its file system does not sync directories) is
// synced with the whole file system, through a file that lives in it.
int syncDirectory(const ListPlace& where, Handle fileInDirectory) {
  if (where.directoryReadable) {
    if (retryInterrupted([&] { return calls->fsync(where.directory); }) == 0) return 0;
    if (errno != EINVAL && errno != ENOTSUP && errno != EBADF) return writingCode();
  }
  if (retryInterrupted([&] { return calls->syncfs(fileInDirectory); }) != 0) return writingCode();
  return 0;
}

// --- What the list carries ----------------------------------------------------------

// Without statx (errno says so) the directory's attributes are not known.
bool noStatx(int error) { return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP; }

// The directory's mode, owner and attributes, asked once a run: both the
// choice of the way and the refusal below need them.
int readDirectoryFacts(ListPlace& where) {
  if (where.directoryFactsRead) return 0;
  if (retryInterrupted([&] {
        return calls->statx(where.directory, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID,
                            &where.directoryFacts);
      }) != 0) {
    return errno;
  }
  where.directoryFactsRead = true;
  return 0;
}

// A directory in which files may be created but not removed or renamed
// (append-only) would keep every new list for ever.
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

// Whether renaming over the list would lose or fail at something: a second
// name, a mount on the list itself, or a sticky directory in which we may not
// remove another user's file.
int mustWriteInPlace(ListPlace& where, bool& inPlace) {
  inPlace = where.listInfo.st_nlink > 1 || where.listIsMountRoot;
  mode_t directoryMode = 0;
  uid_t directoryOwner = 0;
  if (int error = readDirectoryFacts(where)) {
    struct stat directoryInfo {};
    if (!noStatx(error) || retryInterrupted([&] {
                             return calls->fstatat(where.directory, "", &directoryInfo,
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

// File systems by the type fstatfs gives them.
constexpr unsigned long Ext2Ext3Ext4 = 0xEF53UL, Xfs = 0x58465342UL, Btrfs = 0x9123683EUL,
                        Zfs = 0x2FC12FC1UL, Bcachefs = 0xCA451A4EUL, F2fs = 0xF2F52010UL,
                        Jfs = 0x3153464AUL, Reiserfs = 0x52654973UL, Ntfs3 = 0x7366746EUL,
                        Nfs = 0x6969UL, Tmpfs = 0x01021994UL, Fuse = 0x65735546UL;

// The type of the file system file lies on, or 0 where it cannot be told.
unsigned long fileSystemTypeOf(int file) {
  struct statfs info {};
  if (retryInterrupted([&] { return calls->fstatfs(file, &info); }) != 0) return 0;
  return static_cast<unsigned long>(info.f_type);
}

// ntfs-3g (through FUSE) and the kernel's ntfs3 show DOS attributes under a
// name no listing gives; elsewhere asking for it is a call that must fail.
bool mayKeepUnlistedNtfsAttributes(unsigned long type) {
  return type == Fuse || type == Ntfs3 || type == 0;
}

// tmpfs and btrfs keep inode flags but no project id: every file's is 0.
bool keepsProjectIds(unsigned long type) { return type != Tmpfs && type != Btrfs; }

// Whether an attribute error means "this file cannot be made to carry it" (the
// list is then written in place) rather than a failing disk.
bool cannotCarry(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
         error == ENOTSUP || error == EOPNOTSUPP || error == ERANGE || error == E2BIG;
}

ADDON_TOGGLE_LARGE_BUFFER char listAttributeNames[XATTR_LIST_MAX];
ADDON_TOGGLE_LARGE_BUFFER char newAttributeNames[XATTR_LIST_MAX];
ADDON_TOGGLE_LARGE_BUFFER char attributeValue[XATTR_SIZE_MAX];

// Reads the names of fd's attributes into names; size 0 where it has none or
// its file system keeps none.
int attributeNames(int fd, char* names, std::size_t capacity, std::size_t& size) {
  size = 0;
  const ssize_t got = retryInterrupted([&] { return calls->flistxattr(fd, names, capacity); });
  if (got >= 0) {
    size = static_cast<std::size_t>(got);
    return 0;
  }
  return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : readingCode();
}

bool listsName(const char* names, std::size_t size, const char* name) {
  for (std::size_t at = 0; at < size; at += std::strlen(names + at) + 1)
    if (std::strcmp(names + at, name) == 0) return true;
  return false;
}

// ntfs-3g shows a file's DOS attributes (hidden, system, archive, ...) as this
// attribute, big-endian, but does not list it: it is asked for by name.
constexpr char NtfsDosAttributes[] = "system.ntfs_attrib_be";

// Gives newList the list's attribute name, which no listing shows; where the
// list's file system has no such attribute there is nothing to give.
int copyUnlistedAttribute(Handle list, Handle newList, const char* name, bool& matches) {
  const ssize_t length = retryInterrupted(
      [&] { return calls->fgetxattr(list, name, attributeValue, sizeof attributeValue); });
  if (length < 0) return errno == ENODATA || cannotCarry(errno) ? 0 : readingCode();
  if (retryInterrupted([&] {
        return calls->fsetxattr(newList, name, attributeValue, static_cast<size_t>(length), 0);
      }) == 0) {
    return 0;
  }
  if (!cannotCarry(errno)) return writingCode();
  matches = false;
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
  if (retryInterrupted([&] { return calls->ioctl(fd, FS_IOC_GETFLAGS, &value); }) != 0)
    return keepsNone(errno) ? 0 : codeFor(errno, direction);
  flags = static_cast<unsigned>(value);
  return 0;
}

// The new list's flags as matchCopyOnWriteWhileEmpty read them, while no
// flag of it has been changed since: NoHandle otherwise.
Handle newListFlagsOf = NoHandle;
unsigned newListFlags = 0;

int listFlags(unsigned& flags) {
  if (!place.listFlagsRead) {
    if (int code = flagsOf(place.list, place.listFlags, Direction::Reading)) return code;
    place.listFlagsRead = true;
  }
  flags = place.listFlags;
  return 0;
}

// Gives newList the list's carried flags among its own, and takes away any it
// got from its directory that the list lacks. Sets matches false where the
// system refuses or quietly ignores one (no-copy-on-write on a file that is
// no longer empty).
int copyFlags(Handle newList, bool& matches) {
  unsigned wanted = 0;
  if (int code = listFlags(wanted)) return code;
  // Writing the bytes changes only flags the file system sets by itself.
  if (newListFlagsOf == newList && (newListFlags & CarriedFlags) == (wanted & CarriedFlags))
    return 0;
  unsigned flags = 0;
  if (int code = flagsOf(newList, flags, Direction::Writing)) return code;
  if ((flags & CarriedFlags) == (wanted & CarriedFlags)) return 0;
  int value = static_cast<int>((flags & ~CarriedFlags) | (wanted & CarriedFlags));
  if (retryInterrupted([&] { return calls->ioctl(newList, FS_IOC_SETFLAGS, &value); }) != 0) {
    if (!cannotCarry(errno) && errno != ENOTTY) return writingCode();
    matches = false;
    return 0;
  }
  if (int code = flagsOf(newList, flags, Direction::Writing)) return code;
  matches = (flags & CarriedFlags) == (wanted & CarriedFlags);
  return 0;
}

// The XFS project id (ext4 keeps one too, with its project feature): quotas
// count the list's blocks against it.
int copyProject(Handle list, Handle newList, bool& matches) {
  if (!keepsProjectIds(place.fileSystemType)) return 0;
  struct fsxattr listAttributes {};
  if (retryInterrupted([&] { return calls->ioctl(list, FS_IOC_FSGETXATTR, &listAttributes); }) !=
      0) {
    return keepsNone(errno) ? 0 : readingCode();
  }
  struct fsxattr attributes {};
  if (retryInterrupted([&] { return calls->ioctl(newList, FS_IOC_FSGETXATTR, &attributes); }) !=
      0) {
    if (!keepsNone(errno)) return writingCode();
    matches = listAttributes.fsx_projid == 0;
    return 0;
  }
  if (attributes.fsx_projid == listAttributes.fsx_projid) return 0;
  // A directory that hands its project on to new files takes no file of
  // another project by rename (XFS, ext4): the list is written in place.
  struct fsxattr directoryAttributes {};
  if (retryInterrupted([&] {
        return calls->ioctl(place.directory, FS_IOC_FSGETXATTR, &directoryAttributes);
      }) == 0 &&
      (directoryAttributes.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0 &&
      directoryAttributes.fsx_projid != listAttributes.fsx_projid) {
    matches = false;
    return 0;
  }
  attributes.fsx_projid = listAttributes.fsx_projid;
  if (retryInterrupted([&] { return calls->ioctl(newList, FS_IOC_FSSETXATTR, &attributes); }) !=
      0) {
    if (!cannotCarry(errno) && errno != ENOTTY) return writingCode();
    matches = false;
    return 0;
  }
  if (retryInterrupted([&] { return calls->ioctl(newList, FS_IOC_FSGETXATTR, &attributes); }) !=
      0) {
    return writingCode();
  }
  matches = attributes.fsx_projid == listAttributes.fsx_projid;
  return 0;
}

// No-copy-on-write can only be set (or cleared) while a file is empty, so the
// new list gets the list's at once. A refusal is not a failure here: carrying
// the flags at the end finds the difference, and the list is then written in
// place.
void matchCopyOnWriteWhileEmpty(Handle newList) {
  unsigned wanted = 0;
  unsigned flags = 0;
  newListFlagsOf = NoHandle;
  if (listFlags(wanted) != 0 || flagsOf(newList, flags, Direction::Writing) != 0) return;
  if ((flags & FS_NOCOW_FL) == (wanted & FS_NOCOW_FL)) {
    newListFlagsOf = newList;
    newListFlags = flags;
    return;
  }
  int value = static_cast<int>((flags & ~FS_NOCOW_FL) | (wanted & FS_NOCOW_FL));
  retryInterrupted([&] { return calls->ioctl(newList, FS_IOC_SETFLAGS, &value); });
}

// Gives the new list every attribute of the list (its ACL among them) and
// takes away any it got that the list has not (an ACL inherited from the
// directory's default ACL). Sets matches false where that is refused.
int copyAttributes(Handle list, Handle newList, bool& matches) {
  std::size_t listSize = 0;
  if (int code = attributeNames(list, listAttributeNames, sizeof listAttributeNames, listSize))
    return code;
  for (std::size_t at = 0; at < listSize; at += std::strlen(listAttributeNames + at) + 1) {
    const char* name = listAttributeNames + at;
    const ssize_t length = retryInterrupted(
        [&] { return calls->fgetxattr(list, name, attributeValue, sizeof attributeValue); });
    if (length < 0) {
      if (errno == ENODATA) continue;  // gone since it was listed
      if (cannotCarry(errno)) {
        matches = false;
        return 0;
      }
      return readingCode();
    }
    if (retryInterrupted([&] {
          return calls->fsetxattr(newList, name, attributeValue, static_cast<size_t>(length), 0);
        }) != 0) {
      if (cannotCarry(errno)) {
        matches = false;
        return 0;
      }
      return writingCode();
    }
  }
  if (mayKeepUnlistedNtfsAttributes(place.fileSystemType) &&
      !listsName(listAttributeNames, listSize, NtfsDosAttributes)) {
    if (int code = copyUnlistedAttribute(list, newList, NtfsDosAttributes, matches);
        code != 0 || !matches) {
      return code;
    }
  }
  std::size_t newSize = 0;
  if (int code = attributeNames(newList, newAttributeNames, sizeof newAttributeNames, newSize))
    return code;
  for (std::size_t at = 0; at < newSize; at += std::strlen(newAttributeNames + at) + 1) {
    const char* name = newAttributeNames + at;
    if (listsName(listAttributeNames, listSize, name)) continue;
    if (retryInterrupted([&] { return calls->fremovexattr(newList, name); }) != 0 &&
        errno != ENODATA) {
      if (cannotCarry(errno)) {
        matches = false;
        return 0;
      }
      return writingCode();
    }
  }
  return 0;
}

// Makes the new list carry the list's owner, group, attributes and mode, or
// sets matches false where the system will not let it.
int copyWhatTheListCarries(Handle newList, const struct stat& list, Handle listFd, bool& matches) {
  matches = true;
  struct stat created {};
  if (retryInterrupted([&] { return calls->fstat(newList, &created); }) != 0) return writingCode();
  // Owner first: changing it clears set-id bits and capabilities, which the
  // attributes and the mode then restore.
  const bool ownerChanged = created.st_uid != list.st_uid || created.st_gid != list.st_gid;
  if (ownerChanged &&
      retryInterrupted([&] { return calls->fchown(newList, list.st_uid, list.st_gid); }) != 0) {
    if (cannotCarry(errno)) {
      matches = false;
      return 0;
    }
    return writingCode();
  }
  if (int code = copyAttributes(listFd, newList, matches); code != 0 || !matches) return code;
  if (retryInterrupted([&] { return calls->fchmod(newList, list.st_mode & 07777); }) != 0) {
    if (!cannotCarry(errno)) return writingCode();
    // A file system without modes of its own (FAT through FUSE) refuses to
    // set one, but shows every file with the same: a mode the new file has
    // already needs no setting.
    if (retryInterrupted([&] { return calls->fstat(newList, &created); }) != 0)
      return writingCode();
    if ((created.st_mode & 07777) != (list.st_mode & 07777)) {
      matches = false;
      return 0;
    }
  }
  if (int code = copyFlags(newList, matches); code != 0 || !matches) return code;
  if (int code = copyProject(listFd, newList, matches); code != 0 || !matches) return code;
  // The system may quietly have dropped a set-id bit; then the file does not
  // match, and a set-id bit is never carried onto a file of another owner.
  // Without one, and with the owner it was made with, the file has the mode
  // fchmod gave it.
  if (!ownerChanged && (list.st_mode & (S_ISUID | S_ISGID)) == 0) return 0;
  if (retryInterrupted([&] { return calls->fstat(newList, &created); }) != 0) return writingCode();
  matches = created.st_uid == list.st_uid && created.st_gid == list.st_gid &&
            (created.st_mode & 07777) == (list.st_mode & 07777);
  return 0;
}

// The list as a copy's record names it. Device numbers change between boots
// and when a disk moves to another machine, and a copy is only ever looked
// for beside the list, on its file system: the inode number says enough
// where the file system keeps it on the disk. Where it makes one up at each
// mount (FAT, most FUSE file systems) it says nothing after a power loss, so
// it is not recorded at all.
replacement::fs::Identity listIdentity(unsigned long type, const struct stat& list) {
  constexpr unsigned long KeepsInodeNumbers[] = {Ext2Ext3Ext4, Xfs,      Btrfs, Zfs, Bcachefs, F2fs,
                                                 Jfs,          Reiserfs, Ntfs3, Nfs, Tmpfs};
  for (unsigned long keeps : KeepsInodeNumbers)
    if (type == keeps) return {0, static_cast<std::uint64_t>(list.st_ino)};
  return {0, 0};
}

// --- Who may read a copy -----------------------------------------------------
// A copy for writing in place holds the list's bytes, and every writer of the
// list must be able to read it to finish what a dead run began: it is shown
// to those the list lets read it and to no one else. It takes the list's
// group (or, where its maker is not in that group, no group's bits at all),
// the list's mode, and an access ACL made from the list's: each entry's
// effective rights kept, and a read entry for the list's owner where the
// maker is someone else. Never an ACL or group the directory hands to new
// files.

bool holdsNoAttributes(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

constexpr char AccessAcl[] = "system.posix_acl_access";
// The ACL's form in its attribute: a version, then entries in the order of
// their tags and, within one, of their ids.
constexpr std::uint32_t AclVersion = 2;
enum AclTag : std::uint16_t {
  UserObject = 0x01,
  NamedUser = 0x02,
  GroupObject = 0x04,
  NamedGroup = 0x08,
  Mask = 0x10,
  Other = 0x20,
};
constexpr std::uint32_t NoAclId = 0xFFFFFFFF;
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t rights;
  std::uint32_t id;
};
constexpr std::size_t MaxAclEntries = 64;

bool inGroupClass(std::uint16_t tag) {
  return tag == NamedUser || tag == GroupObject || tag == NamedGroup;
}

std::size_t minimalAcl(mode_t mode, AclEntry* entries) {
  entries[0] = {UserObject, static_cast<std::uint16_t>(mode >> 6 & 7), NoAclId};
  entries[1] = {GroupObject, static_cast<std::uint16_t>(mode >> 3 & 7), NoAclId};
  entries[2] = {Other, static_cast<std::uint16_t>(mode & 7), NoAclId};
  return 3;
}

// The list's access ACL as entries, or its mode's three; false where it
// cannot be read or has more entries than are kept.
bool listAcl(Handle list, mode_t mode, AclEntry* entries, std::size_t& count) {
  unsigned char bytes[4 + 8 * MaxAclEntries];
  const ssize_t size =
      retryInterrupted([&] { return calls->fgetxattr(list, AccessAcl, bytes, sizeof bytes); });
  if (size < 0) {
    if (errno != ENODATA && !holdsNoAttributes(errno)) return false;
    count = minimalAcl(mode, entries);
    return true;
  }
  if (size < 4 || (size - 4) % 8 != 0) return false;
  const auto le = [&](std::size_t at, int n) {
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
  };
  if (le(0, 4) != AclVersion) return false;
  count = static_cast<std::size_t>(size - 4) / 8;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = {static_cast<std::uint16_t>(le(4 + 8 * i, 2)),
                  static_cast<std::uint16_t>(le(6 + 8 * i, 2)), le(8 + 8 * i, 4)};
  }
  return true;
}

// Puts entry among entries in the ACL's order: by tag, then by id.
void insertInOrder(AclEntry* entries, std::size_t& count, AclEntry entry) {
  std::size_t at = 0;
  while (at < count && (entries[at].tag < entry.tag ||
                        (entries[at].tag == entry.tag && entries[at].id < entry.id)))
    ++at;
  for (std::size_t i = count; i > at; --i) entries[i] = entries[i - 1];
  entries[at] = entry;
  ++count;
}

// Who the copy belongs to, beside whom the list belongs to.
struct CopyOwners {
  bool groupKept;     // the copy has the list's group
  bool makerIsOwner;  // the copy has the list's owner
  uid_t listOwner;
  gid_t listGroup;
};

// The copy's entries from the list's. Each entry gets the rights it takes
// effect with on the list (a group-class entry's under the list's mask),
// read and write at most: no one may write the copy who may not write the
// list, and no one may read it who may not read the list. Its maker reads
// and writes it. Where the maker is not the list's owner, the owner may read
// it if they may read the list (and nothing more: a named entry for them on
// the list never took effect). Where the copy has another group, that group
// gets nothing and the list's group gets its rights by a named entry. The
// mask is the union of the group class, so it widens no one's rights.
// Returns whether an ACL beyond the mode is needed.
bool copyAcl(AclEntry* entries, std::size_t& count, const CopyOwners& copy) {
  std::uint16_t mask = 7;
  bool ownerReads = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].tag == Mask) mask = entries[i].rights;
    if (entries[i].tag == UserObject) ownerReads = !copy.makerIsOwner && (entries[i].rights & 4);
  }
  std::uint16_t listGroupRights = 0;
  bool listGroupNamed = copy.groupKept;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    AclEntry entry = entries[i];
    if (entry.tag == Mask) continue;  // made again below
    entry.rights &= 6;
    if (inGroupClass(entry.tag)) entry.rights &= mask;
    if (entry.tag == UserObject) entry.rights = 6;
    if (entry.tag == GroupObject && !copy.groupKept) {
      listGroupRights = entry.rights;
      entry.rights = 0;
    }
    if (entry.tag == NamedUser && entry.id == copy.listOwner && !copy.makerIsOwner) {
      entry.rights = ownerReads ? 4 : 0;
      ownerReads = false;
    }
    if (entry.tag == NamedGroup && entry.id == copy.listGroup && !listGroupNamed) {
      entry.rights |= listGroupRights;
      listGroupNamed = true;
    }
    entries[kept++] = entry;
  }
  count = kept;
  if (ownerReads) insertInOrder(entries, count, {NamedUser, 4, copy.listOwner});
  if (!listGroupNamed && listGroupRights != 0)
    insertInOrder(entries, count, {NamedGroup, listGroupRights, copy.listGroup});
  std::uint16_t groupClass = 0;
  bool extended = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (inGroupClass(entries[i].tag)) groupClass |= entries[i].rights;
    if (entries[i].tag == NamedUser || entries[i].tag == NamedGroup) extended = true;
  }
  if (extended) insertInOrder(entries, count, {Mask, groupClass, NoAclId});
  return extended;
}

// The mode of the copy's entries without their named ones: the owning
// group's own rights as the group's bits, never the mask's.
mode_t modeWithoutNamedEntries(const AclEntry* entries, std::size_t count) {
  mode_t mode = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const mode_t rights = entries[i].rights;
    if (entries[i].tag == UserObject) mode |= rights << 6;
    if (entries[i].tag == GroupObject) mode |= rights << 3;
    if (entries[i].tag == Other) mode |= rights;
  }
  return mode;
}

bool setAcl(Handle file, const AclEntry* entries, std::size_t count) {
  unsigned char bytes[4 + 8 * (MaxAclEntries + 3)];
  const auto put = [&](std::size_t at, std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) bytes[at + static_cast<std::size_t>(i)] = value >> (8 * i) & 0xFF;
  };
  put(0, AclVersion, 4);
  for (std::size_t i = 0; i < count; ++i) {
    put(4 + 8 * i, entries[i].tag, 2);
    put(6 + 8 * i, entries[i].rights, 2);
    put(8 + 8 * i, entries[i].id, 4);
  }
  return retryInterrupted(
             [&] { return calls->fsetxattr(file, AccessAcl, bytes, 4 + 8 * count, 0); }) == 0;
}

int shareLikeTheList(Handle copy) {
  const struct stat& list = place.listInfo;
  struct stat info {};
  if (retryInterrupted([&] { return calls->fstat(copy, &info); }) != 0) return writingCode();
  // Root gives the copy the list's owner too; anyone else the list's group
  // where they are in it.
  const uid_t owner = ::geteuid() == 0 ? list.st_uid : static_cast<uid_t>(-1);
  if ((info.st_gid != list.st_gid || (owner != static_cast<uid_t>(-1) && info.st_uid != owner)) &&
      retryInterrupted([&] { return calls->fchown(copy, owner, list.st_gid); }) == 0) {
    info.st_gid = list.st_gid;
    if (owner != static_cast<uid_t>(-1)) info.st_uid = owner;
  }
  AclEntry entries[MaxAclEntries + 3];
  std::size_t count = 0;
  if (!listAcl(place.list, list.st_mode, entries, count)) return ErrorCode::AccessDenied;
  const CopyOwners owners{info.st_gid == list.st_gid, info.st_uid == list.st_uid, list.st_uid,
                          list.st_gid};
  // Setting the ACL sets the mode with it, and replaces any the directory
  // handed down.
  if (copyAcl(entries, count, owners) && setAcl(copy, entries, count)) return 0;
  // No ACL, or one the system will not take (a file system without them, an
  // owner a user namespace does not map): the mode alone, without what the
  // named entries gave. Whatever the directory handed down goes first, so
  // that the mode never widens it.
  if (retryInterrupted([&] { return calls->fremovexattr(copy, AccessAcl); }) != 0 &&
      errno != ENODATA && !holdsNoAttributes(errno))
    return writingCode();
  if (retryInterrupted(
          [&] { return calls->fchmod(copy, modeWithoutNamedEntries(entries, count)); }) != 0)
    return writingCode();
  return 0;
}

}  // namespace

const PosixCalls& realPosixCalls() { return realCalls; }

void usePosixCalls(const PosixCalls& replacement) { calls = &replacement; }
const PosixCalls& activeCalls() { return *calls; }
int listDirectory() { return place.directory; }
void lookForEndingSignals() { honourEndingSignals(); }

}  // namespace posix

namespace replacement::fs {

using namespace posix;

int openList(const char* name, File& list, ListFacts& facts) {
  guardAgainstSignals();
  if (place.directory != NoHandle && !removalPending) closeIfOpen(place.directory);
  place = ListPlace{};
  Deadline deadline;
  for (;;) {
    if (int code = openAndLock(name, place, deadline)) return code;
    if (place.list != NoHandle) break;
    if (deadline.isPast()) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain();
  }
  list = place.list;
  facts = ListFacts{};
  place.fileSystemType = fileSystemTypeOf(static_cast<int>(list));
  facts.identity = listIdentity(place.fileSystemType, place.listInfo);
  facts.size = static_cast<Offset>(place.listInfo.st_size);
  facts.writeRefusal = place.writeRefusal;
  bool inPlace = false;
  if (place.writeRefusal == 0) {
    if (int code = mustWriteInPlace(place, inPlace)) return code;
  }
  facts.renameWouldLose = inPlace;
  facts.closeBeforeReplacing = false;  // POSIX systems rename over open files
  facts.unmarkedCopiesVouchedByOwner = false;
  return 0;
}

const char* listName() { return place.baseName; }

void releaseList(File list) {
  if (list != NoFile) closeDescriptor(static_cast<int>(list));
  place.list = NoHandle;
  // The signal handler still needs the directory while a name is pending.
  if (!removalPending) closeIfOpen(place.directory);
  // A signal held until the run is over ends it as it would have.
  honourEndingSignals();
}

int createExclusive(const char* name, Purpose purpose, File& file) {
  if (int code = refuseDirectoryThatKeepsFiles(place)) return code;
  // Private until it is shared like the list, as a copy for writing in place
  // is before any of the list's bytes go into it.
  const mode_t mode = S_IRUSR | S_IWUSR;
  const int fd = retryInterrupted([&] {
    return calls->openat(place.directory, name,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  });
  if (fd < 0) return errno == EEXIST ? ErrorCode::FileExists : writingCode();
  if (fd == newListFlagsOf) newListFlagsOf = NoHandle;
  if (purpose == Purpose::NewList) matchCopyOnWriteWhileEmpty(fd);
  if (purpose == Purpose::Copy) {
    if (int code = shareLikeTheList(fd)) {
      closeDescriptor(fd);
      retryInterrupted([&] { return calls->unlinkat(place.directory, name, 0); });
      return code;
    }
  }
  file = fd;
  return 0;
}

int shareAsCopy(File file) { return shareLikeTheList(static_cast<int>(file)); }

int openExisting(const char* name, Access access, File& file) {
  // What stands under the name is looked at before it is opened: opening a
  // FIFO or a socket would mean something else.
  struct stat info {};
  if (retryInterrupted(
          [&] { return calls->fstatat(place.directory, name, &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return readingCode();
  }
  if (!S_ISREG(info.st_mode)) return ErrorCode::AccessDenied;
  const int flags =
      (access == Access::Read ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd = retryInterrupted([&] { return calls->openat(place.directory, name, flags, 0); });
  if (fd < 0) return access == Access::Read ? readingCode() : writingCode();
  struct stat opened {};
  int code = 0;
  if (retryInterrupted([&] { return calls->fstat(fd, &opened); }) != 0) {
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

bool mayRemove(File file) {
  struct stat info {};
  struct stat directory {};
  if (retryInterrupted([&] { return calls->fstat(static_cast<int>(file), &info); }) != 0 ||
      retryInterrupted(
          [&] { return calls->fstatat(place.directory, "", &directory, AT_EMPTY_PATH); }) != 0) {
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
  if (int code = openExisting(place.baseName, access, opened)) return code;
  struct stat info {};
  int code = 0;
  if (retryInterrupted([&] { return calls->fstat(static_cast<int>(opened), &info); }) != 0) {
    code = readingCode();
  } else if (!sameFile(info, place.listInfo)) {
    code = ErrorCode::SharingViolation;
  }
  if (code != 0) {
    closeDescriptor(static_cast<int>(opened));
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
        return calls->fsetxattr(static_cast<int>(list), MarkAttribute, bytes, size, 0);
      }) == 0) {
    return 0;
  }
  return holdsNoAttributes(errno) ? ErrorCode::UnsupportedOperation : writingCode();
}

int readListMark(File list, char* bytes, std::size_t capacity, std::size_t& size) {
  size = 0;
  const ssize_t got = retryInterrupted(
      [&] { return calls->fgetxattr(static_cast<int>(list), MarkAttribute, bytes, capacity); });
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
          [&] { return calls->fremovexattr(static_cast<int>(list), MarkAttribute); }) == 0 ||
      errno == ENODATA) {
    return 0;
  }
  return writingCode();
}

int close(File file) {
  if (static_cast<Handle>(file) == newListFlagsOf) newListFlagsOf = NoHandle;
  if (int error = closeDescriptor(static_cast<int>(file)))
    return codeFor(error, Direction::Writing);
  return 0;
}

int sizeOf(File file, Offset& size) {
  struct stat info {};
  if (retryInterrupted([&] { return calls->fstat(static_cast<int>(file), &info); }) != 0)
    return readingCode();
  size = static_cast<Offset>(info.st_size);
  return 0;
}

int readSome(File file, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count =
      retryInterrupted([&] { return calls->read(static_cast<int>(file), buffer, size); });
  if (count < 0) return readingCode();
  got = static_cast<std::size_t>(count);
  return 0;
}

int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count = retryInterrupted([&] {
    return calls->pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
  });
  if (count < 0) return readingCode();
  got = static_cast<std::size_t>(count);
  return 0;
}

int writeAll(File file, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  const ssize_t count =
      retryInterrupted([&] { return calls->write(static_cast<int>(file), bytes, size); });
  if (count < 0) return writingCode();
  if (static_cast<std::size_t>(count) < size) return ErrorCode::DiskWriteError;
  honourEndingSignals();
  return 0;
}

int writeAt(File file, Offset offset, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = retryInterrupted([&] {
      return calls->pwrite(static_cast<int>(file), bytes + done, size - done,
                           static_cast<off_t>(offset + done));
    });
    if (put < 0) return writingCode();
    if (put == 0) return ErrorCode::DiskWriteError;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int truncate(File file, Offset size) {
  if (retryInterrupted(
          [&] { return calls->ftruncate(static_cast<int>(file), static_cast<off_t>(size)); }) != 0)
    return writingCode();
  return 0;
}

int reserve(File file, Offset offset, Offset size) {
  if (retryInterrupted([&] {
        return calls->fallocate(static_cast<int>(file), FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(offset), static_cast<off_t>(size));
      }) == 0) {
    return 0;
  }
  if (errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS || errno == EINVAL)
    return ErrorCode::UnsupportedOperation;
  return writingCode();
}

int roomToOverwrite(File file, Offset bytes) {
  // File systems that write every change to new blocks; where the type
  // cannot be told, the write itself will tell. The file is the list, whose
  // type openList asked for.
  const unsigned long type = place.fileSystemType;
  if (type != Btrfs && type != Zfs && type != Bcachefs) return 0;
  // Such a file system counts what was written since its last commit (the
  // copy, synced through its log) only once it commits: until then it
  // reports the copy's room as free still.
  if (retryInterrupted([&] { return calls->syncfs(static_cast<int>(file)); }) != 0)
    return writingCode();
  struct statfs info {};
  if (retryInterrupted([&] { return calls->fstatfs(static_cast<int>(file), &info); }) != 0)
    return 0;
  // Metadata takes room too: a block in every sixteen, and some to spare.
  // On a small btrfs (data and metadata sharing their room, kept twice)
  // rewriting 2 MiB failed with 1.3 MiB to spare; 8 MiB needed less than 1.
  const Offset free = static_cast<Offset>(info.f_bavail) * static_cast<Offset>(info.f_bsize);
  const Offset needed = bytes + bytes / 16 + 4 * 1024 * 1024;
  return free >= needed ? 0 : ErrorCode::DiskWriteError;
}

int sync(File file) {
  if (retryInterrupted([&] { return calls->fsync(static_cast<int>(file)); }) != 0)
    return writingCode();
  return 0;
}

int syncDirectory(File file) { return posix::syncDirectory(place, static_cast<int>(file)); }

int carryListProperties(File list, File newList, bool& matches) {
  return copyWhatTheListCarries(static_cast<int>(newList), place.listInfo, static_cast<int>(list),
                                matches);
}

int rename(const char* from, const char* to) {
  if (retryInterrupted(
          [&] { return calls->renameat(place.directory, from, place.directory, to); }) == 0)
    return 0;
  if (errno == EBUSY || errno == EPERM || errno == EXDEV) return RenameRefused;
  return writingCode();
}

int remove(const char* name) {
  if (retryInterrupted([&] { return calls->unlinkat(place.directory, name, 0); }) != 0)
    return writingCode();
  return 0;
}

bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context),
                 void* context) {
  if (!place.directoryReadable) return false;
  // The run's own descriptor of the directory is read from its start the
  // first time; a later listing takes a descriptor of its own.
  Handle listing = place.directory;
  if (place.directoryListed) {
    listing = retryInterrupted(
        [&] { return calls->openat(place.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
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
  const timespec now = monotonicNow();
  return static_cast<unsigned long>(now.tv_sec) * 1'000'000'000UL +
         static_cast<unsigned long>(now.tv_nsec);
}

void holdInterruptions() { ++holdDepth; }

// A held signal is looked for after each write of the new list and at the
// end, not at every change of stage: until the new list takes the list's
// place, the next write or the end comes before anything is lost by waiting.
void releaseInterruptions() { --holdDepth; }

void outlastInterruptions() { outlasting = true; }

void setPendingRemoval(const char* name) {
  if (name == nullptr) {
    removalPending = 0;
    return;
  }
  const std::size_t length = std::strlen(name);
  if (length >= sizeof pendingRemoval) return;
  std::memcpy(pendingRemoval, name, length + 1);
  pendingRemovalDirectory = place.directory;
  removalPending = 1;
}

}  // namespace replacement::fs

namespace textio::platform {

void writeStandardOutput(const char* bytes, std::size_t size) {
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
