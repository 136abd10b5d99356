// The tool with every call of its file layer recorded, for the crash
// simulation test. ADDON_TOGGLE_CRASH_LOG=PATH names the log; each line is one
// change the run made to files, names or what is on the disk, in the order the
// calls returned, in the words of the test's persistence model:
//
//   name-create DIR NAME FILE MODE   NAME now means the new file FILE
//   name-link DIR NAME FILE          NAME now also means the existing FILE
//   name-rename DIR NAME DIR NAME    the first name moved over the second
//   name-unlink DIR NAME             NAME is gone
//   write FILE OFFSET BYTES          BYTES stored at OFFSET
//   truncate FILE SIZE               FILE cut or extended to SIZE bytes
//   set-attr FILE KEY VALUE          mode, owner or an extended attribute
//   remove-attr FILE KEY             an extended attribute taken away
//   sync-file FILE                   FILE's bytes and attributes are on the disk
//   sync-dir DIR                     DIR's names are on the disk
//   sync-fs DEVICE                   everything on DEVICE is on the disk
//
// FILE and DIR are DEVICE:INODE; NAME, BYTES and VALUE are hexadecimal, so
// that any byte can stand in them. A failed call records nothing: it may have
// changed nothing, and a failed sync promises nothing. Calls that change
// nothing on the disk (reads, looks, locks, closes) pass straight through.
//
// Every entry of the call table must be classified here: the recorder refuses
// to run when one is not, so a call added to the file layer cannot change
// files behind the simulator's back.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addon_list/addon_list_toggle.h"
#include "posix/posix_calls.h"

namespace {

using posix::PosixCalls;

const PosixCalls& real() { return posix::realPosixCalls(); }

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "crash recorder: %s\n", why.c_str());
  std::abort();
}

// --- The log -------------------------------------------------------------------

int logFd = -1;

// Logging must not disturb the error the caller is about to look at.
class ErrorKept {
 public:
  ErrorKept() : error_(errno) {}
  ~ErrorKept() { errno = error_; }

 private:
  int error_;
};

std::string hex(const void* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* byte = static_cast<const unsigned char*>(bytes);
  std::string text;
  text.reserve(size * 2 + 1);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[byte[i] >> 4];
    text += digits[byte[i] & 15];
  }
  return text.empty() ? "-" : text;  // a field is never empty
}

std::string hex(const std::string& text) { return hex(text.data(), text.size()); }

void logLine(const std::string& line) {
  const std::string terminated = line + "\n";
  const char* rest = terminated.data();
  std::size_t left = terminated.size();
  while (left > 0) {
    const ssize_t count = real().write(logFd, rest, left);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) refuse("cannot write the log");
    rest += count;
    left -= static_cast<std::size_t>(count);
  }
}

