#pragma once
// A file system in memory behind the replacement protocol's primitives
// (replacement/file_system.h), for testing the protocol and fuzzing the whole
// toggle in process: one directory of names, files with bytes, an owner, a
// mode, an identity and a lock. Linked instead of posix/ or win32/.
//
// It fails any primitive call on demand, behaves as odd file systems do, and
// records every change and sync, so that every state a power loss can leave
// is built from persistence_model.h.
//
// The process the tool runs in is simulated too: exitProcess throws
// ProcessExit, which runToggle catches, and whatever the run left open is
// closed when it ends, as the system would.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/models/persistence_model.h"
#include "textio/error_codes.h"

namespace memory_fs {

// Which system's rules the primitives follow.
enum class System {
  Posix,
  // The list is closed before a file is renamed over it (an open list
  // refuses it), and a rename is on the disk when it returns
  // (MOVEFILE_WRITE_THROUGH).
  Windows,
};

inline constexpr unsigned Root = 0;
inline constexpr unsigned Runner = 1000;
inline constexpr unsigned OtherUser = 1001;

inline constexpr std::uint64_t Unlimited = std::numeric_limits<std::uint64_t>::max();

// The primitives whose calls can fail, in the order of file_system.h.
enum class Call {
  OpenList,
  CreateExclusive,
  OpenExisting,
  Identify,
  Close,
  SizeOf,
  ReadSome,
  ReadAt,
  WriteAll,
  WriteAt,
  Truncate,
  Reserve,
  RoomToOverwrite,
  Sync,
  SyncDirectory,
  CarryListProperties,
  Rename,
  Remove,
  ReopenList,
  SetListMark,
  ReadListMark,
  RemoveListMark,
};
const char* nameOf(Call call);

struct Knobs {
  System system = System::Posix;
  unsigned runner = Runner;
  unsigned long processNumber = 4242;

  // The failCall-th call of a primitive that can fail (counted from 1, 0 for
  // none) returns failCode and changes nothing; with failOnward, so does
  // every call after it, as from a disk that has gone away.
  std::size_t failCall = 0;
  int failCode = textio::ErrorCode::DiskWriteError;
  bool failOnward = false;
  // The dropWrite-th write (writeAll or writeAt, from 1) reports success and
  // keeps nothing.
  std::size_t dropWrite = 0;

  // FAT through FUSE: a write at an offset on a handle that has been read
  // from goes where the last read ended.
  bool offsetIgnoredAfterRead = false;
  // Bytes the disk holds in all; writes that do not fit keep what does and
  // fail, or, with fullDiskSilent (DOSBox), keep nothing and succeed.
  std::uint64_t capacity = Unlimited;
  bool fullDiskSilent = false;
  bool reserveUnsupported = false;
  // Copy-on-write: overwriting bytes takes as much free room while it lasts.
  bool copyOnWrite = false;
  // A directory that lets the list be written but not replaced by a rename
  // (a mount on the list, a directory that keeps it).
  bool renameRefused = false;
  // Owner, mode or attributes the new list cannot be given.
  bool propertiesNotCarried = false;
  // Only a file's owner or root may remove it.
  bool stickyDirectory = false;
  // The directory may be searched but not listed.
  bool directoryUnlisted = false;
  // Another run holds the list's lock for longer than a run waits.
  bool listLockedElsewhere = false;
  // The list can hold no mark (no user attributes). Under Windows rules it
  // never can (wine keeps no streams), and unmarked copies are vouched for
  // by their owner instead.
  bool marksUnsupported = false;
  // Somebody who may rename in the directory swaps two names (empty for
  // none), once: at the first call the run makes that can fail, from the
  // atCall-th on (counted from 1), once the list is locked and both names
  // stand. The list's, say, as the run settles a dead run's copy, or one of
  // the run's own once it made it.
  struct NameSwap {
    std::string name;
    std::string with;
    std::size_t atCall = 0;
  };
  NameSwap swapNames;
  // The run is killed (SIGKILL) as it makes its killAtCall-th call that can
  // fail (from 1, 0 for never): the call has no effect, and the run ends
  // with status 137, leaving all it did.
  std::size_t killAtCall = 0;
  // The groups the runner is in; a file's group bits are for these.
  std::vector<unsigned> runnerGroups = {Runner};
};

struct FileInfo {
  std::string bytes;
  unsigned owner = Runner;
  unsigned mode = 0644;
  unsigned group = Runner;
  std::optional<std::string> mark = std::nullopt;  // the list's mark, as the tool puts it there
};

// One change to files or names, or one sync, in the order the run made them.
struct Change {
  enum class Kind { File, Name, SyncFile, SyncDirectory } kind;
  persistence_model::ObjectId object;  // the file, or for names the directory
  persistence_model::FileChange file;
  persistence_model::NameChange name;
  std::optional<persistence_model::FileState> created;  // a file that a name change makes
};

// The names of one directory in the order of their bytes. Erased entries
// keep their strings for the next name, so that a run that makes, renames
// and removes names, and a reset between runs, allocate nothing once the
// table has held that many names.
class NameTable {
 public:
  struct Entry {
    std::string name;
    std::uint64_t object = 0;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(count_); }
  std::size_t size() const { return count_; }
  // The object of name, or nullptr for no such name.
  const std::uint64_t* find(std::string_view name) const;
  void set(std::string_view name, std::uint64_t object);
  bool erase(std::string_view name);
  void clear() { count_ = 0; }

