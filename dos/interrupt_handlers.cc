// The handlers and the vectors they are reached through (interrupt_handlers.h).

#include "dos/interrupt_handlers.h"

#include "dos/dos_calls.h"

// The handlers run when DOS calls them, with DS still DOS's own: they reach
// the program's data through CS, answer at once and make no DOS call.
//   INT 24h (critical error): note the device error from the low byte of DI
//     and answer "fail" (AL=3), so the call fails back to the tool instead of
//     DOS asking the user "Abort, Retry, Fail".
//   INT 23h (Ctrl-C, Ctrl-Break): return, so DOS carries on with the call. A
//     run lasts a moment; ending it in the middle would only risk leaving its
//     new list behind.
extern "C" {
volatile std::uint8_t dosCriticalErrorSeen;
volatile std::uint8_t dosCriticalErrorNumber;
void dosCriticalErrorHandler();
void dosBreakHandler();
}

asm(R"(
    .pushsection .text.dos_handlers,"ax",@progbits
    .code16
    .globl dosCriticalErrorHandler
dosCriticalErrorHandler:
    xchgw %ax, %di
    movb %al, %cs:dosCriticalErrorNumber
    xchgw %ax, %di
    movb $1, %cs:dosCriticalErrorSeen
    movb $3, %al
    .globl dosBreakHandler
dosBreakHandler:
    iretw
    .code16gcc
    .popsection
)");

namespace dos {
namespace {

constexpr std::uint8_t CriticalErrorVector = 0x24;
constexpr std::uint8_t BreakVector = 0x23;

struct Vector {
  std::uint16_t offset;
  std::uint16_t segment;
};

// What the run took, to be given back; the handlers themselves keep none.
struct TakenVectors {
  Vector criticalError;
  Vector breakHandler;
  bool taken;
};
TakenVectors saved{};

std::uint16_t offsetOf(void (*handler)()) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handler));
}

// Through INT 21h itself, not the door: no test wrapper may fail these.
Vector getVector(std::uint8_t number) {
  std::uint16_t segment;
  std::uint16_t offset;
  asm volatile("pushw %%es\n\tint $0x21\n\tmov %%es, %0\n\tpopw %%es"
               : "=r"(segment), "=b"(offset)
               : "a"(functionAx(Function::GetVector, number))
               : "memory");
  return {offset, segment};
}

void setVector(std::uint8_t number, Vector vector) {
  asm volatile("pushw %%ds\n\tmov %%cx, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(functionAx(Function::SetVector, number)), "c"(vector.segment),
                 "d"(vector.offset)
               : "memory");
}

std::uint16_t ownSegment() {
  std::uint16_t segment;
  asm("mov %%cs, %0" : "=r"(segment));
  return segment;
}

}  // namespace

void takeVectors() {
  if (saved.taken) return;
  saved.criticalError = getVector(CriticalErrorVector);
  saved.breakHandler = getVector(BreakVector);
  const std::uint16_t segment = ownSegment();
  setVector(CriticalErrorVector, {offsetOf(dosCriticalErrorHandler), segment});
  setVector(BreakVector, {offsetOf(dosBreakHandler), segment});
  saved.taken = true;
}

void restoreVectors() {
  if (!saved.taken) return;
  setVector(CriticalErrorVector, saved.criticalError);
  setVector(BreakVector, saved.breakHandler);
  saved.taken = false;
}

}  // namespace dos
