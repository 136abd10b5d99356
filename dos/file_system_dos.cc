// The DOS program's system layer: INT 21h's file services behind
// replacement/dos_file_system.h, the critical-error and Ctrl-C handlers that
// guard the run, and the report and exit. How the list is replaced on DOS is
// replacement/dos_replacement.cc.

#include <cstddef>
#include <cstdint>

#include "dos/dos_calls.h"
#include "dos/dos_errors.h"
#include "replacement/dos_file_system.h"
#include "textio/error_codes.h"
#include "textio/platform.h"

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

namespace ErrorCode = textio::ErrorCode;

constexpr std::uint16_t NoHandle = 0xFFFF;
constexpr std::uint16_t StandardOutput = 1;
// DOS takes paths of up to 64 characters plus a drive; the list's name is
// much shorter, and its two companions are no longer.
constexpr std::size_t MaxPathLength = 80;
// Keeps each call's byte count clear of 0xFFFF, which some DOS versions treat
// as an error value.
constexpr std::size_t MaxTransfer = 0xFFF0;

// The attributes the replacement itself looks at are in dos_file_system.h.
namespace Attribute {
using namespace replacement::dosfs::Attribute;
constexpr std::uint16_t VolumeLabel = 0x08;
constexpr std::uint16_t Directory = 0x10;
// Find-first returns only plain files unless asked for more; a name that is
// anything else must be seen to be refused.
constexpr std::uint16_t Everything = Hidden | System | VolumeLabel | Directory;
}  // namespace Attribute

namespace Function {
constexpr std::uint16_t DiskReset = 0x0D00;
constexpr std::uint16_t SetDiskTransferArea = 0x1A00;
constexpr std::uint16_t SetVector = 0x2500;
constexpr std::uint16_t GetVector = 0x3500;
constexpr std::uint16_t GetFreeSpace = 0x3600;
constexpr std::uint16_t OpenForReading = 0x3D00;
constexpr std::uint16_t OpenForReadingAndWriting = 0x3D02;
constexpr std::uint16_t Close = 0x3E00;
constexpr std::uint16_t Read = 0x3F00;
constexpr std::uint16_t Write = 0x4000;
constexpr std::uint16_t Delete = 0x4100;
constexpr std::uint16_t GetAttributes = 0x4300;
constexpr std::uint16_t Exit = 0x4C00;
constexpr std::uint16_t FindFirst = 0x4E00;
constexpr std::uint16_t FindNext = 0x4F00;
constexpr std::uint16_t Rename = 0x5600;
constexpr std::uint16_t CreateNew = 0x5B00;
constexpr std::uint16_t Commit = 0x6800;
}  // namespace Function

constexpr std::uint16_t NoMoreFiles = 18;
constexpr std::uint8_t CriticalErrorVector = 0x24;
constexpr std::uint8_t BreakVector = 0x23;

DosCall dosCall = realDosCall;

std::uint16_t offsetOf(const void* address) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(address));
}

// One DOS call, with its failure as the tool's code (dos_errors.h): the device
// error that the critical-error handler saw, else DOS's own error number. AX
// keeps DOS's number.
int call(DosRegisters& registers) {
  dosCriticalErrorSeen = 0;
  const bool failed = dosCall(registers);
  if (dosCriticalErrorSeen) return codeForDeviceError(dosCriticalErrorNumber);
  if (!failed) return 0;
  return codeForError(registers.ax);
}

int callWithName(std::uint16_t function, const char* path, std::uint16_t cx = 0) {
  DosRegisters registers{function, 0, cx, offsetOf(path), 0};
  return call(registers);
}

int closeHandle(std::uint16_t& handle) {
  if (handle == NoHandle) return 0;
  DosRegisters registers{Function::Close, handle, 0, 0, 0};
  handle = NoHandle;
  return call(registers);
}

