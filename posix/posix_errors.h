#pragma once
// The one translation of POSIX errors (errno) into the tool's codes: every
// code a POSIX run reports comes from this table, and every error it lacks is
// OtherSystemError, so that no number the manual does not explain reaches the
// user.

#include <cerrno>

#include "textio/error_codes.h"

namespace posix {

// EIO means a different device fault depending on which way the data went.
enum class Direction { Reading, Writing };

struct ErrorMapping {
  int error;
  int code;
};

inline constexpr ErrorMapping errorTable[] = {
    {ENOENT, textio::ErrorCode::FileNotFound},
    {ENOTDIR, textio::ErrorCode::PathNotFound},
    {ENAMETOOLONG, textio::ErrorCode::PathNotFound},
    {ELOOP, textio::ErrorCode::PathNotFound},
    {EMFILE, textio::ErrorCode::TooManyOpenFiles},
    {ENFILE, textio::ErrorCode::TooManyOpenFiles},
    {EACCES, textio::ErrorCode::AccessDenied},
    {EPERM, textio::ErrorCode::AccessDenied},
    {EISDIR, textio::ErrorCode::AccessDenied},
    {EBADF, textio::ErrorCode::InvalidHandle},
    {ENOMEM, textio::ErrorCode::NotEnoughMemory},
    {EINVAL, textio::ErrorCode::InvalidAccess},
    {EBUSY, textio::ErrorCode::SharingViolation},
    {ETXTBSY, textio::ErrorCode::SharingViolation},
    {EAGAIN, textio::ErrorCode::ListLocked},
    {EWOULDBLOCK, textio::ErrorCode::ListLocked},
    {ENOLCK, textio::ErrorCode::ListLocked},
    {EEXIST, textio::ErrorCode::FileExists},
    {ENOSPC, textio::ErrorCode::DiskWriteError},
    {EDQUOT, textio::ErrorCode::DiskWriteError},
    {EFBIG, textio::ErrorCode::DiskWriteError},
    {EROFS, textio::ErrorCode::WriteProtected},
    {ENXIO, textio::ErrorCode::DriveNotReady},
    {ENODEV, textio::ErrorCode::DriveNotReady},
#ifdef ENOMEDIUM
    {ENOMEDIUM, textio::ErrorCode::DriveNotReady},
#endif
    {ENOSYS, textio::ErrorCode::UnsupportedOperation},
    {ENOTSUP, textio::ErrorCode::UnsupportedOperation},
    {EOPNOTSUPP, textio::ErrorCode::UnsupportedOperation},
};

constexpr int codeFor(int error, Direction direction) {
  if (error == EIO)
    return direction == Direction::Reading ? textio::ErrorCode::ReadFault
                                           : textio::ErrorCode::WriteFault;
  for (const ErrorMapping& mapping : errorTable) {
    if (mapping.error == error) return mapping.code;
  }
  return textio::ErrorCode::OtherSystemError;
}

}  // namespace posix