std::string identity(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string identityOfFd(int fd, struct stat* infoOut = nullptr) {
  struct stat info {};
  if (real().fstat(fd, &info) != 0) refuse("cannot fstat descriptor " + std::to_string(fd));
  if (infoOut != nullptr) *infoOut = info;
  return identity(info);
}

// A name as the model sees it: the directory it is in, and its last part.
struct ResolvedName {
  std::string directory;
  std::string name;
};

ResolvedName resolveAt(int dirFd, const char* path) {
  const std::string text(path);
  const auto slash = text.rfind('/');
  std::string directoryPath;
  if (slash == std::string::npos) {
    directoryPath = ".";
  } else {
    directoryPath = slash == 0 ? "/" : text.substr(0, slash);
  }
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  struct stat info {};
  if (real().fstatat(dirFd, directoryPath.c_str(), &info, 0) != 0)
    refuse("cannot find the directory of " + text);
  return {identity(info), name};
}

// --- The model's operations, one helper each ------------------------------------
// A call added to the table maps onto these in a few lines: a call that names
// a file resolves the name with resolveAt, linkat is nameLinked, fdatasync is
// synced. Helpers no call of today's table needs are kept ready for those.

void nameCreated(const ResolvedName& where, int fd) {
  struct stat info {};
  const std::string file = identityOfFd(fd, &info);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
  logLine("name-create " + where.directory + " " + hex(where.name) + " " + file + " " + mode);
}

[[maybe_unused]] void nameLinked(const ResolvedName& where, const std::string& file) {
  logLine("name-link " + where.directory + " " + hex(where.name) + " " + file);
}

void nameRenamed(const ResolvedName& from, const ResolvedName& to) {
  logLine("name-rename " + from.directory + " " + hex(from.name) + " " + to.directory + " " +
          hex(to.name));
}

void nameUnlinked(const ResolvedName& where) {
  logLine("name-unlink " + where.directory + " " + hex(where.name));
}

void wroteAt(int fd, off_t offset, const void* bytes, std::size_t size) {
  if (size == 0) return;
  logLine("write " + identityOfFd(fd) + " " + std::to_string(offset) + " " + hex(bytes, size));
}

void truncated(const std::string& file, off_t size) {
  logLine("truncate " + file + " " + std::to_string(size));
}

void attributeSet(const std::string& file, const std::string& key, const std::string& value) {
  logLine("set-attr " + file + " " + key + " " + hex(value));
}

void attributeRemoved(const std::string& file, const std::string& key) {
  logLine("remove-attr " + file + " " + key);
}

// fsync and fdatasync: a directory's names or a file's bytes.
void synced(int fd) {
  struct stat info {};
  const std::string object = identityOfFd(fd, &info);
  logLine((S_ISDIR(info.st_mode) ? "sync-dir " : "sync-file ") + object);
}

void fileSystemSynced(int fd) {
  struct stat info {};
  identityOfFd(fd, &info);
  logLine("sync-fs " + std::to_string(info.st_dev));
}

// --- The wrappers ----------------------------------------------------------------

// Changes nothing on the disk: reads, looks at names, locks. A close is not a
// sync on POSIX systems, so it belongs here too.
#define PASS_THROUGH(name, params, args) \
  auto recorded_##name params { return real().name args; }

PASS_THROUGH(read, (int fd, void* b, size_t n), (fd, b, n))
PASS_THROUGH(close, (int fd), (fd))
PASS_THROUGH(fstat, (int fd, struct stat* s), (fd, s))
PASS_THROUGH(flock, (int fd, int op), (fd, op))
PASS_THROUGH(readlinkat, (int d, const char* p, char* b, size_t n), (d, p, b, n))
PASS_THROUGH(fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
PASS_THROUGH(statx, (int d, const char* p, int f, unsigned m, struct statx* s), (d, p, f, m, s))
PASS_THROUGH(getdents64, (int fd, void* e, size_t n), (fd, e, n))
PASS_THROUGH(pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
PASS_THROUGH(flistxattr, (int fd, char* b, size_t n), (fd, b, n))
PASS_THROUGH(fgetxattr, (int fd, const char* k, void* v, size_t n), (fd, k, v, n))

int recorded_openat(int dirFd, const char* path, int flags, mode_t mode) {
  struct stat before {};
  const bool existed = real().fstatat(dirFd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if ((flags & O_CREAT) && existed && S_ISLNK(before.st_mode)) {
    struct stat target {};
    if (real().fstatat(dirFd, path, &target, 0) != 0)
      refuse("creating through a dangling link is not modelled");
  }
  const int fd = real().openat(dirFd, path, flags, mode);
  if (fd < 0) return fd;
  const ErrorKept kept;
  if ((flags & O_CREAT) && !existed) nameCreated(resolveAt(dirFd, path), fd);
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) truncated(identityOfFd(fd), 0);
  return fd;
}

ssize_t recorded_write(int fd, const void* bytes, size_t size) {
  const off_t offset = (::fcntl(fd, F_GETFL) & O_APPEND) ? -1 : ::lseek(fd, 0, SEEK_CUR);
  const ssize_t count = real().write(fd, bytes, size);
  if (count <= 0) return count;
  const ErrorKept kept;
  struct stat after {};
  identityOfFd(fd, &after);
  wroteAt(fd, offset >= 0 ? offset : after.st_size - count, bytes, static_cast<size_t>(count));
  return count;
}

ssize_t recorded_pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  const ssize_t count = real().pwrite(fd, bytes, size, offset);
  if (count <= 0) return count;
  const ErrorKept kept;
  wroteAt(fd, offset, bytes, static_cast<size_t>(count));
  return count;
}

int recorded_ftruncate(int fd, off_t size) {
  const int result = real().ftruncate(fd, size);
  if (result != 0) return result;
  const ErrorKept kept;
  truncated(identityOfFd(fd), size);
  return result;
}

// Reserving room changes no byte; growing the file is a truncation upwards.
// The other modes (punching holes, collapsing ranges) are not modelled.
int recorded_fallocate(int fd, int mode, off_t offset, off_t size) {
  if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE)
    refuse("fallocate mode " + std::to_string(mode) + " is not modelled");
  struct stat before {};
  identityOfFd(fd, &before);
  const int result = real().fallocate(fd, mode, offset, size);
  if (result != 0) return result;
  const ErrorKept kept;
  struct stat after {};
  const std::string file = identityOfFd(fd, &after);
  if (after.st_size != before.st_size) truncated(file, after.st_size);
  return result;
}

// Asks, changes nothing.
int recorded_fstatfs(int fd, struct statfs* info) { return real().fstatfs(fd, info); }

int recorded_syncfs(int fd) {
  const int result = real().syncfs(fd);
  if (result != 0) return result;
  const ErrorKept kept;
  fileSystemSynced(fd);
  return result;
}

int recorded_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const int result = real().fsetxattr(fd, name, value, size, flags);
  if (result != 0) return result;
  const ErrorKept kept;
  attributeSet(identityOfFd(fd), "xattr:" + hex(std::string(name)),
               std::string(static_cast<const char*>(value), size));
  return result;
}

