#pragma once
// The run's guard on DOS: its own critical-error (INT 24h) and Ctrl-C
// (INT 23h) handlers, taken for the whole run and given back at exit. No
// device failure asks the user "Abort, Retry, Fail": the call fails back to
// the tool with the device error noted below. No Ctrl-C stops the run between
// two steps of the replacement: DOS carries on with the call.

#include <cstdint>

extern "C" {
// Set by the critical-error handler: that it ran, and the device error it
// was given (the low byte of DI). Cleared by the caller before each call.
extern volatile std::uint8_t dosCriticalErrorSeen;
extern volatile std::uint8_t dosCriticalErrorNumber;
}

namespace dos {

// Takes both vectors for the handlers, once; later calls do nothing.
void takeVectors();
// Gives back what takeVectors took, if it took anything.
void restoreVectors();

}  // namespace dos