// Find-first and find-next fill this rather than the default area in the
// program segment prefix, which holds the command line.
struct FoundEntry {
  std::uint8_t searchState[21];
  std::uint8_t attributes;
  std::uint16_t time;
  std::uint16_t date;
  std::uint32_t size;
  char name[13];
};
FoundEntry foundEntry;

// What stands under path: nothing (0, exists false), plain files only (0,
// exists true, with their attributes), or AccessDenied for a directory or a
// volume label. The name holds no wildcard, yet several entries can answer
// it: the volume label of a root directory matches a name of its eleven
// letters, and sits beside a file of that name.
int lookUp(const char* path, bool& exists, std::uint16_t& attributes) {
  exists = false;
  DosRegisters registers{Function::FindFirst, 0, Attribute::Everything, offsetOf(path), 0};
  int code = call(registers);
  while (code == 0) {
    if (foundEntry.attributes & (Attribute::Directory | Attribute::VolumeLabel))
      return ErrorCode::AccessDenied;
    exists = true;
    attributes = foundEntry.attributes;
    registers = {Function::FindNext, 0, 0, 0, 0};
    code = call(registers);
  }
  if (code != ErrorCode::FileNotFound && registers.ax != NoMoreFiles) return code;
  if (exists) return 0;
  // Nothing any search shows, yet DOSBox's FAT images keep a volume label from
  // every search while renames and the attribute call still meet it: a name
  // that only they see is taken.
  registers = {Function::GetAttributes, 0, 0, offsetOf(path), 0};
  code = call(registers);
  if (code == 0) return ErrorCode::AccessDenied;
  return code == ErrorCode::FileNotFound ? 0 : code;
}

int rename(const char* from, const char* to) {
  DosRegisters registers{Function::Rename, 0, 0, offsetOf(from), offsetOf(to)};
  return call(registers);
}

// Writes every buffer DOS holds to the disk, so that each step of the
// replacement is there before the next begins. DOS reports no failure here
// except through the critical-error handler.
int flushBuffers() {
  DosRegisters registers{Function::DiskReset, 0, 0, 0, 0};
  return call(registers);
}

// --- Interrupt vectors --------------------------------------------------------

struct Vector {
  std::uint16_t offset;
  std::uint16_t segment;
};

Vector savedCriticalErrorVector;
Vector savedBreakVector;
bool vectorsTaken = false;

Vector getVector(std::uint8_t number) {
  std::uint16_t segment;
  std::uint16_t offset;
  asm volatile("pushw %%es\n\tint $0x21\n\tmov %%es, %0\n\tpopw %%es"
               : "=r"(segment), "=b"(offset)
               : "a"(static_cast<std::uint16_t>(Function::GetVector | number))
               : "memory");
  return {offset, segment};
}

void setVector(std::uint8_t number, Vector vector) {
  asm volatile("pushw %%ds\n\tmov %%cx, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(static_cast<std::uint16_t>(Function::SetVector | number)), "c"(vector.segment),
                 "d"(vector.offset)
               : "memory");
}

std::uint16_t ownSegment() {
  std::uint16_t segment;
  asm("mov %%cs, %0" : "=r"(segment));
  return segment;
}

// For the whole run: no device failure may ask the user anything, and no
// Ctrl-C may stop the run between two steps of the replacement.
void takeVectors() {
  if (vectorsTaken) return;
  savedCriticalErrorVector = getVector(CriticalErrorVector);
  savedBreakVector = getVector(BreakVector);
  const std::uint16_t segment = ownSegment();
  setVector(CriticalErrorVector,
            {offsetOf(reinterpret_cast<const void*>(dosCriticalErrorHandler)), segment});
  setVector(BreakVector, {offsetOf(reinterpret_cast<const void*>(dosBreakHandler)), segment});
  vectorsTaken = true;
}

