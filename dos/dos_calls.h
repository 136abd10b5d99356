#pragma once
// The DOS file layer reaches the system through one door, INT 21h, and this is
// it: a test can put a wrapper in front of it and fail any call the way DOS
// would, through the critical-error handler. The tool itself only ever uses
// the real call.

#include <cstdint>

namespace dos {

// The registers a DOS call takes and gives back; DS and ES are always the
// program's own segment.
struct DosRegisters {
  std::uint16_t ax;
  std::uint16_t bx;
  std::uint16_t cx;
  std::uint16_t dx;
  std::uint16_t di;
};

// Issues INT 21h with registers and stores what DOS returns in them; true when
// DOS set the carry flag (the call failed and ax holds the error number).
using DosCall = bool (*)(DosRegisters& registers);

bool realDosCall(DosRegisters& registers);

// Routes every later call of the file layer through call.
void useDosCall(DosCall call);

}  // namespace dos
