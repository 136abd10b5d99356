// The file layer's system calls on POSIX systems, and the translation of their
// errors into the tool's codes.

#include <fcntl.h>
#include <sys/file.h>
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

// Where the list really is once links are followed, and where its new copy
// goes: a new file in the same directory, so that it can be renamed over it.
struct ListPlace {
  std::string path;
  std::string replacementPath;  // empty while no new list exists
};

// A run handles one list.
ListPlace place;
Handle listHandle = NoHandle;
Handle newListHandle = NoHandle;

int openPath(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const PosixCalls realCalls = {
    openPath,    ::read,  ::write,  ::close,  ::stat,  ::lstat,  ::fstat,  ::realpath,
    ::faccessat, ::flock, ::fchown, ::fchmod, ::fsync, ::rename, ::unlink,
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
    default:
      return error;
  }
}

// A signal that arrives mid-call says nothing about the file: ask again.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

char* resolvePath(const char* path, char* resolved) {
  for (;;) {
    char* result = calls->realpath(path, resolved);
    if (result != nullptr || errno != EINTR) return result;
  }
}

// Linux closes the descriptor even when close reports EINTR, so retrying could
// close somebody else's file; EINTR therefore counts as closed.
int closeDescriptor(int fd) {
  if (calls->close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// --- Interrupts -------------------------------------------------------------
// While a replacement exists, SIGINT, SIGTERM and SIGHUP remove it before the
// process dies of the signal. Creating and renaming the replacement happen with
// those signals held, so the handler never sees a half-updated name.

constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
char pendingRemoval[PATH_MAX];
volatile sig_atomic_t removalPending = 0;

extern "C" void removeReplacementAndDie(int signalNumber) {
  if (removalPending) ::unlink(pendingRemoval);
  // SA_RESETHAND restored the default action; the signal is blocked until this
  // handler returns and then ends the process as it would have.
  ::raise(signalNumber);
}

void guardAgainstInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = removeReplacementAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : InterruptSignals) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : InterruptSignals) {
    struct sigaction previous {};
    sigaction(signalNumber, nullptr, &previous);
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (previous.sa_handler != SIG_IGN) sigaction(signalNumber, &action, nullptr);
  }
  // Writing past the file-size limit then fails with EFBIG, like a full disk,
  // instead of killing the process with the replacement half written.
  ::signal(SIGXFSZ, SIG_IGN);
}

class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : InterruptSignals) sigaddset(&held, signalNumber);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// --- Locating and locking the list -------------------------------------------

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path of the file the name stands for, refusing anything but a regular
// file before opening it, since opening a device or FIFO can block or act.
int resolveList(const std::string& name, std::string& path) {
  struct stat info {};
  if (retryInterrupted([&] { return calls->lstat(name.c_str(), &info); }) != 0)
    return codeFor(errno, Direction::Reading);
  path = name;
  if (S_ISLNK(info.st_mode)) {
    char resolved[PATH_MAX];
    if (resolvePath(name.c_str(), resolved) == nullptr) return codeFor(errno, Direction::Reading);
    path = resolved;
    if (retryInterrupted([&] { return calls->stat(path.c_str(), &info); }) != 0)
      return codeFor(errno, Direction::Reading);
  }
  if (!S_ISREG(info.st_mode)) return ErrorCode::AccessDenied;
  return 0;
}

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

