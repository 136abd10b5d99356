/*
 * Builds the failure report in a fixed buffer and ends the run with it: checkIo hands a nonzero
 * IoStatus to failRun, which cleans up, writes and exits.
 */
#include "textio/failure_report.h"

#include "textio/io_status.h"
#include "textio/platform.h"

namespace textio {
namespace {

// Fills from the last digit back, so 5 in three digits gives 005; higher digits that do not fit
// are lost.
char* putDecimal(char* out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + digits;
}

char* putHex(char* out, unsigned value) {
  constexpr char Digits[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i, value >>= 4) out[i] = Digits[value & 0xF];
  return out + 4;
}

char* putText(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

}  // namespace

FailureReport failureReport(int code, Location location) {
  // The pieces fill all 33 bytes (14 + 3 + 4 + 4 + 1 + 4 + 3) with no NUL, so longer wording needs
  // a larger array.
  FailureReport report;
  char* out = putText(report.bytes, "Runtime error ");
  out = putDecimal(out, static_cast<unsigned>(code), 3);
  out = putText(out, " at ");
  out = putHex(out, location.segment);
  *out++ = ':';
  out = putHex(out, location.offset);
  putText(out, ".\r\n");
  return report;
}

void failRun(int code, Location location) {
  // Settled before the report is built, so its number and the exit status agree.
  if (code < 1 || code > 255) code = 255;
  // Nothing of the run may outlast a report that a caller could act on.
  platform::discardNewList();
  platform::releaseList();
  const FailureReport report = failureReport(code, location);
  platform::writeStandardOutput(report.bytes, sizeof report.bytes);
  platform::exitProcess(code);
}

void checkIo(Location location) {
  if (IoStatus != 0) failRun(IoStatus, location);
}

}  // namespace textio
