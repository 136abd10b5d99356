// The tool with a fault injected into its system calls, for the fault
// injection test. Which call fails, and how, comes from the environment:
//   ADDON_TOGGLE_FAULT="K KIND MODE": the K-th call fails with KIND (ENOSPC,
//     EIO, EACCES, ENOTCONN or, on POSIX systems, EINTR; on Windows the
//     nearest Win32 errors), or, for KIND SHORT, the K-th call, if it is a write, stores only
//     half the bytes it was asked to and says so, as a write to a nearly full
//     disk does; for KIND SIGTERM (POSIX systems), SIGTERM is sent to the
//     tool right before the K-th call, which then runs as usual. MODE "once"
//     hits that call alone, "onward" every call from it on.
//   ADDON_TOGGLE_KILL_AFTER="NAME FILE" (POSIX systems): the tool kills
//     itself with SIGKILL right after its first call NAME on FILE (as the log
//     names them) has succeeded, as a run dies at that very point.
//   ADDON_TOGGLE_STEP=1 (POSIX systems): the tool stops itself (SIGSTOP)
//     after every call, so that a test sees each state a run passes through.
//   ADDON_TOGGLE_FAULT_LOG=PATH: each call is logged there as
//     "N name file outcome path": file is what the call works on, "list" (the
//     list, or the file a link to it names), "new" (the new list), "dir" (a
//     directory), "clone" (the unnamed clone a list is read from) or "other"; outcome is "ok",
//     "FAILED" (made to fail), "SHORT" (made to store less) or "ERR" (failed by the system itself);
//     path, for calls that take one, is the rest of the line.
//   On Windows, ADDON_TOGGLE_BEFORE_VISTA=1: the calls Windows XP lacks are
//     missing, as there; ADDON_TOGGLE_TICKS_TO_WRAP=N: GetTickCount wraps to 0
//     N milliseconds after its first reading (it is neither counted nor
//     failed: it cannot fail).
// A close that is made to fail still closes, as it does on Linux: a handle
// left open would be a fault no system produces.

#ifdef _WIN32
#include <windows.h>

#include "win32/win32_calls.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "posix/posix_calls.h"
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "addon_list/addon_list_toggle.h"

