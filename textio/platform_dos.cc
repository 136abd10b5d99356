// The file layer on MS-DOS: INT 21h file services, the critical-error and
// Ctrl-C handlers, and the replacement of the list in steps that a reset at
// any moment leaves recoverable.
//
// DOS cannot rename over an existing file, so the list is replaced in two
// renames and a delete, and the next run finishes or undoes a replacement that
// a reset cut short before it looks at the list. The tool's own names share
// the list's base name with extensions no host program uses:
//   3RDPARTY.$N$  the new list: written, committed and closed before anything
//                 else happens; complete from the moment the list is moved
//   3RDPARTY.$O$  the old list, moved aside just before the new one takes its
//                 place, and deleted after
// What a name present means, and what the next run does:
//   list + $N$        the new list may be partial: delete $N$ (old list stays)
//   $O$ + $N$         the new list is complete: rename it to the list, delete $O$
//   $O$ alone         the new list was lost: rename $O$ back to the list
//   list + $O$        the new list is in place: delete $O$
// That table holds only while each of the three names is a plain file or
// nothing: a directory or a volume label under one of them is refused before
// any name is touched, or the table would delete the only copy, or rename it
// where no run can rename it back.
// DOS, and DOSBox above all, may report a write as done that never reached
// the disk (a FAT image with no free cluster, a host drive that fills while
// its file is flushed): before the old list is moved aside, the new list must
// have fitted in the room the disk had, and reads back as what was written.
// DOS runs one program at a time, so there is no other run to lock out.

#include <cstddef>
#include <cstdint>

#include "textio/dos_calls.h"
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

