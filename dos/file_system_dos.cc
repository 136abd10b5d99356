// The DOS program's file services behind replacement/dos_file_system.h, each
// one INT 21h call through the door (dos_calls.h), and its report and exit.
// The run's handlers are interrupt_handlers.h; how the list is replaced on
// DOS is replacement/dos_replacement.cc.

#include <cstddef>
#include <cstdint>

#include "dos/dos_calls.h"
#include "dos/interrupt_handlers.h"
#include "replacement/dos_file_system.h"
#include "textio/error_codes.h"
#include "textio/platform.h"

namespace {

using namespace dos;
namespace ErrorCode = textio::ErrorCode;

constexpr std::uint16_t StandardOutput = 1;
constexpr std::uint16_t NoMoreFiles = 18;
// Keeps each call's byte count clear of 0xFFFF, which some DOS versions treat
// as an error value.
constexpr std::size_t MaxTransfer = 0xFFF0;

// A directory entry's attributes; those the replacement itself looks at are
// in dos_file_system.h.
namespace EntryAttribute {
using namespace replacement::dosfs::Attribute;
constexpr std::uint16_t VolumeLabel = 0x08;
constexpr std::uint16_t Directory = 0x10;
// Find-first returns only plain files unless asked for more; a name that is
// anything else must be seen to be refused.
constexpr std::uint16_t Everything = Hidden | System | VolumeLabel | Directory;
}  // namespace EntryAttribute

std::uint16_t offsetOf(const void* address) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(address));
}

std::uint16_t transferSize(std::size_t size) {
  return static_cast<std::uint16_t>(size < MaxTransfer ? size : MaxTransfer);
}

int callWithPath(std::uint16_t ax, const char* path) {
  DosRegisters registers{.ax = ax, .dx = offsetOf(path)};
  return call(registers);
}

int openHandle(std::uint16_t ax, const char* path, std::uint16_t cx,
               replacement::dosfs::Handle& handle) {
  DosRegisters registers{.ax = ax, .cx = cx, .dx = offsetOf(path)};
  if (int code = call(registers)) return code;
  handle = registers.ax;
  return 0;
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

}  // namespace

namespace replacement::dosfs {

int beginRun() {
  takeVectors();
  DosRegisters area{.ax = functionAx(Function::SetDiskTransferArea), .dx = offsetOf(&foundEntry)};
  return call(area);
}

// The name holds no wildcard, yet several entries can answer it: the volume
// label of a root directory matches a name of its eleven letters, and sits
// beside a file of that name.
int lookUp(const char* path, bool& exists, std::uint16_t& attributes) {
  exists = false;
  DosRegisters registers{.ax = functionAx(Function::FindFirst),
                         .cx = EntryAttribute::Everything,
                         .dx = offsetOf(path)};
  int code = call(registers);
  while (code == 0) {
    if (foundEntry.attributes & (EntryAttribute::Directory | EntryAttribute::VolumeLabel))
      return ErrorCode::AccessDenied;
    exists = true;
    attributes = foundEntry.attributes;
    registers = {.ax = functionAx(Function::FindNext)};
    code = call(registers);
  }
  if (code != ErrorCode::FileNotFound && registers.ax != NoMoreFiles) return code;
  if (exists) return 0;
  // Nothing any search shows, yet DOSBox's FAT images keep a volume label from
  // every search while renames and the attribute call still meet it: a name
  // that only they see is taken.
  code = callWithPath(functionAx(Function::Attributes), path);
  if (code == 0) return ErrorCode::AccessDenied;
  return code == ErrorCode::FileNotFound ? 0 : code;
}

int openForReading(const char* path, Handle& handle) {
  return openHandle(functionAx(Function::Open, 0), path, 0, handle);
}

int openForReadingAndWriting(const char* path, Handle& handle) {
  return openHandle(functionAx(Function::Open, 2), path, 0, handle);
}

int createNew(const char* path, std::uint16_t attributes, Handle& handle) {
  return openHandle(functionAx(Function::CreateNew), path, attributes, handle);
}

int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  DosRegisters registers{.ax = functionAx(Function::Read),
                         .bx = handle,
                         .cx = transferSize(size),
                         .dx = offsetOf(buffer)};
  if (int code = call(registers)) return code;
  got = registers.ax;
  return 0;
}

int write(Handle handle, const char* bytes, std::size_t size) {
  // A write of 0 bytes would cut the file off at its current position.
  while (size != 0) {
    const std::uint16_t chunk = transferSize(size);
    DosRegisters registers{
        .ax = functionAx(Function::Write), .bx = handle, .cx = chunk, .dx = offsetOf(bytes)};
    if (int code = call(registers)) return code;
    if (registers.ax != chunk) return ErrorCode::DiskWriteError;
    bytes += chunk;
    size -= chunk;
  }
  return 0;
}

int commit(Handle handle) {
  DosRegisters registers{.ax = functionAx(Function::Commit), .bx = handle};
  const int code = call(registers);
  // DOS before 3.3 has no commit; closing the file writes it out all the same.
  return code == ErrorCode::UnsupportedOperation ? 0 : code;
}

int close(Handle& handle) {
  if (handle == NoHandle) return 0;
  DosRegisters registers{.ax = functionAx(Function::Close), .bx = handle};
  handle = NoHandle;
  return call(registers);
}

int rename(const char* from, const char* to) {
  DosRegisters registers{
      .ax = functionAx(Function::Rename), .dx = offsetOf(from), .di = offsetOf(to)};
  return call(registers);
}

int remove(const char* path) { return callWithPath(functionAx(Function::Delete), path); }

// DOS reports no failure here except through the critical-error handler.
int flushBuffers() {
  DosRegisters registers{.ax = functionAx(Function::DiskReset)};
  return call(registers);
}

int freeSpace(std::uint32_t& freeClusters, std::uint32_t& bytesPerCluster) {
  // Its carry flag means nothing: an unknown drive is AX FFFFh.
  DosRegisters space{.ax = functionAx(Function::GetFreeSpace)};
  if (int code = callIgnoringCarry(space)) return code;
  bytesPerCluster = space.ax == 0xFFFF ? 0 : static_cast<std::uint32_t>(space.ax) * space.cx;
  freeClusters = space.bx;
  return 0;
}

}  // namespace replacement::dosfs

namespace textio::platform {

void writeStandardOutput(const char* bytes, std::size_t size) {
  // Straight to DOS, past any test wrapper: the report must always get out.
  DosRegisters registers{.ax = functionAx(Function::Write),
                         .bx = StandardOutput,
                         .cx = static_cast<std::uint16_t>(size),
                         .dx = offsetOf(bytes)};
  if (size != 0) realDosCall(registers);
}

void exitProcess(int status) {
  restoreVectors();
  asm volatile("int $0x21" : : "a"(functionAx(Function::Exit, static_cast<std::uint8_t>(status))));
  __builtin_unreachable();
}

}  // namespace textio::platform
