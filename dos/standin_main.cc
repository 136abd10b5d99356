// Stand-in until the core is freestanding: copies the list and appends the
// entry, reporting a failed step the way the tool does.
#include <cstddef>

#include "textio/platform.h"

namespace {
char buffer[8192];

// Does not return, so main needs no way out of its own after a failed step. The three digits take
// codes 0 to 999: 103 prints as 103, 5 as 005.
[[noreturn]] void fail(int code, unsigned site) {
  char report[] = "Runtime error 000 at 0000:0000.\r\n";
  report[14] = static_cast<char>('0' + code / 100);
  report[15] = static_cast<char>('0' + code / 10 % 10);
  report[16] = static_cast<char>('0' + code % 10);
  report[28] = static_cast<char>('0' + site / 16);
  report[29] = static_cast<char>('0' + site % 16);
  textio::platform::discardNewList();
  textio::platform::releaseList();
  textio::platform::writeStandardOutput(report, sizeof report - 1);
  textio::platform::exitProcess(code);
}
}  // namespace

int main() {
  using namespace textio::platform;
  if (int code = openList("3rdparty.dat")) fail(code, 1);
  // The site in base 16, each digit simply added to '0', so both must stay below 10; main passes 1
  // to 8, printed as 0001 to 0008.
  if (int code = createNewList()) fail(code, 2);
  for (;;) {
    std::size_t got = 0;
    if (int code = readList(buffer, sizeof buffer, got)) fail(code, 4);
    // No bytes and no error means the end of the list.
    if (got == 0) break;
    if (int code = writeNewList(buffer, got)) fail(code, 6);
  }
  static const char entry[] = "zarnu.exe /n*\r\n";
  // One less than the array's size keeps the closing NUL out of the list.
  if (int code = writeNewList(entry, sizeof entry - 1)) fail(code, 7);
  if (int code = commitNewList()) fail(code, 8);
  releaseList();
  return 0;
}
