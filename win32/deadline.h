#pragma once
// A bounded wait, timed with GetTickCount (Windows XP has no GetTickCount64)
// through the call table, so that a test can move the counter: the time since
// the start, as the difference of two readings, stays right across the
// counter's wrap every 49.7 days.

#include "win32/win32_calls.h"

namespace win32 {

class Deadline {
 public:
  explicit Deadline(DWORD milliseconds) : start_(calls().GetTickCount()), length_(milliseconds) {}
  DWORD left() const {
    const DWORD elapsed = calls().GetTickCount() - start_;
    return elapsed >= length_ ? 0 : length_ - elapsed;
  }
  bool passed() const { return left() == 0; }

 private:
  DWORD start_;
  DWORD length_;
};

// Another program that has the list open may hold off a move, or the check
// that the list may be written, for a moment: they wait this long.
inline constexpr DWORD SharingWaitMilliseconds = 2000;

}  // namespace win32
