#pragma once
// The one translation of DOS's errors into the tool's codes: every code a DOS
// call's failure becomes comes from this table. The codes are DOS's own
// numbers, so those the tool documents pass as they come; any other is
// OtherSystemError, so that no number the manual does not explain reaches the
// user. It makes no DOS call, so the tests read it as it is.

#include <cstdint>

#include "textio/error_codes.h"

namespace dos {

// The DOS errors a failed call (carry set, the error in AX) reports as the
// tool's code of the same number.
inline constexpr std::uint16_t documentedErrors[] = {
    textio::ErrorCode::UnsupportedOperation,  // invalid function
    textio::ErrorCode::FileNotFound,          // file not found
    textio::ErrorCode::PathNotFound,          // path not found
    textio::ErrorCode::TooManyOpenFiles,      // too many open files
    textio::ErrorCode::AccessDenied,          // access denied
    textio::ErrorCode::InvalidHandle,         // invalid handle
    textio::ErrorCode::NotEnoughMemory,       // insufficient memory
    textio::ErrorCode::InvalidAccess,         // invalid access code
    textio::ErrorCode::SharingViolation,      // sharing violation
    textio::ErrorCode::ListLocked,            // lock violation
    textio::ErrorCode::FileExists,            // file exists
};

constexpr int codeForError(std::uint16_t error) {
  for (const std::uint16_t documented : documentedErrors) {
    if (documented == error) return error;
  }
  return textio::ErrorCode::OtherSystemError;
}

// The device error that the critical-error handler (INT 24h) was given, from
// the low byte of DI: DOS's thirteen are 150 and on, as the failed call's own
// error (83, "fail on INT 24h") says nothing more.
constexpr int codeForDeviceError(std::uint8_t number) {
  const int code = textio::ErrorCode::DeviceError + number;
  return code <= textio::ErrorCode::LastDeviceError ? code : textio::ErrorCode::OtherSystemError;
}

}  // namespace dos