namespace textio::platform {
namespace {

constexpr std::uint16_t NoHandle = 0xFFFF;
constexpr std::uint16_t StandardOutput = 1;
// DOS takes paths of up to 64 characters plus a drive; the list's name is
// much shorter, and its two companions are no longer.
constexpr std::size_t MaxPathLength = 80;
// Keeps each call's byte count clear of 0xFFFF, which some DOS versions treat
// as an error value.
constexpr std::size_t MaxTransfer = 0xFFF0;

namespace Attribute {
constexpr std::uint16_t ReadOnly = 0x01;
constexpr std::uint16_t Hidden = 0x02;
constexpr std::uint16_t System = 0x04;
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

constexpr std::uint16_t InvalidFunction = 1;
constexpr std::uint16_t NoMoreFiles = 18;
constexpr std::uint8_t CriticalErrorVector = 0x24;
constexpr std::uint8_t BreakVector = 0x23;

DosCall dosCall = realDosCall;

std::uint16_t offsetOf(const void* address) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(address));
}

// One DOS call, with its failure as the tool's code: the device error that the
// critical-error handler saw, else DOS's own error number as it comes (DOS's
// "fail on INT 24h", 83, says nothing the device error does not).
int call(DosRegisters& registers) {
  dosCriticalErrorSeen = 0;
  const bool failed = dosCall(registers);
  if (dosCriticalErrorSeen) return ErrorCode::DeviceError + dosCriticalErrorNumber;
  if (!failed) return 0;
  return registers.ax != 0 ? registers.ax : 255;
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
  if (code != ErrorCode::FileNotFound && code != NoMoreFiles) return code;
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

// --- The list and its companions ------------------------------------------------

char listPath[MaxPathLength];
char newListPath[MaxPathLength];
char oldListPath[MaxPathLength];
std::uint16_t listHandle = NoHandle;
std::uint16_t listAttributes = 0;
// DOS opened the list for writing: the one test that covers what the
// read-only attribute does not show, such as a host file DOSBox may not write.
bool listWritable = false;
std::uint16_t newListHandle = NoHandle;
bool newListExists = false;

// What went out to the new list, kept as it goes and compared with what a
// read of the committed file gives back. Fletcher's sums, modulo 255, see a
// lost, cut or zeroed stretch and swapped blocks, where a plain sum of the
// bytes would miss the order.
struct WrittenSum {
  std::uint32_t length;
  std::uint16_t first;
  std::uint16_t second;

  void add(const char* bytes, std::size_t size) {
    length += size;
    for (; size != 0; --size, ++bytes) {
      first += static_cast<unsigned char>(*bytes);
      if (first >= 255) first -= 255;
      second += first;
      if (second >= 255) second -= 255;
    }
  }
  bool operator==(const WrittenSum&) const = default;
};
WrittenSum newListSum;
// The room the disk had for the new list while the old one still held its
// own: DOSBox reports writes to a FAT image with no free cluster as done and
// reads the lost bytes back from wherever it put them.
std::uint32_t freeClusters = 0;
std::uint32_t bytesPerCluster = 0;
// Small: the read-back is one pass, and its calls cost little next to the
// rest of the run.
char readBackBuffer[1024];
// The new list has taken the list's name: what fails after that leaves it there.
bool newListPlaced = false;

// The list's name with its extension replaced.
void nameCompanion(char* companion, std::size_t baseLength, const char* extension) {
  std::size_t i = 0;
  for (; i < baseLength; ++i) companion[i] = listPath[i];
  companion[i++] = '.';
  for (; *extension != '\0'; ++extension) companion[i++] = *extension;
  companion[i] = '\0';
}

int nameFiles(const char* name) {
  std::size_t length = 0;
  std::size_t baseLength = 0;
  for (; name[length] != '\0'; ++length) {
    if (length + 5 >= MaxPathLength) return ErrorCode::PathNotFound;
    listPath[length] = name[length];
    if (name[length] == '\\' || name[length] == ':') baseLength = 0;
    if (name[length] == '.') baseLength = length;
  }
  listPath[length] = '\0';
  if (baseLength == 0) baseLength = length;
  nameCompanion(newListPath, baseLength, "$N$");
  nameCompanion(oldListPath, baseLength, "$O$");
  return 0;
}

// Brings the directory back to the list alone, whatever step of a replacement
// a reset interrupted (see the table at the top).
int finishInterruptedReplacement() {
  bool hasList = false;
  bool hasNew = false;
  bool hasOld = false;
  std::uint16_t attributes = 0;
  if (int code = lookUp(listPath, hasList, attributes)) return code;
  if (int code = lookUp(newListPath, hasNew, attributes)) return code;
  if (int code = lookUp(oldListPath, hasOld, attributes)) return code;
  if (!hasNew && !hasOld) return 0;
  if (hasOld && !hasList) {
    if (int code = rename(hasNew ? newListPath : oldListPath, listPath)) return code;
    if (int code = flushBuffers()) return code;
    (hasNew ? hasNew : hasOld) = false;
  }
  if (hasOld) {
    if (int code = callWithName(Function::Delete, oldListPath)) return code;
  }
  if (hasNew) {
    if (int code = callWithName(Function::Delete, newListPath)) return code;
  }
  return flushBuffers();
}

// Reads the committed new list back and compares it with what was written to
// it: only DOS's word that each write was done stands behind it otherwise.
int checkNewListOnDisk() {
  DosRegisters open{Function::OpenForReading, 0, 0, offsetOf(newListPath), 0};
  if (int code = call(open)) return code;
  std::uint16_t handle = open.ax;
  WrittenSum found{};
  int code = 0;
  for (;;) {
    DosRegisters read{Function::Read, handle, sizeof readBackBuffer, offsetOf(readBackBuffer), 0};
    if ((code = call(read)) != 0 || read.ax == 0) break;
    found.add(readBackBuffer, read.ax);
  }
  const int closeCode = closeHandle(handle);
  if (code == 0) code = closeCode;
  if (code == 0 && !(found == newListSum)) code = ErrorCode::DiskWriteError;
  return code;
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

int openList(const char* name) {
  newListPlaced = false;
  takeVectors();
  if (int code = nameFiles(name)) return code;
  DosRegisters area{Function::SetDiskTransferArea, 0, 0, offsetOf(&foundEntry), 0};
  if (int code = call(area)) return code;
  if (int code = finishInterruptedReplacement()) return code;
  // Looked up again: the list may be the file a finished replacement renamed.
  bool exists = false;
  if (int code = lookUp(listPath, exists, listAttributes)) return code;
  if (!exists) return ErrorCode::FileNotFound;
  // Opened for writing too, as the test of whether it may be replaced; a list
  // that may only be read is refused when the new list would be created.
  DosRegisters registers{Function::OpenForReadingAndWriting, 0, 0, offsetOf(listPath), 0};
  int code = call(registers);
  listWritable = code == 0 && !(listAttributes & Attribute::ReadOnly);
  // The list was found a moment ago: DOSBox says "not found" of a host file
  // it may not open.
  if (code == ErrorCode::AccessDenied || code == ErrorCode::FileNotFound) {
    registers = {Function::OpenForReading, 0, 0, offsetOf(listPath), 0};
    code = call(registers);
    if (code == ErrorCode::FileNotFound) code = ErrorCode::AccessDenied;
  }
  if (code != 0) return code;
  listHandle = registers.ax;
  return 0;
}

int readList(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  DosRegisters registers{Function::Read, listHandle,
                         static_cast<std::uint16_t>(size < MaxTransfer ? size : MaxTransfer),
                         offsetOf(buffer), 0};
  if (int code = call(registers)) return code;
  got = registers.ax;
  return 0;
}

int createNewList() {
  if (!listWritable) return ErrorCode::AccessDenied;
  newListSum = {};
  // Its carry flag means nothing: an unknown drive is AX FFFFh.
  DosRegisters space{Function::GetFreeSpace, 0, 0, 0, 0};
  dosCriticalErrorSeen = 0;
  dosCall(space);
  if (dosCriticalErrorSeen) return ErrorCode::DeviceError + dosCriticalErrorNumber;
  bytesPerCluster = space.ax == 0xFFFF ? 0 : static_cast<std::uint32_t>(space.ax) * space.cx;
  freeClusters = space.bx;
  DosRegisters registers{
      Function::CreateNew, 0,
      static_cast<std::uint16_t>(listAttributes & (Attribute::Hidden | Attribute::System)),
      offsetOf(newListPath), 0};
  if (int code = call(registers)) {
    // The list's directory is there: DOSBox says "not found" when its host
    // directory allows no new file.
    return code == ErrorCode::FileNotFound ? ErrorCode::AccessDenied : code;
  }
  newListHandle = registers.ax;
  newListExists = true;
  return 0;
}

int writeNewList(const char* bytes, std::size_t size) {
  // A write of 0 bytes would cut the file off at its current position.
  while (size != 0) {
    const auto chunk = static_cast<std::uint16_t>(size < MaxTransfer ? size : MaxTransfer);
    newListSum.add(bytes, chunk);
    DosRegisters registers{Function::Write, newListHandle, chunk, offsetOf(bytes), 0};
    if (int code = call(registers)) return code;
    if (registers.ax != chunk) return ErrorCode::DiskWriteError;
    bytes += chunk;
    size -= chunk;
  }
  return 0;
}

int commitNewList() {
  DosRegisters commit{Function::Commit, newListHandle, 0, 0, 0};
  int code = call(commit);
  // DOS before 3.3 has no commit; closing the file writes it out all the same.
  if (code == InvalidFunction) code = 0;
  if (code != 0) return code;
  if (int closeCode = closeHandle(newListHandle)) return closeCode;
  closeHandle(listHandle);
  if (int flushCode = flushBuffers()) return flushCode;
  if (bytesPerCluster != 0 &&
      (newListSum.length + bytesPerCluster - 1) / bytesPerCluster > freeClusters)
    return ErrorCode::DiskWriteError;
  if (int checkCode = checkNewListOnDisk()) return checkCode;

  if (int renameCode = rename(listPath, oldListPath)) return renameCode;
  code = flushBuffers();
  if (code == 0) code = rename(newListPath, listPath);
  if (code != 0) {
    // Back to the old list. If even that fails, the new list stays, so that
    // the next run finds $O$ and $N$ and completes the replacement.
    if (rename(oldListPath, listPath) != 0) newListExists = false;
    flushBuffers();
    return code;
  }
  newListExists = false;
  newListPlaced = true;
  // From here the new list is in place; a failure leaves at most $O$ beside
  // it, which the next run deletes.
  if (int flushCode = flushBuffers()) return flushCode;
  if (int deleteCode = callWithName(Function::Delete, oldListPath)) return deleteCode;
  return flushBuffers();
}

bool newListInPlace() { return newListPlaced; }

void discardNewList() {
  closeHandle(newListHandle);
  if (!newListExists) return;
  newListExists = false;
  callWithName(Function::Delete, newListPath);
  flushBuffers();
}

void releaseList() { closeHandle(listHandle); }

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
