#pragma once
// The one translation of Windows' errors (GetLastError) into the tool's codes:
// every code a Windows run reports comes from this table, and every error it
// lacks is OtherSystemError, so that no number the manual does not explain
// reaches the user. Most of the codes are Windows' own numbers.

#include <windows.h>

#include "textio/error_codes.h"

namespace win32 {

struct ErrorMapping {
  DWORD error;
  int code;
};

inline constexpr ErrorMapping errorTable[] = {
    {ERROR_INVALID_FUNCTION, textio::ErrorCode::UnsupportedOperation},
    {ERROR_NOT_SUPPORTED, textio::ErrorCode::UnsupportedOperation},
    {ERROR_FILE_NOT_FOUND, textio::ErrorCode::FileNotFound},
    {ERROR_PATH_NOT_FOUND, textio::ErrorCode::PathNotFound},
    {ERROR_INVALID_NAME, textio::ErrorCode::PathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, textio::ErrorCode::PathNotFound},
    {ERROR_TOO_MANY_OPEN_FILES, textio::ErrorCode::TooManyOpenFiles},
    {ERROR_ACCESS_DENIED, textio::ErrorCode::AccessDenied},
    {ERROR_PRIVILEGE_NOT_HELD, textio::ErrorCode::AccessDenied},
    {ERROR_INVALID_HANDLE, textio::ErrorCode::InvalidHandle},
    {ERROR_NOT_ENOUGH_MEMORY, textio::ErrorCode::NotEnoughMemory},
    {ERROR_OUTOFMEMORY, textio::ErrorCode::NotEnoughMemory},
    {ERROR_INVALID_ACCESS, textio::ErrorCode::InvalidAccess},
    {ERROR_INVALID_PARAMETER, textio::ErrorCode::InvalidAccess},
    {ERROR_SHARING_VIOLATION, textio::ErrorCode::SharingViolation},
    {ERROR_LOCK_VIOLATION, textio::ErrorCode::ListLocked},
    {ERROR_FILE_EXISTS, textio::ErrorCode::FileExists},
    {ERROR_ALREADY_EXISTS, textio::ErrorCode::FileExists},
    {ERROR_DISK_FULL, textio::ErrorCode::DiskWriteError},
    {ERROR_HANDLE_DISK_FULL, textio::ErrorCode::DiskWriteError},
};

constexpr int codeFor(DWORD error) {
  // The device errors, in the numbering of DOS's critical errors.
  if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE)
    return textio::ErrorCode::DeviceError + static_cast<int>(error - ERROR_WRITE_PROTECT);
  for (const ErrorMapping& mapping : errorTable) {
    if (mapping.error == error) return mapping.code;
  }
  return textio::ErrorCode::OtherSystemError;
}

inline int lastErrorCode() { return codeFor(::GetLastError()); }

}  // namespace win32
