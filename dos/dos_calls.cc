// The door to INT 21h (dos_calls.h).

#include "dos/dos_calls.h"

#include "dos/dos_errors.h"
#include "dos/interrupt_handlers.h"

namespace dos {
namespace {

DosCall dosCall = realDosCall;

}  // namespace

bool realDosCall(DosRegisters& registers) {
  bool failed;
  asm volatile("int $0x21"
               : "=@ccc"(failed), "+a"(registers.ax), "+b"(registers.bx), "+c"(registers.cx),
                 "+d"(registers.dx), "+D"(registers.di)
               :
               : "memory", "esi");
  return failed;
}

void useDosCall(DosCall replacement) { dosCall = replacement; }

int call(DosRegisters& registers) {
  dosCriticalErrorSeen = 0;
  const bool failed = dosCall(registers);
  if (dosCriticalErrorSeen) return codeForDeviceError(dosCriticalErrorNumber);
  if (!failed) return 0;
  return codeForError(registers.ax);
}

int callIgnoringCarry(DosRegisters& registers) {
  dosCriticalErrorSeen = 0;
  dosCall(registers);
  if (dosCriticalErrorSeen) return codeForDeviceError(dosCriticalErrorNumber);
  return 0;
}

}  // namespace dos