namespace {

enum class Kind { None, Error, Short, Signal };

Kind faultKind = Kind::None;
int failAt = 0;
std::string failErrorName;
bool failOnward = false;
int callCount = 0;
bool stepping = false;
std::string killAfterName;
std::string killAfterFile;

[[noreturn]] void badPlan(const std::string& why) {
  std::fprintf(stderr, "bad ADDON_TOGGLE_FAULT: %s\n", why.c_str());
  std::exit(125);
}

// What each open handle is, so that calls on it can be logged by the file
// they work on rather than by a number.
std::map<std::intptr_t, const char*> openFiles;

const char* fileOpenedAs(std::intptr_t handle) {
  const auto known = openFiles.find(handle);
  return known == openFiles.end() ? "other" : known->second;
}

// The new list is the only file whose name holds the tool's own mark.
template <typename Char>
const char* fileNamed(const Char* path) {
  const std::basic_string<Char> name(path);
  const std::basic_string<Char> mark = {'.', 'a', 'd', 'd', 'o', 'n', '-',
                                        't', 'o', 'g', 'g', 'l', 'e', '.'};
  return name.find(mark) != std::basic_string<Char>::npos ? "new" : "list";
}

// Test paths are plain ASCII; anything else is logged as '?'.
template <typename Char>
std::string loggable(const Char* path) {
  std::string text;
  for (; path != nullptr && *path != 0; ++path) {
    text += *path > 0 && *path < 0x7f ? static_cast<char>(*path) : '?';
  }
  return text;
}

#ifdef _WIN32

const win32::Win32Calls& real() { return win32::realWin32Calls(); }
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

unsigned long lastError() { return GetLastError(); }
void setLastError(unsigned long error) { SetLastError(static_cast<DWORD>(error)); }

// Windows tells a read fault from a write fault by the error itself.
unsigned long injectedError(const char* call) {
  if (failErrorName == "ENOSPC") return ERROR_DISK_FULL;
  if (failErrorName == "EIO") {
    return std::strcmp(call, "ReadFile") == 0 ? ERROR_READ_FAULT : ERROR_WRITE_FAULT;
  }
  if (failErrorName == "EACCES") return ERROR_ACCESS_DENIED;
  if (failErrorName == "ENOTCONN") return ERROR_UNEXP_NET_ERR;
  badPlan("no such error here: " + failErrorName);
}

bool sendsSignals() { return false; }
void sendEndingSignal() {}
void killSelf() {}
void stopSelf() {}

#else

const posix::PosixCalls& real() { return posix::realPosixCalls(); }
int logFd = -1;

void writeLog(const std::string& line) {
  if (logFd >= 0) real().write(logFd, line.data(), line.size());
}

void openLog(const char* path) {
  logFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

unsigned long lastError() { return static_cast<unsigned long>(errno); }
void setLastError(unsigned long error) { errno = static_cast<int>(error); }

unsigned long injectedError(const char*) {
  if (failErrorName == "ENOSPC") return ENOSPC;
  if (failErrorName == "EIO") return EIO;
  if (failErrorName == "EACCES") return EACCES;
  if (failErrorName == "ENOTCONN") return ENOTCONN;
  if (failErrorName == "EINTR") return EINTR;
  badPlan("no such error here: " + failErrorName);
}

bool sendsSignals() { return true; }
void sendEndingSignal() { ::kill(::getpid(), SIGTERM); }
void killSelf() { ::kill(::getpid(), SIGKILL); }
void stopSelf() { ::kill(::getpid(), SIGSTOP); }

#endif

bool isHit(int call) { return failAt > 0 && (call == failAt || (failOnward && call > failAt)); }

void logCall(int call, const char* name, const char* file, const char* outcome,
             const std::string& path) {
  // Logging must not disturb the error the caller is about to look at.
  const unsigned long kept = lastError();
  writeLog(std::to_string(call) + " " + name + " " + file + " " + outcome +
           (path.empty() ? "" : " " + path) + "\n");
  setLastError(kept);
}

// How a wrapped call behaves when it is hit by an error.
enum class WhenFailed { Skipped, StillDone };  // StillDone: a close closes anyway

// One call through the fault plan: counted, logged, and failed, shortened or
// passed to the real call. shortened is what a SHORT fault runs instead of the
// real call (nullptr where the call stores nothing).
template <typename Result, typename RealCall, typename ShortCall = std::nullptr_t>
Result throughPlan(const char* name, const char* file, const std::string& path, Result failed,
                   WhenFailed whenFailed, RealCall realCall, ShortCall shortened = nullptr) {
  const int call = ++callCount;
  if (isHit(call) && faultKind == Kind::Signal) sendEndingSignal();
  if (isHit(call) && faultKind == Kind::Error) {
    if (whenFailed == WhenFailed::StillDone) realCall();
    logCall(call, name, file, "FAILED", path);
    setLastError(injectedError(name));
    return failed;
  }
  if constexpr (!std::is_same_v<ShortCall, std::nullptr_t>) {
    if (isHit(call) && faultKind == Kind::Short) {
      const Result result = shortened();
      logCall(call, name, file, result == failed ? "ERR" : "SHORT", path);
      return result;
    }
  }
  const Result result = realCall();
  logCall(call, name, file, result == failed ? "ERR" : "ok", path);
  if (result != failed && killAfterName == name && killAfterFile == file) killSelf();
  if (stepping) stopSelf();
  return result;
}

#ifdef _WIN32

std::intptr_t key(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

HANDLE WINAPI faultyCreateFileW(LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d,
                                DWORD f, HANDLE t) {
  const char* file = (f & FILE_FLAG_BACKUP_SEMANTICS) ? "dir" : fileNamed(n);
  const HANDLE handle =
      throughPlan("CreateFileW", file, loggable(n), INVALID_HANDLE_VALUE, WhenFailed::Skipped,
                  [&] { return real().CreateFileW(n, a, s, sa, d, f, t); });
  if (handle != INVALID_HANDLE_VALUE) openFiles[key(handle)] = file;
  return handle;
}
BOOL WINAPI faultyReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED o) {
  return throughPlan("ReadFile", fileOpenedAs(key(h)), "", BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().ReadFile(h, b, n, got, o); });
}
BOOL WINAPI faultyWriteFile(HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED o) {
  return throughPlan(
      "WriteFile", fileOpenedAs(key(h)), "", BOOL{FALSE}, WhenFailed::Skipped,
      [&] { return real().WriteFile(h, b, n, put, o); },
      [&] { return real().WriteFile(h, b, n / 2, put, o); });
}
BOOL WINAPI faultyCloseHandle(HANDLE h) {
  const char* file = fileOpenedAs(key(h));
  openFiles.erase(key(h));
  return throughPlan("CloseHandle", file, "", BOOL{FALSE}, WhenFailed::StillDone,
                     [&] { return real().CloseHandle(h); });
}
DWORD WINAPI faultyGetFileAttributesW(LPCWSTR n) {
  return throughPlan("GetFileAttributesW", fileNamed(n), loggable(n),
                     DWORD{INVALID_FILE_ATTRIBUTES}, WhenFailed::Skipped,
                     [&] { return real().GetFileAttributesW(n); });
}
DWORD WINAPI faultyGetFinalPathNameByHandleW(HANDLE h, LPWSTR p, DWORD n, DWORD f) {
  return throughPlan("GetFinalPathNameByHandleW", fileOpenedAs(key(h)), "", DWORD{0},
                     WhenFailed::Skipped,
                     [&] { return real().GetFinalPathNameByHandleW(h, p, n, f); });
}
BOOL WINAPI faultyFlushFileBuffers(HANDLE h) {
  return throughPlan("FlushFileBuffers", fileOpenedAs(key(h)), "", BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().FlushFileBuffers(h); });
}
BOOL WINAPI faultyMoveFileExW(LPCWSTR a, LPCWSTR b, DWORD f) {
  return throughPlan("MoveFileExW", fileNamed(a), loggable(a), BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().MoveFileExW(a, b, f); });
}
BOOL WINAPI faultyDeleteFileW(LPCWSTR n) {
  return throughPlan("DeleteFileW", fileNamed(n), loggable(n), BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().DeleteFileW(n); });
}
DWORD WINAPI faultyGetFileType(HANDLE h) {
  return throughPlan("GetFileType", fileOpenedAs(key(h)), "", DWORD{FILE_TYPE_UNKNOWN},
                     WhenFailed::Skipped, [&] { return real().GetFileType(h); });
}

