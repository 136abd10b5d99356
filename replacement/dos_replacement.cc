// How the list is replaced on MS-DOS, on the primitives of dos_file_system.h.
//
// DOS cannot rename over an existing file, so the list is replaced in two
// renames and a delete, and the next run finishes or undoes a replacement that
// a reset cut short before it looks at the list. The tool's own names share
// the list's base name with extensions no host program uses:
//   3RDPARTY.$N$  the new list: written, committed, closed and read back
//                 before anything else happens; complete from the moment the
//                 list is moved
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
// its file is flushed). So the room the disk has is asked for before the new
// list is created, and no write of the new list goes past it (DOSBox puts
// what a FAT image has no cluster for into its directory); and before the old
// list is moved aside, the new list must read back as what was written.
// DOS runs one program at a time, so there is no other run to lock out.
//
// What a failure leaves depends only on the stage.

#include "replacement/dos_file_system.h"
#include "textio/error_codes.h"
#include "textio/platform.h"

namespace replacement {
namespace {

namespace ErrorCode = textio::ErrorCode;
using dosfs::Handle;
using dosfs::NoHandle;

enum class Stage {
  Closed,         // no list
  Reading,        // the list open; nothing of this run's beside it
  WritingNew,     // $N$ this run's, perhaps partial: deleted on failure
  OldMovedAside,  // the list is $O$ and the complete new list $N$: the next run finishes
  Replaced,       // the new list is the list; $O$ may still be beside it
};

// DOS takes paths of up to 64 characters plus a drive; the list's name is
// much shorter, and its two companions are no longer.
constexpr std::size_t MaxPathLength = 80;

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

struct Run {
  Stage stage;
  char listPath[MaxPathLength];
  char newListPath[MaxPathLength];
  char oldListPath[MaxPathLength];
  std::uint16_t listAttributes;
  // DOS opened the list for writing: the one test that covers what the
  // read-only attribute does not show, such as a host file DOSBox may not
  // write.
  bool listWritable;
  WrittenSum written;
  // The room the disk had for the new list while the old one still held its
  // own: DOSBox reports writes to a FAT image with no free cluster as done,
  // writes the bytes wherever it likes, and reads them back from there.
  std::uint32_t freeClusters;
  std::uint32_t bytesPerCluster;
};

// All zero, so that it takes no room in the program file; the handles,
// which start at NoHandle, stand apart.
Run run;
Handle listHandle = NoHandle;
Handle newListHandle = NoHandle;

// Small: the read-back is one pass, and its calls cost little next to the
// rest of the run.
char readBackBuffer[1024];

// The list's name with its extension replaced.
void nameCompanion(char* companion, std::size_t baseLength, const char* extension) {
  std::size_t i = 0;
  for (; i < baseLength; ++i) companion[i] = run.listPath[i];
  companion[i++] = '.';
  for (; *extension != '\0'; ++extension) companion[i++] = *extension;
  companion[i] = '\0';
}

int nameFiles(const char* name) {
  std::size_t length = 0;
  std::size_t baseLength = 0;
  for (; name[length] != '\0'; ++length) {
    if (length + 5 >= MaxPathLength) return ErrorCode::PathNotFound;
    run.listPath[length] = name[length];
    if (name[length] == '\\' || name[length] == ':') baseLength = 0;
    if (name[length] == '.') baseLength = length;
  }
  run.listPath[length] = '\0';
  if (baseLength == 0) baseLength = length;
  nameCompanion(run.newListPath, baseLength, "$N$");
  nameCompanion(run.oldListPath, baseLength, "$O$");
  return 0;
}

// Brings the directory back to the list alone, whatever step of a replacement
// a reset interrupted (see the table at the top).
int finishInterruptedReplacement() {
  bool hasList = false;
  bool hasNew = false;
  bool hasOld = false;
  std::uint16_t attributes = 0;
  if (int code = dosfs::lookUp(run.listPath, hasList, attributes)) return code;
  if (int code = dosfs::lookUp(run.newListPath, hasNew, attributes)) return code;
  if (int code = dosfs::lookUp(run.oldListPath, hasOld, attributes)) return code;
  if (!hasNew && !hasOld) return 0;
  if (hasOld && !hasList) {
    if (int code = dosfs::rename(hasNew ? run.newListPath : run.oldListPath, run.listPath))
      return code;
    if (int code = dosfs::flushBuffers()) return code;
    (hasNew ? hasNew : hasOld) = false;
  }
  if (hasOld) {
    if (int code = dosfs::remove(run.oldListPath)) return code;
  }
  if (hasNew) {
    if (int code = dosfs::remove(run.newListPath)) return code;
  }
  return dosfs::flushBuffers();
}

// Reads the committed new list back and compares it with what was written to
// it: only DOS's word that each write was done stands behind it otherwise.
int checkNewListOnDisk() {
  Handle handle = NoHandle;
  if (int code = dosfs::openForReading(run.newListPath, handle)) return code;
  WrittenSum found{};
  int code = 0;
  for (;;) {
    std::size_t got = 0;
    if ((code = dosfs::read(handle, readBackBuffer, sizeof readBackBuffer, got)) != 0 || got == 0)
      break;
    found.add(readBackBuffer, got);
  }
  const int closeCode = dosfs::close(handle);
  if (code == 0) code = closeCode;
  if (code == 0 && !(found == run.written)) code = ErrorCode::DiskWriteError;
  return code;
}

bool fits(std::uint32_t length) {
  return run.bytesPerCluster == 0 ||
         (length + run.bytesPerCluster - 1) / run.bytesPerCluster <= run.freeClusters;
}

// The complete new list takes the list's place in steps, each flushed to the
// disk before the next.
int replace() {
  if (int code = dosfs::rename(run.listPath, run.oldListPath)) return code;
  run.stage = Stage::OldMovedAside;
  int code = dosfs::flushBuffers();
  if (code == 0) code = dosfs::rename(run.newListPath, run.listPath);
  if (code != 0) {
    // Back to the old list. If even that fails, the new list stays, so that
    // the next run finds $O$ and $N$ and completes the replacement.
    if (dosfs::rename(run.oldListPath, run.listPath) == 0) run.stage = Stage::WritingNew;
    dosfs::flushBuffers();
    return code;
  }
  run.stage = Stage::Replaced;
  // From here the new list is in place; a failure leaves at most $O$ beside
  // it, which the next run deletes.
  if (int flushCode = dosfs::flushBuffers()) return flushCode;
  if (int deleteCode = dosfs::remove(run.oldListPath)) return deleteCode;
  return dosfs::flushBuffers();
}

}  // namespace
}  // namespace replacement

