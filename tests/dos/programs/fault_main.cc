// TGLFAULT.COM: the tool with a wrapper in front of INT 21h, for the tests
// under DOSBox, which never raises a critical error by itself. Its command
// line chooses the fault:
//   TGLFAULT K E   the K-th DOS call meets device error E: the wrapper calls
//                  INT 24h as DOS does (AH the allowed answers, DI the error
//                  in its low byte) and, when the handler answers "fail",
//                  fails the call with 83 as DOS then does
//   TGLFAULT K B   Ctrl-C is pressed during the K-th call: the wrapper calls
//                  INT 23h as DOS does, and the call goes on if it returns
//   TGLFAULT K S   the K-th call, if it writes to a file, reports every byte
//                  written and writes none, as DOSBox does on a full disk
//   TGLFAULT K Z   the K-th call, if it writes to a file, stores its first
//                  byte changed by one and reports success: the length is
//                  right and only the bytes tell
// A handler that answers anything but "fail" ends the run with code 254.

#include <cstdint>

#include "addon_list/addon_list_toggle.h"
#include "dos/dos_calls.h"
#include "textio/platform.h"

extern "C" const char dosCommandTail[128];

namespace {

using dos::DosRegisters;

constexpr std::uint8_t AnswerFail = 3;
constexpr int WrongAnswer = 254;
constexpr std::uint16_t FailOnCriticalError = 83;
// AH for a write to drive C: that may be failed, retried or ignored.
constexpr std::uint16_t WriteFailureMayFailRetryIgnore = 0x3900 | 0x02;
// Only the low byte of DI carries the error; the high byte is left over.
constexpr std::uint16_t LeftOverHighByte = 0xA500;

unsigned failAt = 0;
unsigned deviceError = 0;
bool pressBreak = false;
bool loseWrite = false;
bool changeWrite = false;
unsigned callCount = 0;

bool faultyDosCall(DosRegisters& registers) {
  if (++callCount != failAt) return dos::realDosCall(registers);
  if (pressBreak) {
    asm volatile("int $0x23" : : : "memory");
    return dos::realDosCall(registers);
  }
  if (loseWrite || changeWrite) {
    // Handles 0 to 4 are the standard devices.
    const bool writesToFile = dos::functionOf(registers.ax) == dos::Function::Write &&
                              registers.bx > 4 && registers.cx != 0;
    if (!writesToFile) return dos::realDosCall(registers);
    if (loseWrite) {
      registers.ax = registers.cx;
      return false;
    }
    auto* first = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(registers.dx));
    *first ^= 1;
    const bool failed = dos::realDosCall(registers);
    *first ^= 1;
    return failed;
  }
  std::uint16_t ax = WriteFailureMayFailRetryIgnore;
  const auto di = static_cast<std::uint16_t>(LeftOverHighByte | deviceError);
  asm volatile("int $0x24" : "+a"(ax) : "D"(di) : "memory");
  if ((ax & 0xFF) != AnswerFail) textio::platform::exitProcess(WrongAnswer);
  registers.ax = FailOnCriticalError;
  return true;
}

const char* readNumber(const char* at, unsigned& number) {
  while (*at == ' ') ++at;
  number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) number = number * 10 + static_cast<unsigned>(*at - '0');
  return at;
}

}  // namespace

int main() {
  // The tail is a length byte, the text, and CR.
  const char* at = readNumber(dosCommandTail + 1, failAt);
  while (*at == ' ') ++at;
  if (*at == 'B' || *at == 'b') {
    pressBreak = true;
  } else if (*at == 'S' || *at == 's') {
    loseWrite = true;
  } else if (*at == 'Z' || *at == 'z') {
    changeWrite = true;
  } else {
    readNumber(at, deviceError);
  }
  dos::useDosCall(faultyDosCall);
  addon_list::AddonListToggle();
  return 0;
}