BOOL WINAPI faultyGetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION i) {
  return throughPlan("GetFileInformationByHandle", fileOpenedAs(key(h)), "", BOOL{FALSE},
                     WhenFailed::Skipped, [&] { return real().GetFileInformationByHandle(h, i); });
}
BOOL WINAPI faultySetEndOfFile(HANDLE h) {
  return throughPlan("SetEndOfFile", fileOpenedAs(key(h)), "", BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().SetEndOfFile(h); });
}
// The security calls return their error rather than set it; through the plan it
// travels as the last error, like every other call's.
DWORD WINAPI faultyGetSecurityInfo(HANDLE h, SE_OBJECT_TYPE t, SECURITY_INFORMATION w, PSID* o,
                                   PSID* g, PACL* d, PACL* s, PSECURITY_DESCRIPTOR* sd) {
  const BOOL done = throughPlan(
      "GetSecurityInfo", fileOpenedAs(key(h)), "", BOOL{FALSE}, WhenFailed::Skipped, [&] {
        const DWORD error = real().GetSecurityInfo(h, t, w, o, g, d, s, sd);
        SetLastError(error);
        return error == ERROR_SUCCESS ? TRUE : FALSE;
      });
  return done ? ERROR_SUCCESS : GetLastError();
}
DWORD WINAPI faultySetSecurityInfo(HANDLE h, SE_OBJECT_TYPE t, SECURITY_INFORMATION w, PSID o,
                                   PSID g, PACL d, PACL s) {
  const BOOL done = throughPlan("SetSecurityInfo", fileOpenedAs(key(h)), "", BOOL{FALSE},
                                WhenFailed::Skipped, [&] {
                                  const DWORD error = real().SetSecurityInfo(h, t, w, o, g, d, s);
                                  SetLastError(error);
                                  return error == ERROR_SUCCESS ? TRUE : FALSE;
                                });
  return done ? ERROR_SUCCESS : GetLastError();
}
// A search works on the directory, whatever its pattern names.
HANDLE WINAPI faultyFindFirstFileW(LPCWSTR p, LPWIN32_FIND_DATAW f) {
  const HANDLE search =
      throughPlan("FindFirstFileW", "dir", loggable(p), INVALID_HANDLE_VALUE, WhenFailed::Skipped,
                  [&] { return real().FindFirstFileW(p, f); });
  if (search != INVALID_HANDLE_VALUE) openFiles[key(search)] = "dir";
  return search;
}
BOOL WINAPI faultyFindNextFileW(HANDLE h, LPWIN32_FIND_DATAW f) {
  return throughPlan("FindNextFileW", "dir", "", BOOL{FALSE}, WhenFailed::Skipped,
                     [&] { return real().FindNextFileW(h, f); });
}
BOOL WINAPI faultyFindClose(HANDLE h) {
  openFiles.erase(key(h));
  return throughPlan("FindClose", "dir", "", BOOL{FALSE}, WhenFailed::StillDone,
                     [&] { return real().FindClose(h); });
}
DWORD WINAPI faultyGetFullPathNameW(LPCWSTR n, DWORD s, LPWSTR p, LPWSTR* b) {
  return throughPlan("GetFullPathNameW", fileNamed(n), loggable(n), DWORD{0}, WhenFailed::Skipped,
                     [&] { return real().GetFullPathNameW(n, s, p, b); });
}
DWORD WINAPI shiftedGetTickCount() {
  static const DWORD shift = [] {
    const char* ticks = std::getenv("ADDON_TOGGLE_TICKS_TO_WRAP");
    if (ticks == nullptr) return DWORD{0};
    return static_cast<DWORD>(0 - std::strtoul(ticks, nullptr, 10)) - real().GetTickCount();
  }();
  return real().GetTickCount() + shift;
}