namespace textio::platform {

using namespace replacement;

int openList(const char* name) {
  run.stage = Stage::Closed;
  if (int code = dosfs::beginRun()) return code;
  if (int code = nameFiles(name)) return code;
  if (int code = finishInterruptedReplacement()) return code;
  // Looked up again: the list may be the file a finished replacement renamed.
  bool exists = false;
  if (int code = dosfs::lookUp(run.listPath, exists, run.listAttributes)) return code;
  if (!exists) return ErrorCode::FileNotFound;
  // Opened for writing too, as the test of whether it may be replaced; a list
  // that may only be read is refused when the new list would be created.
  int code = dosfs::openForReadingAndWriting(run.listPath, listHandle);
  run.listWritable = code == 0 && !(run.listAttributes & dosfs::Attribute::ReadOnly);
  // The list was found a moment ago: DOSBox says "not found" of a host file
  // it may not open.
  if (code == ErrorCode::AccessDenied || code == ErrorCode::FileNotFound) {
    code = dosfs::openForReading(run.listPath, listHandle);
    if (code == ErrorCode::FileNotFound) code = ErrorCode::AccessDenied;
  }
  if (code != 0) return code;
  run.stage = Stage::Reading;
  return 0;
}

int readList(char* buffer, std::size_t size, std::size_t& got) {
  return dosfs::read(listHandle, buffer, size, got);
}

int createNewList() {
  if (!run.listWritable) return ErrorCode::AccessDenied;
  run.written = {};
  if (int code = dosfs::freeSpace(run.freeClusters, run.bytesPerCluster)) return code;
  const auto attributes = static_cast<std::uint16_t>(
      run.listAttributes & (dosfs::Attribute::Hidden | dosfs::Attribute::System));
  if (int code = dosfs::createNew(run.newListPath, attributes, newListHandle)) {
    // The list's directory is there: DOSBox says "not found" when its host
    // directory allows no new file.
    return code == ErrorCode::FileNotFound ? ErrorCode::AccessDenied : code;
  }
  run.stage = Stage::WritingNew;
  return 0;
}

int writeNewList(const char* bytes, std::size_t size) {
  if (!fits(run.written.length + size)) return ErrorCode::DiskWriteError;
  run.written.add(bytes, size);
  return dosfs::write(newListHandle, bytes, size);
}

// FAT shares no blocks between files.
bool keepInNewList(const char*, std::size_t) { return false; }

int commitNewList() {
  if (int code = dosfs::commit(newListHandle)) return code;
  if (int code = dosfs::close(newListHandle)) return code;
  dosfs::close(listHandle);
  if (int code = dosfs::flushBuffers()) return code;
  if (int code = checkNewListOnDisk()) return code;
  return replace();
}

bool newListInPlace() { return run.stage == Stage::Replaced; }

void discardNewList() {
  dosfs::close(newListHandle);
  if (run.stage != Stage::WritingNew) return;
  dosfs::remove(run.newListPath);
  dosfs::flushBuffers();
  run.stage = Stage::Reading;
}

void releaseList() { dosfs::close(listHandle); }

}  // namespace textio::platform
