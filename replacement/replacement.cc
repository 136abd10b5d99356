// How the list is replaced, on every system that can rename over a file, on
// top of that system's primitives (file_system.h). doc/design.md tells the
// whole story; in short, there are two ways:
//
// - Rename: the new list is written under a name of this run's own beside
//   the list, given what the list carries besides its bytes, synced, and
//   renamed over the list; then the directory is synced.
// - In place, when renaming would lose something (a second name, a mount on
//   the list, a property the new file cannot be given): the complete new
//   list, with a record of which list it was made for and from which state
//   (copy_record.h), is synced beside the list under the copy's name, the
//   list is marked with it (its name and digest, on the list's own inode),
//   and the copy is written into the list, read back, and only then are the
//   mark and the copy removed. A run that dies on the way leaves the copy
//   and the mark, and the next run finishes from that copy alone, or
//   refuses where the copy or the list is not what the mark and the record
//   say.
//
// A dead run's work is settled as a step of its own (settleDeadRun), right
// after the list is opened and locked. What an interruption or a failure
// leaves depends only on the stage.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "replacement/copy_record.h"
#include "replacement/file_parts.h"
#include "replacement/file_system.h"
#include "textio/error_codes.h"
#include "textio/large_buffer.h"
#include "textio/platform.h"

namespace replacement {
namespace {

namespace ErrorCode = textio::ErrorCode;
using fs::File;
using fs::NoFile;
using fs::Offset;

enum class Stage {
  Closed,        // no list
  Reading,       // the list open and locked; nothing of this run's beside it
  WritingNew,    // the new list under this run's own name: removed on failure or interruption
  Settling,      // the list open and locked, a dead run's work being settled (settleDeadRun)
  CopyMade,      // in place: the complete copy synced under the copy's name, the list untouched;
                 // removed on failure or interruption
  Marked,        // in place: the list marked with the copy and synced, its bytes untouched; on
                 // failure the mark goes, then the copy
  ListChanging,  // in place: the list's bytes are changing; the copy and mark stay for the next run
  Replaced,      // the list holds the new content; making that durable may remain
};

enum class Way { Rename, InPlace };

// The list's name, a dot before it and the tool's mark: what every file of
// ours beside the list begins with. Names are at most 255 bytes.
constexpr std::size_t MaxName = 320;
constexpr char Mark[] = ".addon-toggle.";

struct Run {
  Stage stage = Stage::Closed;
  Way way = Way::Rename;
  File list = NoFile;
  fs::ListFacts facts{};
  File newList = NoFile;
  fs::Identity newIdentity{};   // which file the new list is, taken while it is open
  char newName[MaxName] = {};   // this run's own name for the new list
  char copyName[MaxName] = {};  // where a copy for writing in place stands
  char prefix[MaxName] = {};    // what names of the new lists of any run begin with
  // Kept while writing, to tell what was meant from what the file system
  // kept, should the list be written in place. How much is counted always;
  // the bytes are summed only where the way is known to be in place from the
  // start (a second name), since summing every list would cost every run.
  // Where it turns out so only at the commit (properties the new list could
  // not be given, a rename refused), a file system that kept less than it
  // was given is caught by the length alone.
  Offset written = 0;
  bool summing = false;
  std::uint32_t writtenSum = 0;
  // Where the new list started as a clone of the list: the unnamed clone the
  // list is read from, NoFile otherwise.
  File clone = NoFile;
  bool readBegun = false;
};

// Below this a clone costs more calls than the writes it saves. bench/run
// pairs a list this long with a build that never clones
// (ADDON_TOGGLE_NEVER_CLONE).
#ifndef ADDON_TOGGLE_NEVER_CLONE
constexpr Offset CloneFrom = Offset{2} * 1024 * 1024;
#else
constexpr Offset CloneFrom = ~Offset{0};
#endif

Run run;
// The record of the copy being made, or of a dead run's being settled,
// handed to each step that needs it.
CopyRecord recordStorage;

// --- Names -------------------------------------------------------------------

// Puts parts one after another into name; false where they do not fit.
template <std::size_t Capacity>
bool compose(char (&name)[Capacity], std::initializer_list<std::string_view> parts) {
  std::size_t used = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= Capacity - used) return false;
    used += part.copy(name + used, part.size());
  }
  name[used] = '\0';
  return true;
}