// Wine never says that a volume keeps named streams, even on NTFS through
// ntfs-3g, which keeps them; told ADDON_TOGGLE_NAMED_STREAMS=1, the tool
// hears that its list's volume does.
BOOL WINAPI claimedGetVolumeInformationByHandleW(HANDLE h, LPWSTR n, DWORD ns, LPDWORD serial,
                                                 LPDWORD longest, LPDWORD flags, LPWSTR fs,
                                                 DWORD fss) {
  const char* claim = std::getenv("ADDON_TOGGLE_NAMED_STREAMS");
  if (claim != nullptr && *claim == '1') {
    if (flags != nullptr) *flags = FILE_NAMED_STREAMS;
    return TRUE;
  }
  if (real().GetVolumeInformationByHandleW == nullptr) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  return real().GetVolumeInformationByHandleW(h, n, ns, serial, longest, flags, fs, fss);
}

win32::Win32Calls faultyCalls = {
    .CreateFileW = faultyCreateFileW,
    .ReadFile = faultyReadFile,
    .WriteFile = faultyWriteFile,
    .CloseHandle = faultyCloseHandle,
    .GetFileAttributesW = faultyGetFileAttributesW,
    .GetFinalPathNameByHandleW = faultyGetFinalPathNameByHandleW,
    .FlushFileBuffers = faultyFlushFileBuffers,
    .MoveFileExW = faultyMoveFileExW,
    .DeleteFileW = faultyDeleteFileW,
    .GetFileType = faultyGetFileType,
    .GetFileInformationByHandle = faultyGetFileInformationByHandle,
    .SetEndOfFile = faultySetEndOfFile,
    .GetSecurityInfo = faultyGetSecurityInfo,
    .SetSecurityInfo = faultySetSecurityInfo,
    .FindFirstFileW = faultyFindFirstFileW,
    .FindNextFileW = faultyFindNextFileW,
    .FindClose = faultyFindClose,
    .GetFullPathNameW = faultyGetFullPathNameW,
    .GetTickCount = shiftedGetTickCount,
    .GetVolumeInformationByHandleW = claimedGetVolumeInformationByHandleW,
};
void useFaultyCalls() {
  const char* beforeVista = std::getenv("ADDON_TOGGLE_BEFORE_VISTA");
  if (real().GetFinalPathNameByHandleW == nullptr || (beforeVista && *beforeVista == '1'))
    faultyCalls.GetFinalPathNameByHandleW = nullptr;
  win32::useWin32Calls(faultyCalls);
}