int recorded_fremovexattr(int fd, const char* name) {
  const int result = real().fremovexattr(fd, name);
  if (result != 0) return result;
  const ErrorKept kept;
  attributeRemoved(identityOfFd(fd), "xattr:" + hex(std::string(name)));
  return result;
}

int recorded_fchown(int fd, uid_t owner, gid_t group) {
  const int result = real().fchown(fd, owner, group);
  if (result != 0) return result;
  const ErrorKept kept;
  struct stat info {};
  const std::string file = identityOfFd(fd, &info);
  attributeSet(file, "owner", std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid));
  // Changing the owner may clear set-id bits.
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
  attributeSet(file, "mode", mode);
  return result;
}

int recorded_fchmod(int fd, mode_t mode) {
  const int result = real().fchmod(fd, mode);
  if (result != 0) return result;
  const ErrorKept kept;
  struct stat info {};
  const std::string file = identityOfFd(fd, &info);
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
  attributeSet(file, "mode", text);
  return result;
}

int recorded_fsync(int fd) {
  const int result = real().fsync(fd);
  if (result != 0) return result;
  const ErrorKept kept;
  synced(fd);
  return result;
}

int recorded_renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  // Resolved first: afterwards the old name means nothing.
  const ResolvedName source = resolveAt(fromDirFd, from);
  const ResolvedName target = resolveAt(toDirFd, to);
  const int result = real().renameat(fromDirFd, from, toDirFd, to);
  if (result != 0) return result;
  const ErrorKept kept;
  nameRenamed(source, target);
  return result;
}

int recorded_unlinkat(int dirFd, const char* path, int flags) {
  const ResolvedName where = resolveAt(dirFd, path);
  const int result = real().unlinkat(dirFd, path, flags);
  if (result != 0) return result;
  const ErrorKept kept;
  nameUnlinked(where);
  return result;
}

