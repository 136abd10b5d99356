#pragma once
// The system calls the POSIX file layer makes, gathered in one table so that a
// test can put a wrapper in front of them and fail any call on demand. The tool
// itself only ever uses the real calls.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace posix {

struct PosixCalls {
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*flock)(int fd, int operation);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  // Everything about the list's place goes through directory descriptors, so
  // that no path is ever longer than one name.
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  ssize_t (*readlinkat)(int dirFd, const char* path, char* target, size_t size);
  int (*fstatat)(int dirFd, const char* path, struct stat* info, int flags);
  int (*statx)(int dirFd, const char* path, int flags, unsigned mask, struct statx* info);
  int (*renameat)(int fromDirFd, const char* from, int toDirFd, const char* to);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  // A directory's entries, as many as fit in size bytes from where the last
  // call stopped; 0 at the end.
  ssize_t (*getdents64)(int fd, void* entries, size_t size);
  // Writing the list in place.
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t size, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*fallocate)(int fd, int mode, off_t offset, off_t size);
  int (*syncfs)(int fd);
  int (*fstatfs)(int fd, struct statfs* info);
  // What the list carries besides its bytes: ACLs and every other attribute.
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // Inode flags and the project id (FS_IOC_GETFLAGS and SETFLAGS,
  // FS_IOC_FSGETXATTR and FSSETXATTR), which no attribute call reaches.
  int (*ioctl)(int fd, unsigned long request, void* argument);
};

const PosixCalls& realPosixCalls();

// Routes every later call of the file layer through calls, which must outlive
// the run.
void usePosixCalls(const PosixCalls& calls);

}  // namespace posix