int lockBefore(int fd, const timespec& deadline) {
  for (;;) {
    if (retryInterrupted([&] { return calls->flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return codeFor(errno, Direction::Reading);
    if (isPast(deadline)) return ErrorCode::ListLocked;
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
}

bool nameStillMeans(const std::string& name, const struct stat& opened) {
  struct stat current {};
  return retryInterrupted([&] { return calls->stat(name.c_str(), &current); }) == 0 &&
         current.st_dev == opened.st_dev && current.st_ino == opened.st_ino;
}

// Opens, checks and locks what the name means right now. Returns 0 with fd at
// -1 when the name was replaced while we waited: the caller starts again.
int openAndLock(const std::string& name, ListPlace& place, const timespec& deadline, int& fd) {
  if (int code = resolveList(name, place.path)) return code;
  fd = retryInterrupted([&] {
    return calls->open(place.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (fd < 0) return codeFor(errno, Direction::Reading);
  struct stat opened {};
  int code = 0;
  if (retryInterrupted([&] { return calls->fstat(fd, &opened); }) != 0) {
    code = codeFor(errno, Direction::Reading);
  } else if (!S_ISREG(opened.st_mode)) {
    code = ErrorCode::AccessDenied;
  } else {
    code = lockBefore(fd, deadline);
  }
  // Another run may have renamed its new list over the one we waited for.
  if (code == 0 && nameStillMeans(name, opened)) return 0;
  closeDescriptor(fd);
  fd = -1;
  return code;
}

// --- Owner and mode -----------------------------------------------------------

int copyOwnerAndMode(int fd, const struct stat& list) {
  // Owner first: changing it may clear set-id bits that the mode then restores.
  if (retryInterrupted([&] { return calls->fchown(fd, list.st_uid, list.st_gid); }) != 0) {
    if (errno != EPERM) return codeFor(errno, Direction::Writing);
    // An ordinary user cannot give a file away, but may keep its group.
    if (retryInterrupted([&] { return calls->fchown(fd, static_cast<uid_t>(-1), list.st_gid); }) !=
            0 &&
        errno != EPERM) {
      return codeFor(errno, Direction::Writing);
    }
  }
  if (retryInterrupted([&] { return calls->fchmod(fd, list.st_mode & 07777); }) != 0) {
    return codeFor(errno, Direction::Writing);
  }
  return 0;
}

std::string replacementCandidate(const std::string& listPath, int attempt) {
  // Just after the last slash, or at the start when there is none (npos + 1 is 0).
  const auto baseStart = listPath.rfind('/') + 1;
  return listPath.substr(0, baseStart) + "." + listPath.substr(baseStart) + ".addon-toggle." +
         std::to_string(::getpid()) + "." + std::to_string(attempt);
}

int openList(std::string_view name, ListPlace& place, Handle& list) {
  const std::string listName(name);
  timespec deadline = monotonicNow();
  deadline.tv_sec += LockWaitSeconds;
  for (;;) {
    int fd = -1;
    if (int code = openAndLock(listName, place, deadline, fd)) return code;
    if (fd >= 0) {
      list = fd;
      return 0;
    }
    if (isPast(deadline)) return ErrorCode::ListLocked;
  }
}

int readSome(Handle file, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const ssize_t count = retryInterrupted([&] { return calls->read(file, buffer, size); });
  if (count < 0) return codeFor(errno, Direction::Reading);
  got = static_cast<std::size_t>(count);
  return 0;
}

int createReplacement(Handle list, ListPlace& place, Handle& replacement) {
  if (retryInterrupted(
          [&] { return calls->faccessat(AT_FDCWD, place.path.c_str(), W_OK, AT_EACCESS); }) != 0) {
    return codeFor(errno, Direction::Writing);
  }
  struct stat listInfo {};
  if (retryInterrupted([&] { return calls->fstat(list, &listInfo); }) != 0)
    return codeFor(errno, Direction::Writing);
  guardAgainstInterrupts();

  // The name holds our process id, so only a killed earlier run of ours with the
  // same id can have left it; then the next attempt's name is free.
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = replacementCandidate(place.path, attempt);
    if (candidate.size() >= sizeof pendingRemoval) return ErrorCode::PathNotFound;
    InterruptsHeld held;
    std::memcpy(pendingRemoval, candidate.c_str(), candidate.size() + 1);
    const int fd = retryInterrupted([&] {
      return calls->open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         0600);
    });
    if (fd >= 0) {
      removalPending = 1;
      place.replacementPath = candidate;
      replacement = fd;
      break;
    }
    if (errno != EEXIST || attempt == 99) return codeFor(errno, Direction::Writing);
  }
  return copyOwnerAndMode(replacement, listInfo);
}

int writeAll(Handle file, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  const ssize_t count = retryInterrupted([&] { return calls->write(file, bytes, size); });
  if (count < 0) return codeFor(errno, Direction::Writing);
  if (static_cast<std::size_t>(count) < size) return ErrorCode::DiskWriteError;
  return 0;
}

// The list stays open, and so locked, until after the rename: POSIX systems
// rename over open files.
int commitReplacement(Handle& replacement, Handle&, ListPlace& place) {
  const int fd = replacement;
  if (retryInterrupted([&] { return calls->fsync(fd); }) != 0)
    return codeFor(errno, Direction::Writing);
  replacement = NoHandle;
  if (int error = closeDescriptor(fd)) return codeFor(error, Direction::Writing);

  // Opened before the rename, so that running out of descriptors cannot strike
  // once the list has been replaced. A directory we may not read cannot be
  // synced; that is no reason to keep the old list.
  const std::string directory = directoryOf(place.path);
  const int directoryFd = retryInterrupted(
      [&] { return calls->open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (directoryFd < 0 && errno != EACCES) return codeFor(errno, Direction::Writing);

  {
    InterruptsHeld held;
    if (retryInterrupted([&] {
          return calls->rename(place.replacementPath.c_str(), place.path.c_str());
        }) != 0) {
      const int code = codeFor(errno, Direction::Writing);
      if (directoryFd >= 0) closeDescriptor(directoryFd);
      return code;
    }
    removalPending = 0;
    place.replacementPath.clear();
  }
  if (directoryFd < 0) return 0;

  // Some file systems cannot sync a directory; they say so with EINVAL.
  int code = 0;
  if (retryInterrupted([&] { return calls->fsync(directoryFd); }) != 0 && errno != EINVAL &&
      errno != ENOTSUP) {
    code = codeFor(errno, Direction::Writing);
  }
  closeDescriptor(directoryFd);
  return code;
}

void discardReplacement(Handle& replacement, ListPlace& place) {
  if (replacement != NoHandle) {
    closeDescriptor(replacement);
    replacement = NoHandle;
  }
  if (place.replacementPath.empty()) return;
  InterruptsHeld held;
  retryInterrupted([&] { return calls->unlink(place.replacementPath.c_str()); });
  removalPending = 0;
  place.replacementPath.clear();
}

void closeList(Handle& list) {
  if (list == NoHandle) return;
  closeDescriptor(list);
  list = NoHandle;
}

}  // namespace

const PosixCalls& realPosixCalls() { return realCalls; }

void usePosixCalls(const PosixCalls& replacement) { calls = &replacement; }

int openList(const char* name) { return openList(name, place, listHandle); }

int readList(char* buffer, std::size_t size, std::size_t& got) {
  return readSome(listHandle, buffer, size, got);
}

int createNewList() { return createReplacement(listHandle, place, newListHandle); }

int writeNewList(const char* bytes, std::size_t size) {
  return writeAll(newListHandle, bytes, size);
}

int commitNewList() { return commitReplacement(newListHandle, listHandle, place); }

void discardNewList() { discardReplacement(newListHandle, place); }

void releaseList() { closeList(listHandle); }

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
