// The real system calls, and the table the layer uses: these, or a test's
// wrappers.

#include "posix/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace posix {
namespace {

// The C library declares these with extra arguments or overloads that no
// function pointer of the table's type can take as they are.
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
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .fstat = ::fstat,
    .flock = ::flock,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .fsync = ::fsync,
    .openat = openAtPath,
    .readlinkat = ::readlinkat,
    .fstatat = ::fstatat,
    .statx = statxPath,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .getdents64 = ::getdents64,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .ftruncate = ::ftruncate,
    .fallocate = ::fallocate,
    .syncfs = ::syncfs,
    .fstatfs = ::fstatfs,
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .ioctl = ioctlCall,
};
const PosixCalls* callsInUse = &realCalls;

}  // namespace

const PosixCalls& calls() { return *callsInUse; }

const PosixCalls& realPosixCalls() { return realCalls; }

void usePosixCalls(const PosixCalls& replacement) { callsInUse = &replacement; }

int closeDescriptor(Handle fd) {
  if (calls().close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void closeIfOpen(Handle& fd) {
  if (fd == NoHandle) return;
  closeDescriptor(fd);
  fd = NoHandle;
}

}  // namespace posix
