// The file layer's system calls on POSIX systems, and the translation of their
// errors into the tool's codes.
//
// The list is replaced one of two ways (README, "How the list is protected"):
// by renaming a complete new file over it, when that file can be made to carry
// everything the list carries; otherwise by writing the new content into the
// list itself, from a complete copy that is synced beside it first and stays
// there until the list is synced, so that a run that dies half way leaves the
// next run what it needs to finish.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "textio/error_codes.h"
#include "textio/platform.h"
#include "textio/posix_calls.h"

namespace textio::platform {
namespace {

// An open file descriptor, or NoHandle.
using Handle = int;
constexpr Handle NoHandle = -1;

using ErrorCode::InvalidAccess;
using ErrorCode::InvalidHandle;
using ErrorCode::SharingViolation;
using ErrorCode::UnsupportedOperation;

int openAtPath(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
int statxPath(int dirFd, const char* path, int flags, unsigned mask, struct statx* info) {
  return ::statx(dirFd, path, flags, mask, info);
}

const PosixCalls realCalls = {
    ::read,      ::write,      ::close,      ::fstat,     ::flock,        ::fchown,    ::fchmod,
    ::fsync,     openAtPath,   ::readlinkat, ::fstatat,   statxPath,      ::renameat,  ::unlinkat,
    ::fdopendir, ::readdir,    ::closedir,   ::pread,     ::pwrite,       ::ftruncate, ::fallocate,
    ::syncfs,    ::flistxattr, ::fgetxattr,  ::fsetxattr, ::fremovexattr,
};
const PosixCalls* calls = &realCalls;

// EIO means a different device fault depending on which way the data went.
enum class Direction { Reading, Writing };

int codeFor(int error, Direction direction) {
  switch (error) {
    case ENOENT:
      return ErrorCode::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorCode::PathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorCode::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ErrorCode::AccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorCode::DiskWriteError;
    case EROFS:
      return ErrorCode::WriteProtected;
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return ErrorCode::DriveNotReady;
    case EIO:
      return direction == Direction::Reading ? ErrorCode::ReadFault : ErrorCode::WriteFault;
    case EBUSY:
    case ETXTBSY:
      return SharingViolation;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOLCK:
      return ErrorCode::ListLocked;
    case EBADF:
      return InvalidHandle;
    case EINVAL:
      return InvalidAccess;
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return UnsupportedOperation;
    default:
      return error;
  }
}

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
// there is one. Creating and renaming it happen with those signals held, so the
// handler never sees a half-updated name.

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
// Faults of the program itself: cleaned up too, but never held, and left to a
// handler someone else installed (a sanitizer's).
const int SynchronousEndings[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

int pendingRemovalDirectory = AT_FDCWD;
char pendingRemoval[NAME_MAX + 1];
volatile sig_atomic_t removalPending = 0;

void addEndingSignals(sigset_t& set) {
  for (int signalNumber : AsynchronousEndings) sigaddset(&set, signalNumber);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    sigaddset(&set, signalNumber);
#endif
}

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

void installHandler(int signalNumber, const struct sigaction& action, bool onlyOverDefault) {
  struct sigaction previous {};
  if (sigaction(signalNumber, nullptr, &previous) != 0) return;
  // A signal ignored by whoever started us (nohup) stays ignored.
  if (previous.sa_handler == SIG_IGN) return;
  if (onlyOverDefault && previous.sa_handler != SIG_DFL) return;
  sigaction(signalNumber, &action, nullptr);
}

void guardAgainstSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = removeNewListAndEnd;
  sigemptyset(&action.sa_mask);
  addEndingSignals(action.sa_mask);
  for (int signalNumber : AsynchronousEndings) installHandler(signalNumber, action, false);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    installHandler(signalNumber, action, false);
#endif
  for (int signalNumber : SynchronousEndings) installHandler(signalNumber, action, true);
  // A reader of our output that has gone changes nothing: the exit status is
  // the code.
  ::signal(SIGPIPE, SIG_IGN);
  // Writing past the file-size limit then fails with EFBIG, like a full disk,
  // instead of killing the process with the new list half written.
  ::signal(SIGXFSZ, SIG_IGN);
}

class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    addEndingSignals(held);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Standard input, output and error that were closed would be handed out to the
// list: a report written to "standard output" would then land in it.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// --- The run's state -----------------------------------------------------------

enum class Way { Rename, InPlace };

// The list, the directory holding the file its name reaches, and the new list.
struct ListPlace {
  Handle list = NoHandle;
  Handle directory = NoHandle;
  bool directoryReadable = false;  // may be synced and listed, not only searched
  std::string baseName;            // the list's name in directory
  struct stat listInfo {};
  int writeRefusal = 0;  // the list may be read, not written: refused before creating

  Handle newList = NoHandle;
  std::string newName;  // the new list's name in directory; empty while none exists
  Way way = Way::Rename;
  bool keepNewList = false;   // the list is being written from it: it must stay
  bool listReplaced = false;  // the list no longer holds the old content
};

ListPlace place;

const char* const ToolMark = ".addon-toggle.";

std::string copyNameFor(const std::string& baseName) { return "." + baseName + ToolMark + "copy"; }

std::string newNamePrefix(const std::string& baseName) { return "." + baseName + ToolMark; }

// A new list this tool names: the prefix, then the process id and an attempt.
bool isNewListName(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = name + prefix.size();
  int dots = 0;
  bool digitBefore = false;
  for (; *rest != '\0'; ++rest) {
    if (*rest == '.') {
      if (!digitBefore || ++dots > 1) return false;
      digitBefore = false;
    } else if (*rest >= '0' && *rest <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dots == 1 && digitBefore;
}

// --- Finding and locking the list ----------------------------------------------

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool isPast(const timespec& deadline) {
  const timespec now = monotonicNow();
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void pauseBeforeTryingAgain() {
  const timespec pause{0, 5'000'000};
  nanosleep(&pause, nullptr);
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
  fd = retryInterrupted([&] { return calls->openat(AT_FDCWD, name, O_RDWR | Flags, 0); });
  if (fd >= 0) return 0;
  if (!isWriteRefusal(errno)) return readingCode();
  writeRefusal = writingCode();
  fd = retryInterrupted([&] { return calls->openat(AT_FDCWD, name, O_RDONLY | Flags, 0); });
  if (fd >= 0) return 0;
  return readingCode();
}

int lockBefore(int fd, const timespec& deadline) {
  for (;;) {
    if (retryInterrupted([&] { return calls->flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return readingCode();
    if (isPast(deadline)) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain();
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Splits path at its last slash into the directory, opened relative to from,
// and the name within it.
int openDirectoryOf(int from, const char* path, Handle& directory, std::string& baseName) {
  const char* slash = std::strrchr(path, '/');
  baseName = slash == nullptr ? path : slash + 1;
  std::string directoryPath = slash == nullptr ? "." : std::string(path, slash - path);
  if (directoryPath.empty()) directoryPath = "/";
#ifdef O_PATH
  constexpr int SearchOnly = O_PATH;
#else
  constexpr int SearchOnly = O_RDONLY;
#endif
  directory = retryInterrupted([&] {
    return calls->openat(from, directoryPath.c_str(), SearchOnly | O_DIRECTORY | O_CLOEXEC, 0);
  });
  return directory < 0 ? readingCode() : 0;
}

// The directory of the file the name reaches, following the links the system
// has followed to open it. Only names are ever handed to the system, each
// relative to the directory before, so no depth is too deep. Returns 0 with
// matched false when the links changed meanwhile.
int locate(const char* name, ListPlace& where, bool& matched) {
  matched = false;
  Handle directory = NoHandle;
  std::string baseName;
  if (int code = openDirectoryOf(AT_FDCWD, name, directory, baseName)) return code;
  static char target[PATH_MAX + 1];
  for (int hops = 0;; ++hops) {
    const ssize_t length = retryInterrupted(
        [&] { return calls->readlinkat(directory, baseName.c_str(), target, PATH_MAX); });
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
  if (baseName.empty() || baseName == "." || baseName == "..") {
    closeIfOpen(directory);
    return ErrorCode::AccessDenied;
  }
  struct stat found {};
  if (retryInterrupted([&] {
        return calls->fstatat(directory, baseName.c_str(), &found, AT_SYMLINK_NOFOLLOW);
      }) != 0 ||
      !sameFile(found, where.listInfo)) {
    closeIfOpen(directory);
    return 0;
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
  where.baseName = baseName;
  matched = true;
  return 0;
}

// Opens, checks and locks what the name means right now, and finds its place.
// Returns 0 with where.list closed when the name was replaced while we waited:
// the caller starts again.
int openAndLock(const char* name, ListPlace& where, const timespec& deadline) {
  Handle fd = NoHandle;
  if (int code = openByName(name, fd, where.writeRefusal)) {
    // Another program holds a lease on the list: wait for it as for a lock.
    if (code == ErrorCode::ListLocked && !isPast(deadline)) return 0;
    return code;
  }
  int code = 0;
  if (retryInterrupted([&] { return calls->fstat(fd, &where.listInfo); }) != 0) {
    code = readingCode();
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

// --- Writing the list in place -----------------------------------------------------

char copyBuffer[64 * 1024];

// Writes the whole of source into the list, from its start, and syncs it. The
// list is marked replaced before its first byte changes.
int writeIntoList(Handle source, ListPlace& where) {
  struct stat sourceInfo {};
  if (retryInterrupted([&] { return calls->fstat(source, &sourceInfo); }) != 0)
    return writingCode();
  struct stat listNow {};
  if (retryInterrupted([&] { return calls->fstat(where.list, &listNow); }) != 0)
    return writingCode();
  // Room for the longer list is taken before a byte changes, so that a full disk
  // refuses it while the old list is still whole. A file system that cannot
  // reserve room says so; writing may still find it.
  if (sourceInfo.st_size > listNow.st_size &&
      retryInterrupted([&] {
        return calls->fallocate(where.list, FALLOC_FL_KEEP_SIZE, 0, sourceInfo.st_size);
      }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS && errno != EINVAL) {
    return writingCode();
  }
  where.listReplaced = true;
  for (off_t offset = 0; offset < sourceInfo.st_size;) {
    const ssize_t got = retryInterrupted(
        [&] { return calls->pread(source, copyBuffer, sizeof copyBuffer, offset); });
    if (got < 0) return readingCode();
    if (got == 0) return ErrorCode::ReadFault;  // the copy shrank under us
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = retryInterrupted([&] {
        return calls->pwrite(where.list, copyBuffer + done, static_cast<size_t>(got - done),
                             offset + done);
      });
      if (put < 0) return writingCode();
      if (put == 0) return ErrorCode::DiskWriteError;
      done += put;
    }
    offset += got;
  }
  // Cut only a list that was longer: some file systems (FAT through FUSE)
  // refuse to set a file to the length it has.
  if (sourceInfo.st_size < listNow.st_size &&
      retryInterrupted([&] { return calls->ftruncate(where.list, sourceInfo.st_size); }) != 0) {
    return writingCode();
  }
  if (retryInterrupted([&] { return calls->fsync(where.list); }) != 0) return writingCode();
  return 0;
}

// A complete copy beside the list means a run died while writing the list in
// place: the list may be half written. Whoever may trust the copy finishes the
// work, before anything reads the list.
int finishInterruptedInPlace(ListPlace& where) {
  const std::string copyName = copyNameFor(where.baseName);
  Handle copy = retryInterrupted([&] {
    return calls->openat(where.directory, copyName.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (copy < 0) return errno == ENOENT ? 0 : readingCode();
  struct stat copyInfo {};
  int code = 0;
  if (retryInterrupted([&] { return calls->fstat(copy, &copyInfo); }) != 0) {
    code = readingCode();
  } else if (!S_ISREG(copyInfo.st_mode) || copyInfo.st_nlink != 1 ||
             (copyInfo.st_uid != ::geteuid() && copyInfo.st_uid != where.listInfo.st_uid &&
              copyInfo.st_uid != 0)) {
    // Only a copy made by someone who could have written the list is written
    // into it; anyone may create files in a shared directory, or link one there.
    code = ErrorCode::AccessDenied;
  } else {
    code = writeIntoList(copy, where);
  }
  where.listReplaced = false;
  if (code == 0 && retryInterrupted([&] {
                     return calls->unlinkat(where.directory, copyName.c_str(), 0);
                   }) != 0) {
    code = writingCode();
  }
  if (code == 0) code = syncDirectory(where, copy);
  closeDescriptor(copy);
  return code;
}

// Runs take turns under the lock, so a new list of this tool's naming beside
// the list that we hold belongs to a run that died: it goes. A directory we may
// not read cannot be searched; what is there stays.
void removeLeftovers(const ListPlace& where) {
  if (!where.directoryReadable) return;
  const Handle listing = retryInterrupted(
      [&] { return calls->openat(where.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (listing < 0) return;
  DIR* directory = calls->fdopendir(listing);
  if (directory == nullptr) {
    closeDescriptor(listing);
    return;
  }
  const std::string prefix = newNamePrefix(where.baseName);
  while (const dirent* entry = calls->readdir(directory)) {
    if (!isNewListName(entry->d_name, prefix)) continue;
    // The tool makes regular files only: a link standing under such a name
    // is somebody else's, and creating exclusively passes it by.
    struct stat info {};
    if (retryInterrupted([&] {
          return calls->fstatat(where.directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW);
        }) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    retryInterrupted([&] { return calls->unlinkat(where.directory, entry->d_name, 0); });
  }
  calls->closedir(directory);
}

int openList(const char* name, ListPlace& where) {
  occupyStandardDescriptors();
  guardAgainstSignals();
  timespec deadline = monotonicNow();
  deadline.tv_sec += LockWaitSeconds;
  for (;;) {
    if (int code = openAndLock(name, where, deadline)) return code;
    if (where.list != NoHandle) break;
    if (isPast(deadline)) return ErrorCode::ListLocked;
    pauseBeforeTryingAgain();
  }
  // A list we may not write is refused before anything is created, so nothing
  // of a dead run's can be finished or removed by us either.
  if (where.writeRefusal != 0) return 0;
  if (int code = finishInterruptedInPlace(where)) return code;
  removeLeftovers(where);
  return 0;
}

// --- Creating the new list ----------------------------------------------------

std::string newNameFor(const std::string& baseName, int attempt) {
  return newNamePrefix(baseName) + std::to_string(::getpid()) + "." + std::to_string(attempt);
}

bool attributeSet(const struct statx& info, unsigned attribute) {
  return (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
}

// A directory in which files may be created but not removed or renamed
// (append-only) would keep every new list for ever.
int refuseDirectoryThatKeepsFiles(const ListPlace& where) {
  struct statx info {};
  if (retryInterrupted([&] {
        return calls->statx(where.directory, "", AT_EMPTY_PATH, STATX_TYPE, &info);
      }) != 0) {
    // Without statx the step itself will tell.
    return errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ? 0 : writingCode();
  }
  if (attributeSet(info, STATX_ATTR_APPEND) || attributeSet(info, STATX_ATTR_IMMUTABLE))
    return ErrorCode::AccessDenied;
  return 0;
}

// Whether renaming over the list would lose or fail at something: a second
// name, a mount on the list itself, or a sticky directory in which we may not
// remove another user's file.
int mustWriteInPlace(const ListPlace& where, bool& inPlace) {
  inPlace = where.listInfo.st_nlink > 1;
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx info {};
  if (retryInterrupted(
          [&] { return calls->statx(where.list, "", AT_EMPTY_PATH, STATX_TYPE, &info); }) == 0 &&
      attributeSet(info, STATX_ATTR_MOUNT_ROOT)) {
    inPlace = true;
  }
#endif
  struct stat directoryInfo {};
  if (retryInterrupted([&] {
        return calls->fstatat(where.directory, "", &directoryInfo, AT_EMPTY_PATH);
      }) != 0) {
    return writingCode();
  }
  const uid_t runner = ::geteuid();
  if ((directoryInfo.st_mode & S_ISVTX) != 0 && runner != 0 && runner != where.listInfo.st_uid &&
      runner != directoryInfo.st_uid) {
    inPlace = true;
  }
  return 0;
}

// Whether an attribute error means "this file cannot be made to carry it" (the
// list is then written in place) rather than a failing disk.
bool cannotCarry(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
         error == ENOTSUP || error == EOPNOTSUPP || error == ERANGE || error == E2BIG;
}

char listAttributeNames[XATTR_LIST_MAX];
char newAttributeNames[XATTR_LIST_MAX];
char attributeValue[XATTR_SIZE_MAX];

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
  if ((created.st_uid != list.st_uid || created.st_gid != list.st_gid) &&
      retryInterrupted([&] { return calls->fchown(newList, list.st_uid, list.st_gid); }) != 0) {
    if (cannotCarry(errno)) {
      matches = false;
      return 0;
    }
    return writingCode();
  }
  if (int code = copyAttributes(listFd, newList, matches); code != 0 || !matches) return code;
  if (retryInterrupted([&] { return calls->fchmod(newList, list.st_mode & 07777); }) != 0) {
    if (cannotCarry(errno)) {
      matches = false;
      return 0;
    }
    return writingCode();
  }
  // The system may quietly have dropped a set-id bit; then the file does not
  // match, and a set-id bit is never carried onto a file of another owner.
  if (retryInterrupted([&] { return calls->fstat(newList, &created); }) != 0) return writingCode();
  matches = created.st_uid == list.st_uid && created.st_gid == list.st_gid &&
            (created.st_mode & 07777) == (list.st_mode & 07777);
  return 0;
}

// The copy for writing in place is readable by no one the list does not let
// read it.
mode_t copyModeFor(const struct stat& list) {
  mode_t mode = S_IRUSR | S_IWUSR | (list.st_mode & S_IROTH);
  if (list.st_gid == ::getegid()) mode |= list.st_mode & S_IRGRP;
  return mode;
}

int createNewList(ListPlace& where) {
  if (where.writeRefusal != 0) return where.writeRefusal;
  if (int code = refuseDirectoryThatKeepsFiles(where)) return code;
  bool inPlace = false;
  if (int code = mustWriteInPlace(where, inPlace)) return code;
  where.way = inPlace ? Way::InPlace : Way::Rename;

  // The name holds our process id, so only a killed earlier run of ours with the
  // same id can have left it; then the next attempt's name is free.
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = newNameFor(where.baseName, attempt);
    if (candidate.size() >= sizeof pendingRemoval) return ErrorCode::PathNotFound;
    SignalsHeld held;
    std::memcpy(pendingRemoval, candidate.c_str(), candidate.size() + 1);
    pendingRemovalDirectory = where.directory;
    const mode_t mode = inPlace ? copyModeFor(where.listInfo) : S_IRUSR | S_IWUSR;
    const int fd = retryInterrupted([&] {
      return calls->openat(where.directory, candidate.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    });
    if (fd >= 0) {
      removalPending = 1;
      where.newName = candidate;
      where.newList = fd;
      break;
    }
    if (errno != EEXIST || attempt == 99) return writingCode();
  }
  return 0;
}

int writeAll(Handle file, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  const ssize_t count = retryInterrupted([&] { return calls->write(file, bytes, size); });
  if (count < 0) return writingCode();
  if (static_cast<std::size_t>(count) < size) return ErrorCode::DiskWriteError;
  return 0;
}

// --- Putting the new list in place ---------------------------------------------

// The complete new list is renamed to the copy's name, which marks it complete,
// and that name is synced before the list's first byte changes. From then on
// until the list is synced, a run that dies leaves the copy for the next run.
int commitInPlace(ListPlace& where) {
  const std::string copyName = copyNameFor(where.baseName);
  SignalsHeld held;
  if (retryInterrupted([&] {
        return calls->renameat(where.directory, where.newName.c_str(), where.directory,
                               copyName.c_str());
      }) != 0) {
    return writingCode();
  }
  where.newName = copyName;
  std::memcpy(pendingRemoval, copyName.c_str(), copyName.size() + 1);
  if (int code = syncDirectory(where, where.list)) return code;
  // What goes into the list is read back from the copy as the file system
  // holds it under its complete name, through a descriptor of its own: the
  // same bytes a later run would finish from.
  const Handle copy = retryInterrupted([&] {
    return calls->openat(where.directory, copyName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (copy < 0) return readingCode();
  removalPending = 0;
  where.keepNewList = true;
  const int written = writeIntoList(copy, where);
  closeDescriptor(copy);
  // The copy outlives a failure only once the list has begun to change: a
  // failure before that keeps the old list, and a copy left then would be
  // written into it by some later run.
  if (written != 0) where.keepNewList = where.listReplaced;
  if (written != 0) return written;
  where.keepNewList = false;
  if (retryInterrupted(
          [&] { return calls->unlinkat(where.directory, where.newName.c_str(), 0); }) != 0) {
    // The list is new and on the disk; the copy, the same bytes, stays for the
    // next run to write once more.
    where.keepNewList = true;
    return writingCode();
  }
  where.newName.clear();
  const int code = syncDirectory(where, where.list);
  closeIfOpen(where.newList);
  return code;
}

bool renameRefusedHere(int error) { return error == EBUSY || error == EPERM || error == EXDEV; }

// The list stays open, and so locked, until after the rename: POSIX systems
// rename over open files.
int commitNewList(ListPlace& where) {
  if (where.newList == NoHandle) return InvalidHandle;
  // Only now that every byte is written: writing clears set-id bits and
  // capabilities.
  if (where.way == Way::Rename) {
    bool matches = false;
    if (int code = copyWhatTheListCarries(where.newList, where.listInfo, where.list, matches))
      return code;
    if (!matches) where.way = Way::InPlace;
  }
  if (retryInterrupted([&] { return calls->fsync(where.newList); }) != 0) return writingCode();
  // Closed before it takes the list's place: a close that reports an error
  // may mean the bytes never reached the disk.
  const Handle newList = where.newList;
  where.newList = NoHandle;
  if (int error = closeDescriptor(newList)) return codeFor(error, Direction::Writing);
  if (where.way == Way::InPlace) return commitInPlace(where);
  {
    SignalsHeld held;
    if (retryInterrupted([&] {
          return calls->renameat(where.directory, where.newName.c_str(), where.directory,
                                 where.baseName.c_str());
        }) != 0) {
      // A mount on the list, or a directory that lets us write the list but not
      // replace it: the list is written in place after all.
      if (renameRefusedHere(errno)) {
        where.way = Way::InPlace;
        return commitInPlace(where);
      }
      return writingCode();
    }
    removalPending = 0;
    where.newName.clear();
    where.listReplaced = true;
  }
  const int code = syncDirectory(where, where.list);
  closeIfOpen(where.newList);
  return code;
}

void discardNewList(ListPlace& where) {
  closeIfOpen(where.newList);
  if (where.newName.empty() || where.keepNewList) return;
  SignalsHeld held;
  retryInterrupted([&] { return calls->unlinkat(where.directory, where.newName.c_str(), 0); });
  removalPending = 0;
  where.newName.clear();
}

void releaseList(ListPlace& where) {
  closeIfOpen(where.list);
  if (!removalPending) closeIfOpen(where.directory);
}

int readSome(Handle file, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count = retryInterrupted([&] { return calls->read(file, buffer, size); });
  if (count < 0) return readingCode();
  got = static_cast<std::size_t>(count);
  return 0;
}

}  // namespace

const PosixCalls& realPosixCalls() { return realCalls; }

void usePosixCalls(const PosixCalls& replacement) { calls = &replacement; }

int openList(const char* name) {
  releaseList(place);
  place = ListPlace{};
  return openList(name, place);
}

int readList(char* buffer, std::size_t size, std::size_t& got) {
  return readSome(place.list, buffer, size, got);
}

int createNewList() { return createNewList(place); }

int writeNewList(const char* bytes, std::size_t size) {
  return writeAll(place.newList, bytes, size);
}

int commitNewList() { return commitNewList(place); }

bool newListInPlace() { return place.listReplaced; }

void discardNewList() { discardNewList(place); }

void releaseList() { releaseList(place); }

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
