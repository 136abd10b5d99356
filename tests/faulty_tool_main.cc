// The tool with a fault injected into its system calls, for the fault
// injection test. Which call fails, and how, comes from the environment:
//   ADDON_TOGGLE_FAULT="K ERROR MODE": the K-th call fails with ERROR (ENOSPC,
//     EIO, EACCES or EINTR); MODE "once" fails that call alone, "onward" every
//     call from it on.
//   ADDON_TOGGLE_FAULT_LOG=PATH: each call is logged there as "N name", with
//     " FAILED" after the ones that were made to fail.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addon_list/addon_list_toggle.h"
#include "textio/posix_calls.h"

namespace {

using textio::platform::PosixCalls;
using textio::platform::realPosixCalls;

int failAt = 0;
int failError = 0;
bool failOnward = false;
int callCount = 0;
int logFd = -1;

// Counts the call, logs it, and says whether it must fail (errno set).
bool injectFault(const char* name) {
  ++callCount;
  const bool fail = failAt > 0 && (callCount == failAt || (failOnward && callCount > failAt));
  if (logFd >= 0) {
    const std::string line =
        std::to_string(callCount) + " " + name + (fail ? " FAILED" : "") + "\n";
    realPosixCalls().write(logFd, line.data(), line.size());
  }
  if (fail) errno = failError;
  return fail;
}

#define WRAP(name, failed, params, args)   \
  auto faulty_##name params {              \
    if (injectFault(#name)) return failed; \
    return realPosixCalls().name args;     \
  }

WRAP(open, -1, (const char* p, int f, mode_t m), (p, f, m))
WRAP(read, ssize_t{-1}, (int fd, void* b, size_t n), (fd, b, n))
WRAP(write, ssize_t{-1}, (int fd, const void* b, size_t n), (fd, b, n))
WRAP(close, -1, (int fd), (fd))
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

const PosixCalls faultyCalls = {
    faulty_open,   faulty_read,   faulty_write,    faulty_close,     faulty_stat,
    faulty_lstat,  faulty_fstat,  faulty_realpath, faulty_faccessat, faulty_flock,
    faulty_fchown, faulty_fchmod, faulty_fsync,    faulty_rename,    faulty_unlink,
};

int errorNamed(const std::string& name) {
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EIO") return EIO;
  if (name == "EACCES") return EACCES;
  if (name == "EINTR") return EINTR;
  std::fprintf(stderr, "unknown error %s\n", name.c_str());
  std::exit(125);
}

void readFaultPlan() {
  if (const char* plan = std::getenv("ADDON_TOGGLE_FAULT")) {
    char error[16] = "";
    char mode[16] = "";
    if (std::sscanf(plan, "%d %15s %15s", &failAt, error, mode) != 3) std::exit(125);
    failError = errorNamed(error);
    failOnward = std::strcmp(mode, "onward") == 0;
  }
  if (const char* log = std::getenv("ADDON_TOGGLE_FAULT_LOG")) {
    logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

}  // namespace

int main() {
  readFaultPlan();
  textio::platform::usePosixCalls(faultyCalls);
  addon_list::AddonListToggle();
  return 0;
}
