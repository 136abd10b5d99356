#pragma once
// How the POSIX layer makes a system call: through the table in use
// (posix_calls.h), asked again when a signal interrupted it, its error
// turned into the tool's code by posix_errors.h.

#include <cerrno>

#include "posix/posix_calls.h"
#include "posix/posix_errors.h"

namespace posix {

// The table every call of the layer goes through.
const PosixCalls& calls();

// An open file descriptor, or NoHandle.
using Handle = int;
inline constexpr Handle NoHandle = -1;

// A signal that arrives mid-call says nothing about the file: ask again.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The tool's code for the error in errno.
inline int readingCode() { return codeFor(errno, Direction::Reading); }
inline int writingCode() { return codeFor(errno, Direction::Writing); }

// Whether an attribute call's error says the file system keeps no extended
// attributes at all.
inline bool holdsNoAttributes(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// Closes fd; returns 0, or the error. Linux closes the descriptor even when
// close reports EINTR, so that counts as closed: asking again could close
// somebody else's file.
int closeDescriptor(Handle fd);
// Closes fd unless it is NoHandle, and makes it NoHandle.
void closeIfOpen(Handle& fd);

}  // namespace posix
