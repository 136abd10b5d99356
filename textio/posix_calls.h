#pragma once
// The system calls the POSIX file layer makes, gathered in one table so that a
// test can put a wrapper in front of them and fail any call on demand. The tool
// itself only ever uses the real calls.

#include <sys/stat.h>
#include <sys/types.h>

namespace textio::platform {

struct PosixCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* info);
  int (*lstat)(const char* path, struct stat* info);
  int (*fstat)(int fd, struct stat* info);
  char* (*realpath)(const char* path, char* resolved);
  int (*faccessat)(int dirFd, const char* path, int mode, int flags);
  int (*flock)(int fd, int operation);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

const PosixCalls& realPosixCalls();

// Routes every later call of the file layer through calls, which must outlive
// the run.
void usePosixCalls(const PosixCalls& calls);

}  // namespace textio::platform