// Inode flags and the project id are attributes of the file; reading them
// changes nothing. Any other request but a clone is one the model knows
// nothing of.
int recorded_ioctl(int fd, unsigned long request, void* argument) {
  // Blocks shared between files are no part of the model: here no file
  // system clones, and a run writes every byte of its new list.
  if (request == FICLONE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (request == FS_IOC_GETFLAGS || request == FS_IOC_FSGETXATTR)
    return real().ioctl(fd, request, argument);
  if (request != FS_IOC_SETFLAGS && request != FS_IOC_FSSETXATTR)
    refuse("an ioctl the recorder does not know: " + std::to_string(request));
  const int result = real().ioctl(fd, request, argument);
  if (result != 0) return result;
  const ErrorKept kept;
  if (request == FS_IOC_SETFLAGS) {
    attributeSet(identityOfFd(fd), "flags", std::to_string(*static_cast<const int*>(argument)));
  } else {
    attributeSet(identityOfFd(fd), "project",
                 std::to_string(static_cast<const struct fsxattr*>(argument)->fsx_projid));
  }
  return result;
}

// Every entry, each with its wrapper. The count makes a new entry in
// posix_calls.h stop this build until it is classified here.
constexpr std::size_t ClassifiedEntries = 26;
static_assert(sizeof(PosixCalls) == ClassifiedEntries * sizeof(void (*)()),
              "posix_calls.h has a call the crash recorder does not classify: add a wrapper "
              "to crash_recorder_main.cc that logs what it changes on the disk");

const PosixCalls recordingCalls = {
    .read = recorded_read,
    .write = recorded_write,
    .close = recorded_close,
    .fstat = recorded_fstat,
    .flock = recorded_flock,
    .fchown = recorded_fchown,
    .fchmod = recorded_fchmod,
    .fsync = recorded_fsync,
    .openat = recorded_openat,
    .readlinkat = recorded_readlinkat,
    .fstatat = recorded_fstatat,
    .statx = recorded_statx,
    .renameat = recorded_renameat,
    .unlinkat = recorded_unlinkat,
    .getdents64 = recorded_getdents64,
    .pread = recorded_pread,
    .pwrite = recorded_pwrite,
    .ftruncate = recorded_ftruncate,
    .fallocate = recorded_fallocate,
    .syncfs = recorded_syncfs,
    .fstatfs = recorded_fstatfs,
    .flistxattr = recorded_flistxattr,
    .fgetxattr = recorded_fgetxattr,
    .fsetxattr = recorded_fsetxattr,
    .fremovexattr = recorded_fremovexattr,
    .ioctl = recorded_ioctl,
};

// An entry still holding the real call was not wrapped, so what it changes
// would not be in the log.
void refuseUnclassifiedEntries(const PosixCalls& calls) {
  constexpr std::size_t entries = sizeof(PosixCalls) / sizeof(void (*)());
  std::uintptr_t wrapped[entries];
  std::uintptr_t original[entries];
  std::memcpy(wrapped, &calls, sizeof wrapped);
  std::memcpy(original, &real(), sizeof original);
  for (std::size_t i = 0; i < entries; ++i) {
    if (wrapped[i] == original[i] || wrapped[i] == 0) {
      refuse("entry " + std::to_string(i) +
             " of posix_calls.h is not classified; wrap it in crash_recorder_main.cc");
    }
  }
}

}  // namespace

int main() {
  const char* logPath = std::getenv("ADDON_TOGGLE_CRASH_LOG");
  if (logPath == nullptr) refuse("ADDON_TOGGLE_CRASH_LOG names no log");
  logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) refuse(std::string("cannot open the log ") + logPath);
  refuseUnclassifiedEntries(recordingCalls);
  posix::usePosixCalls(recordingCalls);
  addon_list::AddonListToggle();
  return 0;
}
