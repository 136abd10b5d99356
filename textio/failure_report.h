#pragma once
// The report of a failed file step, the tool's only output, and the exit status
// that goes with it.

#include <cstdint>
#include <string>

namespace textio {

// Which check found the failure. Every check in the tool has its own.
struct Location {
  std::uint16_t segment;
  std::uint16_t offset;
};

// "Runtime error 002 at 0000:0010." CR LF: the code as three decimal digits,
// the location as two groups of four upper-case hexadecimal digits.
std::string failureReport(int code, Location location);

// Writes the report to standard output and ends the process with the code as
// exit status. A code outside 1..255 cannot be an exit status and is given as 255.
[[noreturn]] void failRun(int code, Location location);

// Returns when IoStatus is 0; otherwise fails the run at this location.
void checkIo(Location location);

}  // namespace textio