// The decimal digits of number, in digits.
std::string_view decimal(unsigned long number, char (&digits)[24]) {
  const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return {digits, static_cast<std::size_t>(end - digits)};
}

int nameFiles() {
  if (!compose(run.prefix, {".", fs::listName(), Mark}) ||
      !compose(run.copyName, {run.prefix, "copy"})) {
    return ErrorCode::PathNotFound;
  }
  return 0;
}

// The first attempt's name ends in 0; a taken one was a killed run's of
// the same process number, or a neighbour's who guessed it: the next
// attempts' end in numbers nobody could tell in advance.
int nameNewList(int attempt) {
  char process[24];
  char number[24];
  if (!compose(run.newName, {run.prefix, decimal(fs::processNumber(), process), ".",
                             decimal(attempt == 0 ? 0 : fs::unforeseeableNumber(), number)})) {
    return ErrorCode::PathNotFound;
  }
  return 0;
}

// A new list of this tool's naming: the prefix, a process number, a dot and
// an attempt.
bool isNewListName(const char* name) {
  const std::size_t prefixLength = std::strlen(run.prefix);
  if (std::strncmp(name, run.prefix, prefixLength) != 0) return false;
  int dots = 0;
  bool digitBefore = false;
  for (const char* rest = name + prefixLength; *rest != '\0'; ++rest) {
    if (*rest == '.') {
      if (!digitBefore || ++dots > 1) return false;
      digitBefore = false;
    } else if (*rest >= '0' && *rest <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dots == 1 && digitBefore;
}

// --- Stages ------------------------------------------------------------------

// The one place the stage changes, and with it what an interruption
// removes; the caller holds interruptions.
void enterHeld(Stage stage) {
  run.stage = stage;
  switch (stage) {
    case Stage::WritingNew:
      fs::setPendingRemoval(run.newName);
      break;
    case Stage::CopyMade:
      fs::setPendingRemoval(run.copyName);
      break;
    case Stage::Replaced:
      fs::setPendingRemoval(nullptr);
      fs::outlastInterruptions();
      break;
    case Stage::Closed:
    case Stage::Reading:
    case Stage::Settling:
    case Stage::Marked:  // the copy goes only after the mark
    case Stage::ListChanging:
      fs::setPendingRemoval(nullptr);
      break;
  }
}

void enter(Stage stage) {
  fs::holdInterruptions();
  enterHeld(stage);
  fs::releaseInterruptions();
}

// Held from the moment the copy takes its name until the list holds it: an
// interruption then waits until the list is whole again.
class InterruptionsHeld {
 public:
  InterruptionsHeld() { fs::holdInterruptions(); }
  ~InterruptionsHeld() { fs::releaseInterruptions(); }
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;
};

void closeIfOpen(File& file) {
  if (file == NoFile) return;
  fs::close(file);
  file = NoFile;
}

// Opens name again, proven to mean the file of identity expected (this
// run's own, which someone who may rename in the directory could have
// swapped for another): SharingViolation where it has come to mean another.
int reopenOwn(const char* name, fs::Access access, const fs::Identity& expected, File& file) {
  if (int code = fs::openExisting(name, access, file)) return code;
  fs::Identity found{};
  int code = fs::identify(file, found);
  if (code == 0 && found != expected) code = ErrorCode::SharingViolation;
  if (code != 0) closeIfOpen(file);
  return code;
}

// --- Writing the list in place -------------------------------------------------

ADDON_TOGGLE_LARGE_BUFFER char copyBuffer[64 * 1024];

// Takes room for the list to grow from listSize to size without changing
// any old byte: reserved, or, where the file system cannot reserve, the
// grown part written first, beyond the old end.
int growInto(File list, File source, Offset listSize, Offset size) {
  const int reserved = fs::reserve(list, listSize, size - listSize);
  if (reserved != ErrorCode::UnsupportedOperation) return reserved;
  return forEachPart(source, listSize, size - listSize, copyBuffer,
                     [&](Offset at, std::size_t part) {
                       const int code = fs::writeAt(list, at, copyBuffer, part);
                       return code != 0 ? code : fs::sync(list);
                     });
}

// Makes sure that writing size bytes into the list cannot run out of room
// half way: room for what it grows by is taken first, and then, where
// overwriting takes room too, the rest must be free. On failure a grown
// part is cut off again.
int makeRoom(File list, File source, Offset listSize, Offset size) {
  int code = size > listSize ? growInto(list, source, listSize, size) : 0;
  if (code == 0) code = fs::roomToOverwrite(list, std::min(listSize, size));
  Offset now = listSize;
  if (code != 0 && (fs::sizeOf(list, now) != 0 || now != listSize)) {
    // A grown part that cannot be cut off again has changed the list: the
    // copy must then stay for the next run. (Only a list that grew is cut:
    // FAT through FUSE refuses to set a file to the length it has.)
    if (fs::truncate(list, listSize) != 0 || fs::sync(list) != 0) enter(Stage::ListChanging);
  }
  return code;
}

// Writes the first size bytes of source, a copy whose record is record,
// into the list, cuts what is left of a longer list, syncs, and reads the
// list back against source. Enters ListChanging before the first old byte
// changes; a failure before that leaves the list as it was. A failure after
// it that left every old byte in place, by the record, goes back to
// unchanged: the report must not say the new list is being written when the
// next run would drop the copy.
int writeIntoList(File source, const CopyRecord& record, Stage unchanged) {
  const Offset size = record.newSize;
  File list = NoFile;
  // A descriptor of its own, never read from: some file systems (FAT through
  // FUSE) write where a descriptor last read, whatever offset is asked. Its
  // name proven to mean the locked list still: a run writes no other file.
  if (int code = fs::reopenList(fs::Access::Write, list)) return code;
  Offset listSize = 0;
  int code = fs::sizeOf(list, listSize);
  if (code == 0) code = makeRoom(list, source, listSize, size);
  if (code != 0) {
    fs::close(list);
    return code;
  }
  enter(Stage::ListChanging);
  code = forEachPart(source, 0, size, copyBuffer, [&](Offset at, std::size_t part) {
    return fs::writeAt(list, at, copyBuffer, part);
  });
  // Cut only a list that was longer: some file systems (FAT through FUSE)
  // refuse to set a file to the length it has.
  if (code == 0 && listSize > size) code = fs::truncate(list, size);
  if (code == 0) code = fs::sync(list);
  const int closed = fs::close(list);
  if (code == 0) code = closed;
  // Read back through a descriptor of its own too: the one that wrote may
  // read from where it last wrote (FAT through FUSE).
  File readBack = NoFile;
  if (code == 0) code = fs::reopenList(fs::Access::Read, readBack);
  if (code == 0) {
    bool same = false;
    code = sameBytes(readBack, source, size, same);
    if (code == 0 && !same) code = ErrorCode::DiskWriteError;
    fs::close(readBack);
  }
  ListState state = ListState::Other;
  if (code != 0 && examineList(run.list, source, record, state) == 0 && state == ListState::Old)
    enter(unchanged);
  return code;
}

// Fills the record for a copy of size bytes made from the list as it is,
// and writes the table of the list's pieces into the copy after them.
int describeCopy(Offset size, std::uint32_t sum, CopyRecord& record) {
  record.list = run.facts.identity;
  record.newSize = size;
  record.newChecksum = sum;
  Offset listSize = 0;
  if (int code = fs::sizeOf(run.list, listSize)) return code;
  return sumOldList(run.list, listSize, run.newList, record);
}

// Sums size bytes of file as the file system holds them.
int sumWritten(File file, Offset size, std::uint32_t& sum) {
  sum = 0;
  return forEachPart(file, 0, size, copyBuffer, [&](Offset, std::size_t part) {
    sum = crc32(sum, copyBuffer, part);
    return 0;
  });
}

// Puts the mark that names copy, as it is now, on the list, and syncs it.
// Where the list holds no mark, only a system whose unmarked copies are
// vouched for by their owner goes on without one (marked is then false).
int markList(File copy, bool& marked) {
  marked = false;
  ListMark mark{};
  if (int code = fs::sizeOf(copy, mark.copySize)) return code;
  if (int code = digestOf(copy, mark.copySize, mark.copyDigest)) return code;
  if (!compose(mark.copyName, {run.copyName})) return ErrorCode::PathNotFound;
  char bytes[MaxMark];
  const std::size_t size = encodeMark(mark, bytes);
  if (size == 0) return ErrorCode::PathNotFound;
  const int code = fs::setListMark(run.list, bytes, size);
  if (code == ErrorCode::UnsupportedOperation && run.facts.unmarkedCopiesVouchedByOwner) return 0;
  if (code != 0) return code;
  // Marked from here, synced or not: the mark must go before the copy.
  marked = true;
  return fs::sync(run.list);
}

// Takes the mark away, on the disk, before the copy it names may go.
int unmarkList() {
  if (int code = fs::removeListMark(run.list)) return code;
  return fs::sync(run.list);
}

// A new list that started as a clone shares the blocks it kept with the
// list, and overwriting the list in place would then need room for every
// one of them, which the room made beforehand does not count on (xfs is no
// copy-on-write file system otherwise): so its kept bytes are written again,
// into blocks of its own.
int unshareClone() {
  if (run.clone == NoFile) return 0;
  return forEachPart(run.newList, 0, run.written, copyBuffer, [](Offset at, std::size_t size) {
    return fs::writeAt(run.newList, at, copyBuffer, size);
  });
}

// The new list, complete and still open under this run's own name, becomes
// the copy, the list is marked with it, and the copy is written into the list.
int commitInPlace(CopyRecord& record) {
  run.way = Way::InPlace;
  if (int code = unshareClone()) return code;
  Offset size = 0;
  if (int code = fs::sizeOf(run.newList, size)) return code;
  std::uint32_t sum = 0;
  if (int code = sumWritten(run.newList, size, sum)) return code;
  // What the file system kept must be what was written, before it can
  // stand for the list.
  if (size != run.written || (run.summing && sum != run.writtenSum))
    return ErrorCode::DiskWriteError;
  if (int code = describeCopy(size, sum, record)) return code;
  // A new list that was the runner's alone is shared like the list, now that
  // it is to be the copy every writer of the list may need.
  if (!run.summing)
    if (int code = fs::shareAsCopy(run.newList)) return code;
  if (int code = appendRecord(run.newList, record)) return code;
  if (int code = fs::sync(run.newList)) return code;
  // Read back before it takes the copy's name, through a descriptor of its
  // own (the one that wrote may read from where it last wrote, on FAT
  // through FUSE), opened while the one that wrote still holds the file: a
  // record the file system did not keep would stand there, refused by every
  // later run, should this one die before it removed it. That descriptor is
  // the copy from here on: what is marked, and goes into the list, is read
  // through it, whatever somebody puts under its names meanwhile.
  File copy = NoFile;
  if (int code = reopenOwn(run.newName, fs::Access::Read, run.newIdentity, copy)) return code;
  const File newList = run.newList;
  run.newList = NoFile;
  int code = fs::close(newList);
  if (code == 0) code = readRecord(copy, record);
  if (code != 0) {
    fs::close(copy);
    return code == ErrorCode::InvalidData ? ErrorCode::DiskWriteError : code;
  }
  const InterruptionsHeld held;
  // Whatever stands under the copy's name (another user's file in a sticky
  // directory, anything somebody put there) stays: the new list keeps its
  // own name, which the mark names all the same.
  File standing = NoFile;
  code = fs::openExisting(run.copyName, fs::Access::Read, standing);
  if (code == 0) {
    fs::close(standing);
    code = ErrorCode::FileExists;
  }
  if (code == ErrorCode::FileNotFound) code = fs::rename(run.newName, run.copyName);
  const int named = code;
  if (named != 0) compose(run.copyName, {run.newName});
  enterHeld(Stage::CopyMade);
  code = fs::syncDirectory(run.list);
  bool marked = false;
  if (code == 0) code = markList(copy, marked);
  if (marked) enterHeld(Stage::Marked);
  // Unmarked, a copy is known only by the copy's name.
  if (code == 0 && !marked) code = named;
  if (code == 0) code = writeIntoList(copy, record, run.stage);
  fs::close(copy);
  if (code != 0) return code;
  enterHeld(Stage::Replaced);
  if (marked)
    if (int code = unmarkList()) return code;
  if (int code = fs::remove(run.copyName)) return code;
  return fs::syncDirectory(run.list);
}

// --- A dead run's work -------------------------------------------------------------
//
// A dead run that wrote in place left its mark on the list: the copy it
// names, and its digest, which only a writer of the list can have put
// there. That copy alone may be written into the list. Every other file of
// the tool's naming is passed by unread: removed where the runner may, left
// where not, never a reason to refuse.

bool sameName(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The rule of what may be written into the list, for a copy vouched for
// (its mark names it and its digest matches; or, unmarked, its owner
// vouches for it): beside a list torn between its old state and the copy it
// is finished; beside a list still wholly old, or wholly the copy's, it
// goes; beside a list changed since, it is refused. A mark whose copy is
// lost is refused before this (the list may be torn, and nothing can finish
// it); files no one vouches for are passed by.
enum class Action { Drop, Finish, Refuse };
constexpr Action ForVouchedCopy[] = {
    /* Old */ Action::Drop,
    /* Torn */ Action::Finish,
    /* New */ Action::Drop,
    /* Other */ Action::Refuse,
};

Action decide(ListState state) { return ForVouchedCopy[static_cast<int>(state)]; }

// The most a copy made for a list of listSize bytes can hold: the new list,
// at most the list and the entry, and its record, with room to spare. A mark
// that claims more is no mark of a run's, and its copy is not read.
Offset largestCopyFor(Offset listSize) { return 2 * listSize + (Offset{1} << 20); }

// Opens the copy the mark names, and whether it is still what was marked: a
// regular file of exactly the marked length (read no further than that, nor
// further than a copy for this list can be) and digest. False for a copy lost.
bool openMarkedCopy(const ListMark& mark, File& copy, CopyRecord& record) {
  if (mark.copySize > largestCopyFor(run.facts.size)) return false;
  if (fs::openExisting(mark.copyName, fs::Access::Read, copy) != 0) return false;
  Offset size = 0;
  Digest digest{};
  if (fs::sizeOf(copy, size) != 0 || size != mark.copySize || digestOf(copy, size, digest) != 0 ||
      !(digest == mark.copyDigest) || readRecord(copy, record) != 0) {
    return false;
  }
  return true;
}

// Carries out what decide says for a copy vouched for, open as copy under
// name. marked says whether the list holds a mark that must go before it.
int settleCopy(File copy, const char* name, bool marked, const CopyRecord& record) {
  ListState state = ListState::Other;
  if (int code = examineList(run.list, copy, record, state)) return code;
  const Action action = decide(state);
  if (action == Action::Refuse) return ErrorCode::InvalidData;
  if (action == Action::Finish) {
    const InterruptionsHeld held;
    if (int code = writeIntoList(copy, record, Stage::Settling)) return code;
    enter(Stage::Settling);
  }
  if (marked)
    if (int code = unmarkList()) return code;
  if (fs::remove(name) == 0 || action == Action::Finish) return fs::syncDirectory(run.list);
  return 0;
}

// Where no mark can vouch (unmarkedCopiesVouchedByOwner), a file of the
// tool's naming whose record is whole and names this list is taken for a
// dead run's copy: finished from only where its owner could have written
// the list (refused otherwise, beside a torn list), dropped beside a whole
// one. A damaged one under the copy's name that the runner may remove is
// refused where its owner could have written the list: it may be all that
// can finish a torn list (anyone else's is junk, removed). One larger than any
// copy for this list is no copy, and is not read (a sparse one could hold
// the lock for hours).
int settleUnmarkedCopy(File file, const char* name, CopyRecord& record) {
  const bool removable = fs::mayRemove(file);
  Offset size = 0;
  if (int code = fs::sizeOf(file, size)) return code;
  if (size > largestCopyFor(run.facts.size)) {
    if (removable) fs::remove(name);
    return 0;
  }
  const int kept = readRecord(file, record);
  if (kept == ErrorCode::InvalidData) {
    if (removable && sameName(name, run.copyName) && fs::madeByAWriterOfTheList(file)) return kept;
    fs::remove(name);
    return 0;
  }
  if (kept != 0) return kept;
  if (record.list != run.facts.identity) {
    if (removable) fs::remove(name);
    return 0;
  }
  if (fs::madeByAWriterOfTheList(file)) return settleCopy(file, name, false, record);
  ListState state = ListState::Other;
  if (int code = examineList(run.list, file, record, state)) return code;
  if (state == ListState::Torn) return ErrorCode::AccessDenied;
  if (state == ListState::Other) return removable ? ErrorCode::InvalidData : 0;
  if (removable && fs::remove(name) == 0) return fs::syncDirectory(run.list);
  return 0;
}

// One pass over the names of the tool's naming once the marked copy, if
// any, is settled: each is removed unread where the runner may (or, with no
// mark where owners vouch, settled as an unmarked copy), and what cannot be
// removed is passed by.
struct Leftovers {
  const char* settled;  // the copy settled already, or nullptr
  CopyRecord* record;
  int code;
};

bool settleLeftover(const char* name, void* context) {
  auto& leftovers = *static_cast<Leftovers*>(context);
  if (!sameName(name, run.copyName) && !isNewListName(name)) return true;
  if (leftovers.settled != nullptr && sameName(name, leftovers.settled)) return true;
  File file = NoFile;
  // Anything but a regular file (a link, a FIFO, a directory) is not ours.
  if (fs::openExisting(name, fs::Access::Read, file) != 0) return true;
  if (run.facts.unmarkedCopiesVouchedByOwner && leftovers.settled == nullptr) {
    leftovers.code = settleUnmarkedCopy(file, name, *leftovers.record);
    fs::close(file);
    return leftovers.code == 0;
  }
  fs::close(file);
  fs::remove(name);
  return true;
}

bool anyOfOurs(const char* name, void* context) {
  if (sameName(name, run.copyName) || isNewListName(name)) {
    *static_cast<bool*>(context) = true;
    return false;
  }
  return true;
}

// Settles whatever a dead run left, in one look: the list's mark first,
// then the names of the tool's naming. Returns 0 with the list whole and
// nothing of a dead run's beside it that the runner may remove; InvalidData
// where the list and its copy must be left for a human.
int settleDeadRun(CopyRecord& record) {
  enter(Stage::Settling);
  char bytes[MaxMark];
  std::size_t size = 0;
  const int read = fs::readListMark(run.list, bytes, sizeof bytes, size);
  if (read != 0 && read != ErrorCode::FileNotFound && read != ErrorCode::InvalidData) return read;
  Leftovers leftovers{nullptr, &record, 0};
  ListMark mark{};  // the copy it names is settled here, and passed by below
  if (read != ErrorCode::FileNotFound) {
    if (read != 0 || !decodeMark(bytes, size, mark)) return ErrorCode::InvalidData;
    File copy = NoFile;
    const int code = openMarkedCopy(mark, copy, record)
                         ? settleCopy(copy, mark.copyName, true, record)
                         : ErrorCode::InvalidData;
    if (copy != NoFile) fs::close(copy);
    if (code != 0) return code;
    leftovers.settled = mark.copyName;
  }
  // Nearly every run finds nothing, which one listing tells. A directory that
  // cannot be listed is still asked for the copy's name.
  bool found = false;
  const bool seenAll = fs::forEachName(run.prefix, anyOfOurs, &found) || found;
  if (!seenAll) settleLeftover(run.copyName, &leftovers);
  if (found) fs::forEachName(run.prefix, settleLeftover, &leftovers);
  enter(Stage::Reading);
  return leftovers.code;
}

// A large list is read from an unnamed clone of it, where the file system
// can make one, and the new list starts as a clone of that: only what
// changes is then written. Elsewhere the new list starts with room for the
// list's length taken, where that pays, and the list is read itself.
int cloneIntoNewList() {
  // A copy for writing in place must hold blocks of its own (below).
  if (run.readBegun || run.way != Way::Rename || run.facts.size < CloneFrom) return 0;
  const int code = fs::cloneList(run.list, run.newList, run.clone);
  if (code != ErrorCode::UnsupportedOperation) return code;
#ifndef ADDON_TOGGLE_NO_ROOM_AHEAD
  // Measured against a build without it (bench/run).
  fs::takeRoomAhead(run.newList, run.facts.size);
#endif
  return 0;
}

}  // namespace
}  // namespace replacement

namespace textio::platform {

using namespace replacement;

int openList(const char* name) {
  releaseList();
  run = Run{};
  if (int code = fs::openList(name, run.list, run.facts)) return code;
  enter(Stage::Reading);
  if (int code = nameFiles()) return code;
  // A list we may not write is refused before anything is created, so
  // nothing of a dead run's can be finished or removed by us either.
  if (run.facts.writeRefusal != 0) return 0;
  return settleDeadRun(recordStorage);
}

int readList(char* buffer, std::size_t size, std::size_t& got) {
  run.readBegun = true;
  return fs::readSome(run.clone != NoFile ? run.clone : run.list, buffer, size, got);
}

int createNewList() {
  if (run.facts.writeRefusal != 0) return run.facts.writeRefusal;
  run.way = run.facts.renameWouldLose ? Way::InPlace : Way::Rename;
  run.summing = run.way == Way::InPlace;
  const fs::Purpose purpose = run.way == Way::InPlace ? fs::Purpose::Copy : fs::Purpose::NewList;
  // The name holds our process number, so only a killed earlier run with the
  // same number, or somebody who guessed it, can have taken it.
  for (int attempt = 0;; ++attempt) {
    if (int code = nameNewList(attempt)) return code;
    fs::holdInterruptions();
    const int code = fs::createExclusive(run.newName, purpose, run.newList);
    if (code == 0) enterHeld(Stage::WritingNew);
    fs::releaseInterruptions();
    if (code == 0) return cloneIntoNewList();
    if (code != ErrorCode::FileExists || attempt == 99) return code;
  }
}

bool keepInNewList(const char* bytes, std::size_t size) {
  if (run.clone == NoFile) return false;
  if (run.summing) run.writtenSum = crc32(run.writtenSum, bytes, size);
  run.written += size;
  // As after a write: a list whose change comes last is kept whole, and an
  // interruption would otherwise wait until the list was replaced.
  fs::honourInterruptions();
  return true;
}

int writeNewList(const char* bytes, std::size_t size) {
  if (run.summing) run.writtenSum = crc32(run.writtenSum, bytes, size);
  run.written += size;
  if (run.clone != NoFile) return fs::writeAllAt(run.newList, run.written - size, bytes, size);
  return fs::writeAll(run.newList, bytes, size);
}

int commitNewList() {
  if (run.stage != Stage::WritingNew) return ErrorCode::InvalidHandle;
  // A clone still holds the list's bytes past the new list's end.
  if (run.clone != NoFile)
    if (int code = fs::truncate(run.newList, run.written)) return code;
  if (run.way == Way::Rename) {
    // Only now that every byte is written: writing clears set-id bits and
    // capabilities.
    // Its identity is taken here, while it is open, so that its name opened
    // again is proven to mean it.
    bool matches = false;
    if (int code = fs::carryListProperties(run.list, run.newList, matches, run.newIdentity))
      return code;
    if (!matches) run.way = Way::InPlace;
  } else if (int code = fs::identify(run.newList, run.newIdentity)) {
    return code;
  }
  if (run.way == Way::InPlace) return commitInPlace(recordStorage);
  if (int code = fs::sync(run.newList)) return code;
  // Closed before it takes the list's place: a close that reports an error
  // may mean the bytes never reached the disk.
  const File newList = run.newList;
  run.newList = NoFile;
  if (int code = fs::close(newList)) return code;
  if (run.facts.closeBeforeReplacing) closeIfOpen(run.list);
  fs::holdInterruptions();
  const int code = fs::rename(run.newName, fs::listName());
  if (code == 0) enterHeld(Stage::Replaced);
  fs::releaseInterruptions();
  if (code == fs::RenameRefused) {
    // A mount on the list, a directory that lets us write the list but not
    // replace it, or another program holding it open: the list is written in
    // place after all.
    if (int openCode = reopenOwn(run.newName, fs::Access::Write, run.newIdentity, run.newList))
      return openCode;
    // The copy's record is made from the list, which a system that closes
    // it before replacing it has closed; the lock is still ours.
    if (run.list == NoFile) {
      if (int openCode = fs::reopenList(fs::Access::Read, run.list)) return openCode;
    }
    return commitInPlace(recordStorage);
  }
  if (code != 0) return code;
  return fs::syncDirectory(run.list);
}

bool newListInPlace() { return run.stage == Stage::ListChanging || run.stage == Stage::Replaced; }

void discardNewList() {
  closeIfOpen(run.newList);
  closeIfOpen(run.clone);
  switch (run.stage) {
    case Stage::WritingNew:
      fs::remove(run.newName);
      enter(Stage::Reading);
      break;
    case Stage::Marked:
      // The mark goes first, on the disk: a mark whose copy is gone would
      // refuse every later run.
      if (unmarkList() != 0) break;
      [[fallthrough]];
    case Stage::CopyMade:
      // The list never changed: the copy goes.
      fs::remove(run.copyName);
      fs::syncDirectory(run.list);
      enter(Stage::Reading);
      break;
    case Stage::Closed:
    case Stage::Reading:
    case Stage::Settling:
    case Stage::ListChanging:
    case Stage::Replaced:
      break;
  }
}

void releaseList() {
  if (run.stage == Stage::Closed) return;
  enter(Stage::Closed);
  closeIfOpen(run.clone);
  fs::releaseList(run.list);
  run.list = NoFile;
}

}  // namespace textio::platform
