// The tool with a fault injected into its system calls, for the fault
// injection test. Which call fails, and how, comes from the environment:
//   ADDON_TOGGLE_FAULT="K ERROR MODE": the K-th call fails with ERROR (ENOSPC,
//     EIO, EACCES or, on POSIX systems, EINTR; on Windows the nearest Win32
//     errors); MODE "once" fails that call alone, "onward" every call from it on.
//   ADDON_TOGGLE_FAULT_LOG=PATH: each call is logged there as "N name", with
//     " FAILED" after the ones that were made to fail and " ERR" after those
//     that the system itself failed.
// A close that is made to fail still closes, as it does on Linux: a handle
// left open would be a fault no system produces.

#ifdef _WIN32
#include <windows.h>

#include "textio/win32_calls.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "textio/posix_calls.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addon_list/addon_list_toggle.h"

namespace {

int failAt = 0;
int failError = 0;
bool failOnward = false;
int callCount = 0;

[[noreturn]] void unknownError(const std::string& name) {
  std::fprintf(stderr, "no such error here: %s\n", name.c_str());
  std::exit(125);
}

#ifdef _WIN32

const textio::platform::Win32Calls& real() { return textio::platform::realWin32Calls(); }
HANDLE logFile = INVALID_HANDLE_VALUE;

void writeLog(const std::string& line) {
  DWORD written = 0;
  if (logFile != INVALID_HANDLE_VALUE) {
    real().WriteFile(logFile, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

void openLog(const char* path) {
  const std::wstring widePath(path, path + std::strlen(path));
  logFile = real().CreateFileW(widePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void setError() { SetLastError(static_cast<DWORD>(failError)); }

// Logging must not disturb the error the caller is about to look at.
class ErrorKept {
 public:
  ErrorKept() : error_(GetLastError()) {}
  ~ErrorKept() { SetLastError(error_); }

 private:
  DWORD error_;
};

int errorNamed(const std::string& name) {
  if (name == "ENOSPC") return ERROR_DISK_FULL;
  if (name == "EIO") return ERROR_WRITE_FAULT;
  if (name == "EACCES") return ERROR_ACCESS_DENIED;
  unknownError(name);
}

#else

const textio::platform::PosixCalls& real() { return textio::platform::realPosixCalls(); }
int logFd = -1;

void writeLog(const std::string& line) {
  if (logFd >= 0) real().write(logFd, line.data(), line.size());
}

void openLog(const char* path) {
  logFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void setError() { errno = failError; }

// Logging must not disturb the error the caller is about to look at.
class ErrorKept {
 public:
  ErrorKept() : error_(errno) {}
  ~ErrorKept() { errno = error_; }

 private:
  int error_;
};

int errorNamed(const std::string& name) {
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EIO") return EIO;
  if (name == "EACCES") return EACCES;
  if (name == "EINTR") return EINTR;
  unknownError(name);
}

#endif

bool mustFail(int call) { return failAt > 0 && (call == failAt || (failOnward && call > failAt)); }

void logCall(int call, const char* name, const char* outcome) {
  const ErrorKept kept;
  writeLog(std::to_string(call) + " " + name + outcome + "\n");
}

#define WRAP(name, failed, params, args)                    \
  auto faulty_##name params {                               \
    const int call = ++callCount;                           \
    if (mustFail(call)) {                                   \
      logCall(call, #name, " FAILED");                      \
      setError();                                           \
      return failed;                                        \
    }                                                       \
    const auto result = real().name args;                   \
    logCall(call, #name, result == (failed) ? " ERR" : ""); \
    return result;                                          \
  }

// Closes whether or not it is made to fail.
#define WRAP_CLOSE(name, failed, params, args)              \
  auto faulty_##name params {                               \
    const int call = ++callCount;                           \
    const auto result = real().name args;                   \
    if (mustFail(call)) {                                   \
      logCall(call, #name, " FAILED");                      \
      setError();                                           \
      return failed;                                        \
    }                                                       \
    logCall(call, #name, result == (failed) ? " ERR" : ""); \
    return result;                                          \
  }

#ifdef _WIN32

WRAP(CreateFileW, INVALID_HANDLE_VALUE,
     (LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t),
     (n, a, s, sa, d, f, t))
WRAP(ReadFile, BOOL{FALSE}, (HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED o),
     (h, b, n, got, o))
WRAP(WriteFile, BOOL{FALSE}, (HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED o),
     (h, b, n, put, o))
WRAP_CLOSE(CloseHandle, BOOL{FALSE}, (HANDLE h), (h))
WRAP(GetFileAttributesW, DWORD{INVALID_FILE_ATTRIBUTES}, (LPCWSTR n), (n))
WRAP(GetFinalPathNameByHandleW, DWORD{0}, (HANDLE h, LPWSTR p, DWORD n, DWORD f), (h, p, n, f))
WRAP(FlushFileBuffers, BOOL{FALSE}, (HANDLE h), (h))
WRAP(MoveFileExW, BOOL{FALSE}, (LPCWSTR a, LPCWSTR b, DWORD f), (a, b, f))
WRAP(DeleteFileW, BOOL{FALSE}, (LPCWSTR n), (n))
WRAP(GetFileType, DWORD{FILE_TYPE_UNKNOWN}, (HANDLE h), (h))

const textio::platform::Win32Calls faultyCalls = {
    faulty_CreateFileW,      faulty_ReadFile,           faulty_WriteFile,
    faulty_CloseHandle,      faulty_GetFileAttributesW, faulty_GetFinalPathNameByHandleW,
    faulty_FlushFileBuffers, faulty_MoveFileExW,        faulty_DeleteFileW,
    faulty_GetFileType,
};
void useFaultyCalls() { textio::platform::useWin32Calls(faultyCalls); }

#else

WRAP(open, -1, (const char* p, int f, mode_t m), (p, f, m))
WRAP(read, ssize_t{-1}, (int fd, void* b, size_t n), (fd, b, n))
WRAP(write, ssize_t{-1}, (int fd, const void* b, size_t n), (fd, b, n))
WRAP_CLOSE(close, -1, (int fd), (fd))
WRAP(stat, -1, (const char* p, struct stat* s), (p, s))
WRAP(lstat, -1, (const char* p, struct stat* s), (p, s))
WRAP(fstat, -1, (int fd, struct stat* s), (fd, s))
WRAP(realpath, static_cast<char*>(nullptr), (const char* p, char* r), (p, r))
WRAP(faccessat, -1, (int d, const char* p, int m, int f), (d, p, m, f))
WRAP(flock, -1, (int fd, int op), (fd, op))
WRAP(fchown, -1, (int fd, uid_t u, gid_t g), (fd, u, g))
WRAP(fchmod, -1, (int fd, mode_t m), (fd, m))
WRAP(fsync, -1, (int fd), (fd))
WRAP(rename, -1, (const char* a, const char* b), (a, b))
WRAP(unlink, -1, (const char* p), (p))
WRAP(openat, -1, (int d, const char* p, int f, mode_t m), (d, p, f, m))
WRAP(readlinkat, ssize_t{-1}, (int d, const char* p, char* b, size_t n), (d, p, b, n))
WRAP(fstatat, -1, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
WRAP(statx, -1, (int d, const char* p, int f, unsigned m, struct statx* s), (d, p, f, m, s))
WRAP(renameat, -1, (int d, const char* a, int e, const char* b), (d, a, e, b))
WRAP(unlinkat, -1, (int d, const char* p, int f), (d, p, f))
WRAP(fdopendir, static_cast<DIR*>(nullptr), (int fd), (fd))
WRAP(readdir, static_cast<dirent*>(nullptr), (DIR * d), (d))
WRAP_CLOSE(closedir, -1, (DIR * d), (d))
WRAP(pread, ssize_t{-1}, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
WRAP(pwrite, ssize_t{-1}, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
WRAP(ftruncate, -1, (int fd, off_t n), (fd, n))
WRAP(fallocate, -1, (int fd, int m, off_t o, off_t n), (fd, m, o, n))
WRAP(syncfs, -1, (int fd), (fd))
WRAP(flistxattr, ssize_t{-1}, (int fd, char* b, size_t n), (fd, b, n))
WRAP(fgetxattr, ssize_t{-1}, (int fd, const char* k, void* v, size_t n), (fd, k, v, n))
WRAP(fsetxattr, -1, (int fd, const char* k, const void* v, size_t n, int f), (fd, k, v, n, f))
WRAP(fremovexattr, -1, (int fd, const char* k), (fd, k))

const textio::platform::PosixCalls faultyCalls = {
    faulty_open,      faulty_read,       faulty_write,        faulty_close,     faulty_stat,
    faulty_lstat,     faulty_fstat,      faulty_realpath,     faulty_faccessat, faulty_flock,
    faulty_fchown,    faulty_fchmod,     faulty_fsync,        faulty_rename,    faulty_unlink,
    faulty_openat,    faulty_readlinkat, faulty_fstatat,      faulty_statx,     faulty_renameat,
    faulty_unlinkat,  faulty_fdopendir,  faulty_readdir,      faulty_closedir,  faulty_pread,
    faulty_pwrite,    faulty_ftruncate,  faulty_fallocate,    faulty_syncfs,    faulty_flistxattr,
    faulty_fgetxattr, faulty_fsetxattr,  faulty_fremovexattr,
};
void useFaultyCalls() { textio::platform::usePosixCalls(faultyCalls); }

#endif

void readFaultPlan() {
  if (const char* plan = std::getenv("ADDON_TOGGLE_FAULT")) {
    char error[16] = "";
    char mode[16] = "";
    if (std::sscanf(plan, "%d %15s %15s", &failAt, error, mode) != 3) std::exit(125);
    failError = errorNamed(error);
    failOnward = std::strcmp(mode, "onward") == 0;
  }
  if (const char* log = std::getenv("ADDON_TOGGLE_FAULT_LOG")) openLog(log);
}

}  // namespace

int main() {
  readFaultPlan();
  useFaultyCalls();
  addon_list::AddonListToggle();
  return 0;
}
