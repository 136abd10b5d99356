#pragma once
// What must hold of the list and what lies beside it, after any run on the
// file system in memory and after any power loss: shared by the protocol
// test and the fuzzer, so that both check the same. Each check returns what
// it found wrong, nothing when all holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/models/memory_file_system.h"

namespace protocol_properties {

inline const std::string ListName = "3rdparty.dat";
// What every name of the tool's beside the list begins with.
inline const std::string ToolPrefix = ".3rdparty.dat.addon-toggle.";
inline const std::string CopyName = ToolPrefix + "copy";

using Failures = std::vector<std::string>;

// What the toggle must make of a list (reference_toggle.h), and what is
// wrong with its form: anything but lines ending in CR LF, an empty line, a
// Ctrl-Z. Here rather than in the fuzzer, whose own code is traced for
// coverage, byte by byte.
std::string toggled(const std::string& list);
Failures checkListForm(const std::string& list);
// The same as toggled, line by line into after, whose room it keeps: for a
// fuzzer that needs it for every input, where the plain one's string for
// each line would take a third of the time.
void toggledInto(std::string_view list, std::string& after);

// A line no writer of the list puts there: what a neighbour's files hold.
inline const std::string NeighbourLine = "C:\\NEIGHBOUR\\PLANTED.EXE\r\n";

// A copy as whole as a run makes, for list (the file listIdentity), that
// holds content: anyone who may read the list can make one.
std::string forgedCopy(const std::string& list, const std::string& content,
                       std::uint64_t listIdentity);

// The new list a copy for writing in place holds, when the copy is whole by
// the look of its trailer (the run checks its sums).
std::optional<std::string> contentOfCopy(const std::string& copy);

// The directory before a run.
struct Before {
  std::string list;  // the list's bytes
  memory_fs::FileInfo listInfo;
  std::vector<std::string> names;
  std::vector<std::string> otherNames;  // further names of the list file
  std::string held;                     // the list it stands for (heldBy)
  bool toolNames = false;               // something of the tool's beside the list
};
Before before(const memory_fs::MemoryFileSystem& fs);

// The list a directory stands for, and that the next run toggles: the list,
// or where a complete copy stands beside a list that is not the one it was
// made from, the copy's new list. Nothing when there is no list.
std::optional<std::string> heldBy(const memory_fs::MemoryFileSystem& fs);

// After a run that began from before: exit 0 only with the toggled list in
// place whole and nothing beside it; otherwise a report whose location says
// what was left (0080: the list untouched and nothing beside it; 0090: the
// new list in place, or being written: its complete copy beside the list;
// before those: nothing changed). Where
// every call fails from some point on, a failed run can neither remove its
// own new list or copy nor read back whether a failed write changed the
// list: leftoversExcused lets them stay, and 0090 stand for a list that may
// have begun to change, for the next run to sort out.
Failures checkRun(const Before& before, const memory_fs::MemoryFileSystem& after,
                  const memory_fs::RunResult& run, bool leftoversExcused = false);

// A state a power loss left during a run from before: the list, its other
// names and its properties there, and it stands for the old list or the new
// one whole; after a run that exited 0 (mustHoldNew), the new one.
Failures checkPowerLossState(const Before& before, const memory_fs::MemoryFileSystem& state,
                             bool mustHoldNew);

// Whether a neighbour's line reached the list: the file under its name or
// the file list, wherever a swap put it (unless the list held one before).
Failures checkNoNeighbourBytes(const Before& before, const memory_fs::MemoryFileSystem& fs,
                               std::uint64_t list);

// Runs the toggle on fs as a new process with no faults, and checks that it
// toggles what fs stood for and leaves nothing of its own beside the list.
Failures checkNextRun(const Before& original, memory_fs::MemoryFileSystem& fs);

}  // namespace protocol_properties
