// TGLCRASH.COM: the tool with a recorder in front of INT 21h, for the power
// loss simulation of the DOS tests (tests/dos/crash_states.cc replays the log
// into the persistence model, under its rules for DOS on FAT).
//   TGLCRASH LOG   appends one line per call that changes the disk or makes
//                  changes certain, after DOS carried it out:
//     create NAME            3RDPARTY.$N$ created exclusively (5Bh)
//     write NAME OFFSET SIZE bytes written to a file created in this run (40h)
//     commit NAME            68h on such a file
//     close NAME             3Eh of such a file
//     rename FROM TO         56h
//     delete NAME            41h
//     reset                  0Dh, DOS's buffers written out
//     other AX               any other call that may change the disk, which
//                            the simulation does not model and refuses
// The bytes themselves are not logged: the new list is written once from its
// start, so its final contents and each write's offset and size recover them.
// The log is written with the real INT 21h, past the recorder, and closed by
// DOS when the program ends. A file of the run that DOS closes at the end is
// not logged as closed: the simulation takes it as never committed, which
// promises less than DOS does.

#include <cstddef>
#include <cstdint>

#include "addon_list/addon_list_toggle.h"
#include "dos/dos_calls.h"
#include "textio/platform.h"

extern "C" const char dosCommandTail[128];

namespace {

using dos::DosRegisters;
using dos::realDosCall;

constexpr std::uint16_t NoHandle = 0xFFFF;
constexpr std::size_t MaxName = 80;
constexpr std::size_t TrackedFiles = 4;

namespace Function = dos::Function;
using dos::functionAx;

struct TrackedFile {
  std::uint16_t handle = NoHandle;
  std::uint32_t position = 0;
  char name[MaxName];
};

char logPath[MaxName];
std::uint16_t logHandle = NoHandle;
TrackedFile tracked[TrackedFiles];

// Line being assembled.
char line[3 * MaxName];
std::size_t lineLength = 0;

void add(const char* text) {
  while (*text != '\0' && lineLength < sizeof line - 2) line[lineLength++] = *text++;
}

void addNumber(std::uint32_t number) {
  char digits[12];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count != 0 && lineLength < sizeof line - 2) line[lineLength++] = digits[--count];
}

void addHex(std::uint16_t number) {
  for (int shift = 12; shift >= 0; shift -= 4) {
    const char digit[2] = {"0123456789ABCDEF"[(number >> shift) & 0xF], '\0'};
    add(digit);
  }
}

void endLine() {
  line[lineLength++] = '\r';
  line[lineLength++] = '\n';
  DosRegisters registers{.ax = functionAx(Function::Write),
                         .bx = logHandle,
                         .cx = static_cast<std::uint16_t>(lineLength),
                         .dx = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(line))};
  if (logHandle != NoHandle) realDosCall(registers);
  lineLength = 0;
}

const char* at(std::uint16_t offset) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(offset));
}

TrackedFile* trackedFile(std::uint16_t handle) {
  for (auto& file : tracked)
    if (file.handle == handle) return &file;
  return nullptr;
}

void track(std::uint16_t handle, const char* name) {
  TrackedFile* file = trackedFile(NoHandle);
  if (file == nullptr) return;
  file->handle = handle;
  file->position = 0;
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < MaxName; ++i) file->name[i] = name[i];
  file->name[i] = '\0';
}

bool recordingDosCall(DosRegisters& registers) {
  const DosRegisters before = registers;
  const std::uint8_t function = dos::functionOf(before.ax);
  const auto subfunction = static_cast<std::uint8_t>(before.ax);
  const bool failed = realDosCall(registers);
  if (failed) return failed;
  TrackedFile* file = trackedFile(before.bx);
  switch (function) {
    case Function::CreateNew:
      track(registers.ax, at(before.dx));
      add("create ");
      add(at(before.dx));
      break;
    case Function::Write:
      if (file == nullptr) {
        add("other ");
        addHex(before.ax);
        break;
      }
      add("write ");
      add(file->name);
      add(" ");
      addNumber(file->position);
      add(" ");
      addNumber(registers.ax);
      file->position += registers.ax;
      break;
    case Function::Commit:
      if (file == nullptr) return failed;
      add("commit ");
      add(file->name);
      break;
    case Function::Close:
      if (file == nullptr) return failed;
      add("close ");
      add(file->name);
      file->handle = NoHandle;
      break;
    case Function::Rename:
      add("rename ");
      add(at(before.dx));
      add(" ");
      add(at(before.di));
      break;
    case Function::Delete:
      add("delete ");
      add(at(before.dx));
      break;
    case Function::DiskReset:
      add("reset");
      break;
    case Function::Seek:
      if (file == nullptr) return failed;
      add("other ");
      addHex(before.ax);
      break;
    case Function::Attributes:
    case Function::FileTime:
      if (subfunction == 0) return failed;
      add("other ");
      addHex(before.ax);
      break;
    case Function::Create:
    case Function::CreateTemporary:
    case Function::ExtendedOpen:
      add("other ");
      addHex(before.ax);
      break;
    default:
      return failed;
  }
  endLine();
  return failed;
}

}  // namespace

int main() {
  // The tail is a length byte, the text, and CR.
  const char* tail = dosCommandTail + 1;
  while (*tail == ' ') ++tail;
  std::size_t length = 0;
  for (; *tail != '\r' && *tail != ' ' && *tail != '\0' && length + 1 < MaxName; ++tail)
    logPath[length++] = *tail;
  logPath[length] = '\0';
  DosRegisters create{.ax = functionAx(Function::Create),
                      .dx = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(logPath))};
  if (length != 0 && !realDosCall(create)) logHandle = create.ax;
  dos::useDosCall(recordingDosCall);
  addon_list::AddonListToggle();
  return 0;
}