void restoreVectors() {
  if (!vectorsTaken) return;
  setVector(CriticalErrorVector, savedCriticalErrorVector);
  setVector(BreakVector, savedBreakVector);
  vectorsTaken = false;
}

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

}  // namespace dos

namespace replacement::dosfs {

using namespace dos;

int beginRun() {
  takeVectors();
  DosRegisters area{Function::SetDiskTransferArea, 0, 0, offsetOf(&foundEntry), 0};
  return call(area);
}

int lookUp(const char* path, bool& exists, std::uint16_t& attributes) {
  return dos::lookUp(path, exists, attributes);
}

int openForReading(const char* path, Handle& handle) {
  DosRegisters registers{Function::OpenForReading, 0, 0, offsetOf(path), 0};
  if (int code = call(registers)) return code;
  handle = registers.ax;
  return 0;
}

int openForReadingAndWriting(const char* path, Handle& handle) {
  DosRegisters registers{Function::OpenForReadingAndWriting, 0, 0, offsetOf(path), 0};
  if (int code = call(registers)) return code;
  handle = registers.ax;
  return 0;
}

int createNew(const char* path, std::uint16_t attributes, Handle& handle) {
  DosRegisters registers{Function::CreateNew, 0, attributes, offsetOf(path), 0};
  if (int code = call(registers)) return code;
  handle = registers.ax;
  return 0;
}

int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  DosRegisters registers{Function::Read, handle,
                         static_cast<std::uint16_t>(size < MaxTransfer ? size : MaxTransfer),
                         offsetOf(buffer), 0};
  if (int code = call(registers)) return code;
  got = registers.ax;
  return 0;
}

int write(Handle handle, const char* bytes, std::size_t size) {
  // A write of 0 bytes would cut the file off at its current position.
  while (size != 0) {
    const auto chunk = static_cast<std::uint16_t>(size < MaxTransfer ? size : MaxTransfer);
    DosRegisters registers{Function::Write, handle, chunk, offsetOf(bytes), 0};
    if (int code = call(registers)) return code;
    if (registers.ax != chunk) return ErrorCode::DiskWriteError;
    bytes += chunk;
    size -= chunk;
  }
  return 0;
}

int commit(Handle handle) {
  DosRegisters registers{Function::Commit, handle, 0, 0, 0};
  const int code = call(registers);
  // DOS before 3.3 has no commit; closing the file writes it out all the same.
  return code == ErrorCode::UnsupportedOperation ? 0 : code;
}

int close(Handle& handle) { return closeHandle(handle); }

int rename(const char* from, const char* to) { return dos::rename(from, to); }

int remove(const char* path) { return callWithName(Function::Delete, path); }

int flushBuffers() { return dos::flushBuffers(); }

int freeSpace(std::uint32_t& freeClusters, std::uint32_t& bytesPerCluster) {
  // Its carry flag means nothing: an unknown drive is AX FFFFh.
  DosRegisters space{Function::GetFreeSpace, 0, 0, 0, 0};
  dosCriticalErrorSeen = 0;
  dosCall(space);
  if (dosCriticalErrorSeen) return codeForDeviceError(dosCriticalErrorNumber);
  bytesPerCluster = space.ax == 0xFFFF ? 0 : static_cast<std::uint32_t>(space.ax) * space.cx;
  freeClusters = space.bx;
  return 0;
}

}  // namespace replacement::dosfs

namespace textio::platform {

using namespace dos;

void writeStandardOutput(const char* bytes, std::size_t size) {
  // Straight to DOS, past any test wrapper: the report must always get out.
  DosRegisters registers{Function::Write, StandardOutput, static_cast<std::uint16_t>(size),
                         offsetOf(bytes), 0};
  if (size != 0) realDosCall(registers);
}

void exitProcess(int status) {
  restoreVectors();
  asm volatile("int $0x21" : : "a"(static_cast<std::uint16_t>(Function::Exit | (status & 0xFF))));
  __builtin_unreachable();
}

}  // namespace textio::platform
