#pragma once
// The DOS program's cases, as one table that both halves of the DOS suite
// read: the session (dos_session.cc) lays every case out on DOSBox's drives
// and runs them all in one start of DOSBox, and each test (dos_test.cc) then
// checks its own case's results. Both build the table from the same code, so
// a case's directory and result files are named alike in both.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dos_cases {

namespace fs = std::filesystem;

// What a directory holds: file names and their bytes; a name ending in '/' is
// an empty directory.
using Tree = std::map<std::string, std::string>;

// A case run on drive C:, a host directory, and compared with the POSIX
// program run as often on expectedStart (the state that DOS must first bring a
// dead run's leftovers back to).
struct ComparedCase {
  std::string id;  // C:\<id>, and the stem of its result files
  std::string title;
  Tree start;
  Tree expectedStart;
  int runs = 1;
  std::string arguments;
  // For the toggle table's cases: the one list the directory must then hold.
  std::optional<std::string> tableList;
};

// Writes tree into directory, which may exist.
void layOut(const fs::path& directory, const Tree& tree);

const std::vector<ComparedCase>& comparedCases();
// Test output names a case rather than dumping its bytes.
inline void PrintTo(const ComparedCase& c, std::ostream* out) { *out << c.id << " " << c.title; }

// A case on drive C: whose outcome is written down here: where DOS must
// refuse what the POSIX program does not meet the same way.
struct FixedCase {
  std::string id;
  std::string title;
  Tree start;
  int runs = 1;
  int status = 0;      // of every run
  std::string report;  // of every run
  Tree after;
  bool namesIgnoringCase = false;  // DOSBox writes every name it creates in upper case
  // Host modes for the list and its directory before the runs (-1: as made).
  // One that bars the owner from reading is lifted once DOSBox has ended, so
  // that the results can be read and removed.
  int listMode = -1;
  int directoryMode = -1;
};

const std::vector<FixedCase>& fixedCases();
inline void PrintTo(const FixedCase& c, std::ostream* out) { *out << c.id << " " << c.title; }

// TGLFAULT.COM K E: the K-th DOS call meets device error E ('0' or '2'), or
// Ctrl-C is pressed during it ('B'), or, if it writes, it stores nothing ('S')
// or a changed byte ('Z') and says it wrote all. Every call a plain toggle
// makes is reached: calls past the last one let the run succeed.
inline constexpr int FaultCalls = 44;
inline constexpr char FaultKinds[] = {'0', '2', 'B', 'S', 'Z'};
std::string faultId(char kind, int call);  // F001.., F201.., B01.., S01.., Z01..

// The lists the fault, image and crash cases start from.
std::string plainList();      // two lines, no entry
std::string plainToggled();   // plainList with the entry added
std::string floppyList();     // 100 lines
std::string floppyToggled();  // floppyList with the entry added

// Where the image cases run: drive, directory on it, result stem (eight
// characters at most, with the run's number when there are more), runs.
struct ImageRun {
  char drive;
  std::string directory;  // "" for the root
  std::string id;
  int runs = 1;
};
const std::vector<ImageRun>& imageRuns();

// Power loss at every point of a replacement: TGLCRASH.COM records a run of
// each scenario, and crash_states.cc builds the states from the record
// under the persistence model's rules for DOS on FAT.
struct CrashScenario {
  std::string id;  // CRA, CRR, ...
  std::string title;
  // The list the run toggles, once it has finished or undone what a dead run
  // left.
  std::string oldList;
  // Recorded on drive C:, or on H:, a FAT image with no cluster free, where the
  // run fails as its new list would not fit (status 101), writing none of it.
  char drive = 'C';
  int status = 0;
  // What the directory holds when the run begins, if not the list alone.
  Tree leftovers = {};
};
// The files the scenario's run begins with.
Tree crashStart(const CrashScenario& scenario);
const std::vector<CrashScenario>& crashScenarios();
inline void PrintTo(const CrashScenario& c, std::ostream* out) { *out << c.id << " " << c.title; }
// What the states are built from: ID.start/ (crashStart), ID.new (the list
// the recorded run wrote) and ID.new-toggled (what a run makes of that),
// written by the session.
fs::path crashLists();
// What TGLCRASH.COM recorded of the scenario's run.
fs::path crashLog(const CrashScenario& scenario);
// Builds the states of scenario's run from log into directory, as PREFIX001
// and on, with the builder's report in report; false when it refused the log.
bool buildCrashStates(const CrashScenario& scenario, const fs::path& log, const fs::path& directory,
                      const std::string& prefix, const fs::path& report);

// The DOS program's read buffer, whose edges the table's buffer-edge cases
// straddle.
inline constexpr std::size_t DosBufferSize = 8192;

// The POSIX program's run on a copy of list: the list it leaves.
std::string toggledByReference(const std::string& list);

// The work directory's parts.
fs::path workDirectory();
inline fs::path driveC() { return workDirectory() / "c"; }
inline fs::path results() { return driveC() / "RES"; }
inline fs::path imagePath(char drive) {
  return workDirectory() / "images" / (std::string(1, drive) + ".img");
}
// Drive D:, a host directory on a small file system that is full (a tmpfs
// mounted by tools/test-dos when it runs as root).
inline fs::path driveD() { return workDirectory() / "d"; }
// Drive I:, a host directory that DOSBox gives the volume label 3RDPARTYDAT.
inline fs::path driveI() { return workDirectory() / "i"; }
// Written by the session when DOSBox finished every batch.
inline fs::path sessionDone() { return workDirectory() / "session-done"; }

// Writes every case out, runs DOSBox, and leaves the results in the work
// directory; 0 on success, else it has said why on stderr.
int runSession();

}  // namespace dos_cases
