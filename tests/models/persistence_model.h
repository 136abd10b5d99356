#pragma once
// What a power loss can leave of files and names on the disk: one model, for
// the crash simulation of real runs (crash_simulation_test.cc, which replays
// the recording build's log into it) and for the file system in memory
// (memory_file_system.h, which records into it as it goes).
//
// The model, deliberately pessimistic:
//
// - A file's bytes are on the disk once a sync of that file (fsync, fdatasync,
//   FlushFileBuffers, or syncfs of its file system) has returned. Before that,
//   any prefix of its unsynced changes may have reached the disk, in the order
//   they were made, and of the write being made when the power failed any
//   prefix of its 512-byte blocks, or one of them alone (a disk writes a
//   file's blocks in any order, but each block whole: a block never holds
//   some old bytes and some new ones), or the file grown to its new length
//   with none of the new bytes in it (the size reached the disk, the data
//   did not); beyond the file's old end "old bytes" are zeros.
// - A file's attributes (mode, owner, extended attributes) are changes of the
//   file like its bytes: on the disk with its sync, before that in order with
//   its other changes.
// - A change of the names in a directory (creating a file, renaming, removing,
//   linking) is on the disk once that directory has been synced (fsync of the
//   directory, or syncfs). Before that, any prefix of the directory's unsynced
//   name changes may have happened, in the order they were made. A file that
//   no name on the disk reaches is gone.
// - A rename made with MOVEFILE_WRITE_THROUGH (Windows) is on the disk when
//   it returns, with every name change of its directory made before it: it is
//   a name change followed at once by the directory's sync.
// - A close is not a sync, and a failed sync promises nothing.
// - Files and directories are independent: any choice for one goes with any
//   choice for another.
//
// MS-DOS on a FAT disk (Rules::Fat) keeps its own buffers, and a file's size
// in its directory entry, where only a commit or a close puts it:
//
// - A file's writes are on the disk once it has been committed (INT 21h 68h)
//   or closed: either writes out its buffers and updates the size in its
//   directory entry. Before that the entry keeps the size of the last commit,
//   so none of the writes shows, whatever sectors of them reached the disk;
//   or, the power failing while the commit writes the buffers out, the entry
//   has its new size over any prefix of the writes, the next one perhaps torn
//   as above, and the rest as before (zeros past the old end).
// - A commit or close writes out the file's own directory entry too, with the
//   name changes of that entry.
// - A directory entry is changed where it stands: creating a file fills a free
//   entry, renaming it within its directory rewrites its name (whole: a rename
//   is never half done), deleting marks it free. A file has one entry. DOS
//   writes the directory's sectors out of its buffers in any order, so each
//   entry's pending changes reach the disk as a prefix, in the order made,
//   and entries are independent: two entries may then hold one name, a
//   damaged directory that no run may let happen.
// - A disk reset (0Dh) writes every buffer out: every name change is then on
//   the disk, and an open file's writes still show only after its commit.
// - Not modelled: a write-behind cache that holds sectors past a disk reset
//   (it promises nothing a program could build on), FAT sectors written out
//   of order with the data (lost clusters and cross-links, CHKDSK's to mend),
//   and a rename from one directory to another.
//
// At each point of a run, every combination of those choices is built when
// there are few, and a sample drawn with a fixed seed, always holding the
// none-reached and all-reached corners, when there are many.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace persistence_model {

// Whose rules say what reaches the disk: the ones above (POSIX systems, and
// Windows, whose write-through rename is a rename and a sync), or DOS's on FAT.
enum class Rules { Posix, Fat };

inline constexpr std::size_t BlockSize = 512;
// Blocks of one write whose torn forms are tried when a write spans more.
inline constexpr std::size_t TornBlocksPerWrite = 4;
// States built at one point before the rest is sampled.
inline constexpr std::size_t StatesPerPoint = 64;
inline constexpr std::uint32_t SampleSeed = 20261222;

// A file or directory: DEVICE:INODE.
using ObjectId = std::string;

inline std::string deviceOf(const ObjectId& id) { return id.substr(0, id.find(':')); }

struct FileState {
  std::string bytes;
  std::map<std::string, std::string> attributes;  // "mode" (octal), "owner" (uid:gid), ...
};