 private:
  std::size_t lowerBound(std::string_view name) const;

  std::vector<Entry> entries_;
  std::size_t count_ = 0;
};

class MemoryFileSystem {
 public:
  Knobs knobs;

  // An empty directory and knobs as constructed, keeping the room names,
  // files, handles and records took: a fuzzer resets one file system for
  // every input rather than building one.
  void reset();

  // Setting up the directory before a run.
  void addFile(std::string_view name, std::string_view bytes, unsigned owner, unsigned mode);
  void addFile(const std::string& name, const FileInfo& file);
  void addName(const std::string& name, const std::string& existing);  // a hard link
  void addDirectory(const std::string& name);
  // Makes the next file's identity another than it would have been.
  void skipIdentity() { ++nextObject_; }
  void setBytes(const std::string& name, const std::string& bytes);

  bool exists(std::string_view name) const { return names_.find(name) != nullptr; }
  bool isFile(std::string_view name) const;
  // Empty for no such file.
  const std::string& bytesOf(std::string_view name) const;
  FileInfo infoOf(const std::string& name) const;
  bool sameFile(const std::string& a, const std::string& b) const;
  std::vector<std::string> names() const;
  std::size_t nameCount() const { return names_.size(); }
  // The file's identity within the directory's device.
  std::uint64_t identityOf(std::string_view name) const;

  // The calls the last run made that could have failed, in order.
  const std::vector<Call>& calls() const { return calls_; }

  // Power loss: from here on every change and sync is recorded, against the
  // directory as it is now, all of it on the disk.
  void startRecording();
  const std::vector<Change>& changes() const { return changes_; }
  const persistence_model::Disk& recordedStart() const { return start_; }
  // The directory as a power-loss state leaves it, with no knob set.
  static MemoryFileSystem fromState(const persistence_model::CrashState& state);
  // The same in place of what this file system held, as reset() leaves it.
  void loadState(const persistence_model::CrashState& state);
  static persistence_model::ObjectId directoryId() { return "1:0"; }
  static persistence_model::ObjectId idOf(std::uint64_t object) {
    return "1:" + std::to_string(object);
  }

  // The primitives' view, for memory_file_system.cc.
  struct Object {
    bool live = false;  // some name or handle may reach it
    bool directory = false;
    std::string bytes;
    unsigned owner = Runner;
    unsigned group = Runner;
    unsigned mode = 0644;
    std::optional<std::string> mark;
    // A user an ACL entry lets read the file, whatever its mode says: the
    // list's owner on a copy somebody else made.
    std::optional<unsigned> namedReader;
    std::uint64_t reserved = 0;  // room taken up to this length
  };
  struct Handle {
    std::uint64_t object = 0;
    bool open = false;
    bool writable = false;
    std::uint64_t position = 0;
    std::optional<std::uint64_t> lastReadEnd;
  };
  // Indexed by identity. A slot whose object has gone keeps its bytes' room
  // for the object that next takes the identity.
  std::vector<Object> objects_;
  NameTable names_;
  std::vector<Handle> handles_;
  std::uint64_t nextObject_ = 1;
  std::optional<std::uint64_t> lockedObject_;
  std::string listName_;
  std::string pendingRemoval_;
  int holdDepth_ = 0;
  std::size_t writes_ = 0;
  unsigned long unforeseen_ = 0;
  std::vector<Call> calls_;
  std::string output_;
  bool recording_ = false;
  std::vector<Change> changes_;
  persistence_model::Disk start_;
  // The names a visit of the directory goes through, kept between visits.
  std::vector<std::string> visiting_;

  Object& object(std::uint64_t id) { return objects_.at(id); }
  const Object& object(std::uint64_t id) const { return objects_.at(id); }
  // The slot of a new object with the given identity, emptied.
  Object& newObject(std::uint64_t id);
  std::size_t linksTo(std::uint64_t object) const;
  std::uint64_t used() const;
  void record(Change change);
  // Whether the runner may write, or read, the object, by its owner, group
  // and mode.
  bool mayWrite(const Object& object) const;
  bool mayRead(const Object& object) const;
};

// Applies one recorded change to the model.
void apply(persistence_model::Disk& disk, const Change& change);

// Every point of a recorded run, before its first change and after each one,
// with the states a power loss there may leave.
class PowerLossPoints {
 public:
  explicit PowerLossPoints(const MemoryFileSystem& recorded);
  std::size_t count() const { return changes_.size() + 1; }
  // The states at point, which must not be before the last one asked for.
  std::vector<persistence_model::CrashState> statesAt(std::size_t point);

 private:
  std::vector<Change> changes_;
  persistence_model::Disk disk_;
  std::size_t reached_ = 0;
  std::mt19937 random_{persistence_model::SampleSeed};
};

// The end of a run: the exit status, 0 when the toggle returned.
struct ProcessExit {
  int status;
};
// The status of a run killed by SIGKILL, as a shell reports it.
inline constexpr int KilledStatus = 128 + 9;

struct RunResult {
  int exitStatus = 0;
  std::string output;  // what the run wrote to standard output
};

// Runs the whole toggle as one process on fs, which is the file system of
// every primitive until the run ends.
RunResult runToggle(MemoryFileSystem& fs);

}  // namespace memory_fs
