#include "textio/failure_report.h"

#include <cstdio>
#include <cstdlib>

#include "textio/io_status.h"
#include "textio/platform.h"

namespace textio {

std::string failureReport(int code, Location location) {
  char report[48];
  std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\r\n", code,
                static_cast<unsigned>(location.segment), static_cast<unsigned>(location.offset));
  return report;
}

void failRun(int code, Location location) {
  if (code < 1 || code > 255) code = 255;
  platform::writeStandardOutput(failureReport(code, location));
  std::exit(code);
}

void checkIo(Location location) {
  if (IoStatus != 0) failRun(IoStatus, location);
}

}  // namespace textio