#else

ssize_t faultyRead(int fd, void* b, size_t n) {
  return throughPlan("read", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().read(fd, b, n); });
}
ssize_t faultyWrite(int fd, const void* b, size_t n) {
  return throughPlan(
      "write", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
      [&] { return real().write(fd, b, n); }, [&] { return real().write(fd, b, n / 2); });
}
int faultyClose(int fd) {
  const char* file = fileOpenedAs(fd);
  openFiles.erase(fd);
  return throughPlan("close", file, "", -1, WhenFailed::StillDone,
                     [&] { return real().close(fd); });
}
int faultyFstat(int fd, struct stat* s) {
  return throughPlan("fstat", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fstat(fd, s); });
}
int faultyFlock(int fd, int op) {
  return throughPlan("flock", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().flock(fd, op); });
}
int faultyFchown(int fd, uid_t u, gid_t g) {
  return throughPlan("fchown", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fchown(fd, u, g); });
}
int faultyFchmod(int fd, mode_t m) {
  return throughPlan("fchmod", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fchmod(fd, m); });
}
int faultyFsync(int fd) {
  return throughPlan("fsync", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fsync(fd); });
}

// A name taken relative to a directory descriptor, logged as the whole path,
// so that a test can tell which directory a call worked in.
std::string pathAt(int directory, const char* name) {
  if (name == nullptr || name[0] == '/' || directory == AT_FDCWD) return loggable(name);
  char where[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t length = ::readlink(link.c_str(), where, sizeof where);
  if (length <= 0) return loggable(name);
  const std::string base = loggable(std::string(where, static_cast<std::size_t>(length)).c_str());
  return name[0] == '\0' || std::string(name) == "." ? base : base + "/" + loggable(name);
}

int faultyOpenat(int d, const char* p, int f, mode_t m) {
  const char* file = (f & O_TMPFILE) == O_TMPFILE ? "clone"
                     : (f & O_DIRECTORY)          ? "dir"
                                                  : fileNamed(p);
  const int fd = throughPlan("openat", file, pathAt(d, p), -1, WhenFailed::Skipped,
                             [&] { return real().openat(d, p, f, m); });
  if (fd >= 0) openFiles[fd] = file;
  return fd;
}
ssize_t faultyReadlinkat(int d, const char* p, char* b, size_t n) {
  return throughPlan("readlinkat", fileNamed(p), pathAt(d, p), ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().readlinkat(d, p, b, n); });
}
int faultyFstatat(int d, const char* p, struct stat* s, int f) {
  return throughPlan("fstatat", fileNamed(p), pathAt(d, p), -1, WhenFailed::Skipped,
                     [&] { return real().fstatat(d, p, s, f); });
}
int faultyStatx(int d, const char* p, int f, unsigned m, struct statx* s) {
  return throughPlan("statx", *p ? fileNamed(p) : fileOpenedAs(d), pathAt(d, p), -1,
                     WhenFailed::Skipped, [&] { return real().statx(d, p, f, m, s); });
}
int faultyRenameat(int d, const char* a, int e, const char* b) {
  return throughPlan("renameat", fileNamed(a), pathAt(d, a), -1, WhenFailed::Skipped,
                     [&] { return real().renameat(d, a, e, b); });
}
int faultyUnlinkat(int d, const char* p, int f) {
  return throughPlan("unlinkat", fileNamed(p), pathAt(d, p), -1, WhenFailed::Skipped,
                     [&] { return real().unlinkat(d, p, f); });
}
ssize_t faultyGetdents64(int fd, void* e, size_t n) {
  return throughPlan("getdents64", "dir", "", ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().getdents64(fd, e, n); });
}
ssize_t faultyPread(int fd, void* b, size_t n, off_t o) {
  return throughPlan("pread", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().pread(fd, b, n, o); });
}
ssize_t faultyPwrite(int fd, const void* b, size_t n, off_t o) {
  return throughPlan(
      "pwrite", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
      [&] { return real().pwrite(fd, b, n, o); }, [&] { return real().pwrite(fd, b, n / 2, o); });
}
int faultyFtruncate(int fd, off_t n) {
  return throughPlan("ftruncate", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().ftruncate(fd, n); });
}
int faultyFallocate(int fd, int m, off_t o, off_t n) {
  return throughPlan("fallocate", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fallocate(fd, m, o, n); });
}
int faultySyncfs(int fd) {
  return throughPlan("syncfs", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().syncfs(fd); });
}
int faultyFstatfs(int fd, struct statfs* info) {
  return throughPlan("fstatfs", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fstatfs(fd, info); });
}
ssize_t faultyFlistxattr(int fd, char* b, size_t n) {
  return throughPlan("flistxattr", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().flistxattr(fd, b, n); });
}
ssize_t faultyFgetxattr(int fd, const char* k, void* v, size_t n) {
  return throughPlan("fgetxattr", fileOpenedAs(fd), "", ssize_t{-1}, WhenFailed::Skipped,
                     [&] { return real().fgetxattr(fd, k, v, n); });
}
int faultyFsetxattr(int fd, const char* k, const void* v, size_t n, int f) {
  return throughPlan("fsetxattr", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fsetxattr(fd, k, v, n, f); });
}
int faultyFremovexattr(int fd, const char* k) {
  return throughPlan("fremovexattr", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().fremovexattr(fd, k); });
}

