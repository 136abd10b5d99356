#pragma once
// The report of a failed file step, the tool's only output, and the exit status
// that goes with it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace textio {

// Which check found the failure. Every check in the tool has its own.
struct Location {
  std::uint16_t segment;
  std::uint16_t offset;
};

constexpr bool operator==(Location a, Location b) {
  return a.segment == b.segment && a.offset == b.offset;
}

// "Runtime error 002 at 0000:0010." CR LF: the code as three decimal digits,
// the location as two groups of four upper-case hexadecimal digits.
struct FailureReport {
  char bytes[33];
  std::string_view text() const { return {bytes, sizeof bytes}; }
};
FailureReport failureReport(int code, Location location);

// Discards the new list and releases the list, writes the report to standard
// output and ends the process with the code as exit status. A code outside
// 1..255 cannot be an exit status and is given as 255.
[[noreturn]] void failRun(int code, Location location);

// Returns when IoStatus is 0; otherwise fails the run at this location.
void checkIo(Location location);

}  // namespace textio