struct FileChange {
  enum class Kind { Write, Truncate, SetAttribute, RemoveAttribute } kind = Kind::Write;
  std::uint64_t offset = 0;  // Write: where; Truncate: the new size
  std::string bytes;         // Write
  std::string key, value;    // SetAttribute, RemoveAttribute (key only)
};

void apply(FileState& file, const FileChange& change);

using Names = std::map<std::string, ObjectId>;

// File contents are shared between the many states built from them, and
// copied only where a state changes them: lists are large.
using SharedFile = std::shared_ptr<const FileState>;
using Files = std::map<ObjectId, SharedFile>;

struct NameChange {
  enum class Kind { Link, Rename, Unlink } kind;
  std::string name;
  ObjectId file;       // Link
  std::string toName;  // Rename
};

// False when the change cannot happen in these names: the log is not what
// the model expects.
bool apply(Names& names, const NameChange& change);

// What is certainly on the disk, and what may or may not be yet.
struct Disk {
  Files files;
  std::map<ObjectId, Names> directories;
  std::map<ObjectId, std::vector<FileChange>> pendingFileChanges;
  std::map<ObjectId, std::vector<NameChange>> pendingNameChanges;
  std::map<ObjectId, std::string> labels;  // for reports: the name a file first had

  void syncFile(const ObjectId& file) {
    if (pendingFileChanges[file].empty()) return;
    FileState synced = *files.at(file);
    for (const auto& change : pendingFileChanges[file]) apply(synced, change);
    files[file] = std::make_shared<const FileState>(std::move(synced));
    pendingFileChanges.erase(file);
  }
  bool syncDirectory(const ObjectId& directory) {
    for (const auto& change : pendingNameChanges[directory])
      if (!apply(directories[directory], change)) return false;
    pendingNameChanges.erase(directory);
    return true;
  }
  bool syncFileSystem(const std::string& device) {
    std::vector<ObjectId> filesThere, directoriesThere;
    for (const auto& [id, changes] : pendingFileChanges)
      if (deviceOf(id) == device) filesThere.push_back(id);
    for (const auto& [id, changes] : pendingNameChanges)
      if (deviceOf(id) == device) directoriesThere.push_back(id);
    for (const auto& id : filesThere) syncFile(id);
    for (const auto& id : directoriesThere)
      if (!syncDirectory(id)) return false;
    return true;
  }

  Rules rules = Rules::Posix;
  // Fat: a commit of file, or its close after writing: its bytes, and its own
  // entry in directory, on the disk. False when the entry then shares its
  // name with another entry on the disk.
  bool commitFatFile(const ObjectId& directory, const ObjectId& file);
  // Fat: a disk reset, every name change on the device on the disk. False
  // when the changes do not fit the names.
  bool resetFat(const std::string& device);
};

// One way a file's pending changes may have reached the disk: the first
// `reached` of them, and then part of the next one, a write, torn.
struct TornWrite {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> newRanges;  // the rest holds old bytes
  std::uint64_t size = 0;  // the file is grown to at least this
};

struct FileOutcome {
  std::size_t reached = 0;
  std::optional<TornWrite> torn;
  std::string description;
};

// The file as the outcome leaves it.
FileState outcomeState(const FileState& durable, const std::vector<FileChange>& pending,
                       const FileOutcome& outcome);

// Every way the pending changes of one file may have reached the disk.
std::vector<FileOutcome> fileOutcomes(const std::vector<FileChange>& pending, std::mt19937& random);
// The same under Rules::Fat, for a file durable as durable.
std::vector<FileOutcome> fatFileOutcomes(const FileState& durable,
                                         const std::vector<FileChange>& pending,
                                         std::mt19937& random);

// A state the disk may be in after a power loss.
struct CrashState {
  Files files;
  std::map<ObjectId, Names> directories;
  std::string description;
  // Fat: what no DOS would make of the directory, such as two entries of one
  // name; empty when nothing is.
  std::string damage = {};
};

// The states the disk may be in if the power fails now.
std::vector<CrashState> crashStates(const Disk& disk, std::mt19937& random);

}  // namespace persistence_model