int faultyIoctl(int fd, unsigned long r, void* a) {
  return throughPlan("ioctl", fileOpenedAs(fd), "", -1, WhenFailed::Skipped,
                     [&] { return real().ioctl(fd, r, a); });
}

const posix::PosixCalls faultyCalls = {
    .read = faultyRead,
    .write = faultyWrite,
    .close = faultyClose,
    .fstat = faultyFstat,
    .flock = faultyFlock,
    .fchown = faultyFchown,
    .fchmod = faultyFchmod,
    .fsync = faultyFsync,
    .openat = faultyOpenat,
    .readlinkat = faultyReadlinkat,
    .fstatat = faultyFstatat,
    .statx = faultyStatx,
    .renameat = faultyRenameat,
    .unlinkat = faultyUnlinkat,
    .getdents64 = faultyGetdents64,
    .pread = faultyPread,
    .pwrite = faultyPwrite,
    .ftruncate = faultyFtruncate,
    .fallocate = faultyFallocate,
    .syncfs = faultySyncfs,
    .fstatfs = faultyFstatfs,
    .flistxattr = faultyFlistxattr,
    .fgetxattr = faultyFgetxattr,
    .fsetxattr = faultyFsetxattr,
    .fremovexattr = faultyFremovexattr,
    .ioctl = faultyIoctl,
};
void useFaultyCalls() { posix::usePosixCalls(faultyCalls); }

#endif

void readFaultPlan() {
  if (const char* plan = std::getenv("ADDON_TOGGLE_FAULT")) {
    char kind[16] = "";
    char mode[16] = "";
    if (std::sscanf(plan, "%d %15s %15s", &failAt, kind, mode) != 3) badPlan(plan);
    if (std::strcmp(mode, "once") != 0 && std::strcmp(mode, "onward") != 0) badPlan(mode);
    failOnward = std::strcmp(mode, "onward") == 0;
    if (std::strcmp(kind, "SHORT") == 0) {
      faultKind = Kind::Short;
    } else if (std::strcmp(kind, "SIGTERM") == 0) {
      if (!sendsSignals()) badPlan("no signals here");
      faultKind = Kind::Signal;
    } else {
      faultKind = Kind::Error;
      failErrorName = kind;
      injectedError("");  // refuses an unknown name before the run starts
    }
  }
  if (const char* kill = std::getenv("ADDON_TOGGLE_KILL_AFTER")) {
    char name[32] = "";
    char file[16] = "";
    if (!sendsSignals() || std::sscanf(kill, "%31s %15s", name, file) != 2) badPlan(kill);
    killAfterName = name;
    killAfterFile = file;
  }
  if (std::getenv("ADDON_TOGGLE_STEP") != nullptr) {
    if (!sendsSignals()) badPlan("no stepping here");
    stepping = true;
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
