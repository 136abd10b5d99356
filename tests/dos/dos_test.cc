// The DOS program's cases, each checked against what the one DOSBox session
// left (dos_session.cc). CTest runs that session first, as the fixture every
// test here requires; "dos_test --session" is that step.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "dos/dos_errors.h"
#include "tests/dos/dos_cases.h"
#include "tests/support/documented_codes.h"
#include "tests/support/test_support.h"

namespace dos_cases {
namespace {

using test_support::readFile;
using test_support::writeFile;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What a host directory holds, as a Tree; names in lower case when asked
// (DOS writes them in upper case).
Tree treeOf(const fs::path& directory, bool lowerNames) {
  Tree tree;
  if (!fs::is_directory(directory)) return {{"(missing directory)", directory.string()}};
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (lowerNames) name = lower(name);
    if (entry.is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = readFile(entry.path());
    }
  }
  return tree;
}

Tree lowerNames(const Tree& tree) {
  Tree lowered;
  for (const auto& [name, bytes] : tree)
    if (!name.empty()) lowered[lower(name)] = bytes;
  return lowered;
}

// Names and sizes, for a failure message that does not dump whole lists.
std::string describe(const Tree& tree) {
  std::ostringstream text;
  for (const auto& [name, bytes] : tree) text << " " << name << " (" << bytes.size() << " bytes)";
  return tree.empty() ? " (nothing)" : text.str();
}

// A run's exit status, from the "RC n" line RC.BAT wrote; -1 when missing.
int statusOf(const std::string& id) {
  const fs::path path = results() / (id + ".RC");
  if (!fs::exists(path)) return -1;
  std::istringstream words(readFile(path));
  std::string rc;
  int status = -1;
  words >> rc >> status;
  return status;
}

std::string reportOf(const std::string& id) {
  const fs::path path = results() / (id + ".OUT");
  return fs::exists(path) ? readFile(path) : "(no report file)";
}

class DosSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(sessionDone()))
        << "the DOSBox session did not run or did not finish: run the DosSession test first "
           "(CTest does, as this test's fixture)";
  }
};

std::string testName(std::string title) {
  std::string name;
  bool upper = true;
  for (char c : title) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// --- Cases compared with the POSIX program ------------------------------------

class DosCompared : public DosSuite, public ::testing::WithParamInterface<ComparedCase> {};

TEST_P(DosCompared, TogglesReportsAndExitsAsThePosixProgram) {
  const ComparedCase& c = GetParam();
  test_support::ScratchDirectory expected;
  layOut(expected.path(), lowerNames(c.expectedStart));
  test_support::ToolOptions options;
  if (!c.arguments.empty()) {
    std::istringstream words(c.arguments);
    for (std::string word; words >> word;) options.arguments.push_back(word);
  }
  for (int run = 1; run <= c.runs; ++run) {
    const auto reference = test_support::runTool(expected.path(), options);
    const std::string id = c.id + std::to_string(run);
    EXPECT_EQ(reportOf(id), reference.out) << "run " << run;
    EXPECT_EQ(statusOf(id), reference.exitStatus) << "run " << run;
  }
  const Tree after = treeOf(driveC() / c.id, true);
  // Compared whole, reported by names and sizes: the lists run to 100 KiB.
  EXPECT_TRUE(after == treeOf(expected.path(), true))
      << "C:\\" << c.id << " holds" << describe(after)
      << "; the POSIX program's:" << describe(treeOf(expected.path(), true));
  if (c.tableList) {
    ASSERT_EQ(after.size(), 1u) << describe(after);
    EXPECT_TRUE(after.begin()->second == *c.tableList) << "not the table's list after";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DosCompared, ::testing::ValuesIn(comparedCases()),
                         [](const auto& info) {
                           return info.param.id + "_" + testName(info.param.title);
                         });

// --- Cases whose outcome is written down ----------------------------------------

class DosFixed : public DosSuite, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(DosFixed, EndsAsWrittenDown) {
  const FixedCase& c = GetParam();
  const fs::path directory = driveC() / c.id;
  for (int run = 1; run <= c.runs; ++run) {
    const std::string id = c.id + std::to_string(run);
    EXPECT_EQ(statusOf(id), c.status) << "run " << run;
    EXPECT_EQ(reportOf(id), c.report) << "run " << run;
  }
  const Tree after = treeOf(directory, c.namesIgnoringCase);
  EXPECT_EQ(after, c.after) << "C:\\" << c.id << " holds" << describe(after) << ", not"
                            << describe(c.after);
  if (c.listMode >= 0 && (c.listMode & 0400) != 0) {
    struct stat list {};
    ASSERT_EQ(::stat((directory / "3RDPARTY.DAT").c_str(), &list), 0);
    struct stat parent {};
    ASSERT_EQ(::stat(directory.c_str(), &parent), 0);
    EXPECT_EQ(list.st_mode & 07777, 0444u) << "the list's mode changed";
    EXPECT_EQ(list.st_uid, parent.st_uid) << "the list changed owner";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DosFixed, ::testing::ValuesIn(fixedCases()), [](const auto& info) {
  return info.param.id + "_" + testName(info.param.title);
});

// --- Every DOS call failing in turn through the critical-error handler ----------
// The run must fail with 150 + E (or succeed, once K is past its last call),
// leave the list old or new with at most the old list aside (3RDPARTY.$O$, when
// the failure came after the new list was in place), and the next run must
// leave the list alone in its directory. Ctrl-C during any call changes
// nothing: the run goes on.

struct Fault {
  char kind;
  int call;
};

std::vector<Fault> faults() {
  std::vector<Fault> all;
  for (char kind : FaultKinds)
    for (int call = 1; call <= FaultCalls; ++call) all.push_back({kind, call});
  return all;
}

void PrintTo(const Fault& fault, std::ostream* out) { *out << faultId(fault.kind, fault.call); }

class DosFault : public DosSuite, public ::testing::WithParamInterface<Fault> {};

TEST_P(DosFault, LeavesTheListOldOrNewAndTheNextRunRepairs) {
  const auto [kind, call] = GetParam();
  const std::string id = faultId(kind, call);
  const Tree plain{{"3rdparty.dat", plainList()}};
  const Tree toggled{{"3rdparty.dat", plainToggled()}};
  if (kind == 'B') {
    EXPECT_EQ(statusOf(id), 0) << "Ctrl-C ended the run";
    EXPECT_EQ(treeOf(driveC() / id, true), toggled) << describe(treeOf(driveC() / id, true));
    return;
  }
  if (kind == 'S' || kind == 'Z') {
    // A write that is not what it claims must be caught before the list is
    // moved aside: the old list alone, nothing beside it.
    const Tree after = treeOf(driveC() / id, true);
    if (statusOf(id) == 0) {
      EXPECT_EQ(after, toggled) << describe(after);
    } else {
      EXPECT_EQ(statusOf(id), 101);
      EXPECT_EQ(reportOf(id), "Runtime error 101 at 0000:0080.\r\n");
      EXPECT_EQ(after, plain) << describe(after);
    }
    return;
  }
  const int error = kind - '0';
  const int status = statusOf(id + "A");
  const Tree left = treeOf(driveC() / ("S" + id), true);
  if (status == 0) {
    EXPECT_EQ(left, toggled) << "succeeded without the new list alone:" << describe(left);
    EXPECT_EQ(reportOf(id + "A"), "") << "succeeded with a report";
  } else {
    EXPECT_EQ(status, 150 + error);
    EXPECT_TRUE(std::regex_match(reportOf(id + "A"),
                                 std::regex("Runtime error 15[0-9] at 0000:00[0-9A-F]{2}\\.\r\n")))
        << reportOf(id + "A");
    Tree replacedAside = toggled;
    replacedAside["3rdparty.$o$"] = plainList();
    EXPECT_TRUE(left == plain || left == toggled || left == replacedAside)
        << "after the failure:" << describe(left);
  }
  EXPECT_EQ(statusOf(id + "B"), 0) << "the next run failed";
  const Tree final = treeOf(driveC() / id, true);
  EXPECT_TRUE(final == plain || final == toggled) << "after the next run:" << describe(final);
}

INSTANTIATE_TEST_SUITE_P(Calls, DosFault, ::testing::ValuesIn(faults()), [](const auto& info) {
  const char kind = info.param.kind;
  const char* what = kind == 'B'   ? "CtrlC"
                     : kind == 'S' ? "WriteLost"
                     : kind == 'Z' ? "WriteChanged"
                     : kind == '0' ? "WriteProtected"
                                   : "NotReady";
  return std::string(what) + "AtCall" + std::to_string(info.param.call);
});

// Past its last call the faulty program must run clean, and a fault at the
// last calls must still fail it: proof that every call was reached and
// counted.
TEST_F(DosSuite, FaultRunsReachPastTheLastCall) {
  int succeeded = 0;
  int lastFailing = 0;
  for (int call = 1; call <= FaultCalls; ++call) {
    if (statusOf(faultId('2', call) + "A") == 0) {
      ++succeeded;
    } else {
      lastFailing = call;
    }
  }
  EXPECT_GT(succeeded, 0) << "no fault run got past the last call: raise FaultCalls";
  EXPECT_GT(lastFailing, 20) << "too few calls failed: the fault program did not count them";
  // The writes of the new list are among the calls; each lost or changed one
  // must have been caught.
  for (char kind : {'S', 'Z'}) {
    int caught = 0;
    for (int call = 1; call <= FaultCalls; ++call) caught += statusOf(faultId(kind, call)) == 101;
    EXPECT_GT(caught, 0) << "no write met by TGLFAULT " << kind;
  }
}

// --- The codes -----------------------------------------------------------------

// Every code DOS's table of errors can give, handed every error a DOS call and
// the critical-error handler can report, is in ADDONTGL.TXT and the manual.
TEST(DosErrorCodes, EveryCodeTheTableGivesIsInTheTexts) {
  std::set<int> codes;
  for (unsigned error = 0; error <= 0xFFFF; ++error)
    codes.insert(dos::codeForError(static_cast<std::uint16_t>(error)));
  for (unsigned number = 0; number <= 0xFF; ++number)
    codes.insert(dos::codeForDeviceError(static_cast<std::uint8_t>(number)));
  const std::string text = std::string(ADDON_TOGGLE_DOS_BUILD_DIR) + "/shipped/ADDONTGL.TXT";
  const std::string manual = std::string(ADDON_TOGGLE_SOURCE_DIR) + "/doc/addon-toggle.1";
  for (const std::string& path : {text, manual}) {
    const std::vector<int> listed =
        path == text ? documented_codes::inShippedText(path) : documented_codes::inManual(path);
    ASSERT_GT(listed.size(), 10u) << "no codes found in " << path;
    EXPECT_EQ(documented_codes::absent(codes, listed), "") << "not in " << path;
  }
}

// --- Real failures and attributes on FAT floppies, and a full host drive ---------

std::string command(const std::string& line) {
  std::string output;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;)
      output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

std::string onImage(char drive, const std::string& path) {
  return command("mtype -i '" + imagePath(drive).string() + "' '::" + path + "' 2>/dev/null");
}

// The names in a directory of an image, hidden ones too, with their attributes
// but the archive bit, which DOS sets on every file it writes.
std::string namesOnImage(char drive, const std::string& directory) {
  const std::string listing =
      command("mattrib -i '" + imagePath(drive).string() + "' '::" + directory + "*' 2>/dev/null");
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto slash = line.rfind('/');
    std::string name = line.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..") continue;
    std::string flags = line.substr(0, line.find("::"));
    flags.erase(std::remove(flags.begin(), flags.end(), ' '), flags.end());
    flags.erase(std::remove(flags.begin(), flags.end(), 'A'), flags.end());
    names.push_back(flags.empty() ? name : flags + " " + name);
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

struct ImageOutcome {
  std::string id;
  char drive;
  std::string directory;
  int status;
  std::string report;  // a pattern
  std::string listPath;
  std::string list;
  std::string names;
};

void expectOnImage(const ImageOutcome& o) {
  EXPECT_EQ(statusOf(o.id), o.status);
  EXPECT_TRUE(std::regex_match(reportOf(o.id), std::regex(o.report))) << reportOf(o.id);
  EXPECT_EQ(onImage(o.drive, o.listPath), o.list) << "not the list it should be";
  EXPECT_EQ(namesOnImage(o.drive, o.directory), o.names);
}

const std::string DiskWriteError = "Runtime error 101 at 0000:00[0-9A-F]{2}\\.\r\n";

// What fsck.fat finds wrong on the image, checking only (-n); "" when it is
// clean. It comes with mkfs.fat, which made the image.
std::string fsckFindings(char drive) {
  const std::string output = command("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n '" +
                                     imagePath(drive).string() + "' 2>&1; echo \"status $?\"");
  return ("\n" + output).ends_with("\nstatus 0\n") ? "" : output;
}

// A full floppy: the run must write nothing the disk has no room for (DOSBox
// writes a file's bytes that have no cluster into the root directory, and
// reads them back as written), so the volume stays whole as well as the list.
TEST_F(DosSuite, ImageWithOneClusterFreeKeepsTheList) {
  expectOnImage({"FULL", 'A', "", 101, DiskWriteError, "3RDPARTY.DAT", floppyList(),
                 "3RDPARTY.DAT, FILLER.BIN"});
  EXPECT_EQ(fsckFindings('A'), "");
}

TEST_F(DosSuite, ImageWithNoClusterFreeKeepsTheList) {
  expectOnImage({"NOFREE", 'E', "", 101, DiskWriteError, "3RDPARTY.DAT", floppyList(),
                 "3RDPARTY.DAT, FILLER.BIN"});
  EXPECT_EQ(fsckFindings('E'), "");
}

TEST_F(DosSuite, ReadOnlyListIsRefusedBeforeAnythingIsCreated) {
  expectOnImage({"RO", 'B', "RO/", 5, "Runtime error 005 at 0000:0020\\.\r\n", "RO/3RDPARTY.DAT",
                 floppyList(), "R 3RDPARTY.DAT"});
}

TEST_F(DosSuite, HiddenListStaysHidden) {
  expectOnImage(
      {"HIDDEN", 'B', "HIDDEN/", 0, "", "HIDDEN/3RDPARTY.DAT", floppyToggled(), "H 3RDPARTY.DAT"});
}

TEST_F(DosSuite, ReplacementCutShortOnFatIsCompleted) {
  expectOnImage(
      {"MOVED", 'B', "MOVED/", 0, "", "MOVED/3RDPARTY.DAT", floppyList(), "3RDPARTY.DAT"});
}

TEST_F(DosSuite, ListLeftAsideOnFatIsPutBack) {
  expectOnImage(
      {"ASIDE", 'B', "ASIDE/", 0, "", "ASIDE/3RDPARTY.DAT", floppyToggled(), "3RDPARTY.DAT"});
}

// A label answers to the list's name, so the list aside cannot be renamed
// back; deleting either file would lose a list. Every run refuses.
TEST_F(DosSuite, VolumeLabelUnderTheListsNameIsRefusedAndBothListsKept) {
  for (const char* id : {"LABEL1", "LABEL2"}) {
    EXPECT_EQ(statusOf(id), 5) << id;
    EXPECT_EQ(reportOf(id), "Runtime error 005 at 0000:0010.\r\n") << id;
  }
  EXPECT_EQ(onImage('F', "3RDPARTY.$O$"), floppyList());
  EXPECT_EQ(onImage('F', "3RDPARTY.$N$"), floppyToggled());
  EXPECT_EQ(namesOnImage('F', ""), "3RDPARTY.$N$, 3RDPARTY.$O$, SUB");
}

// Not "file not found": the name is taken, and nothing may be created
// under it.
TEST_F(DosSuite, VolumeLabelAloneUnderTheListsNameIsRefused) {
  expectOnImage(
      {"LABELNIL", 'G', "", 5, "Runtime error 005 at 0000:0010\\.\r\n", "3RDPARTY.DAT", "", ""});
}

TEST_F(DosSuite, VolumeLabelLivesInTheRootOnly) {
  expectOnImage(
      {"LABELSUB", 'F', "SUB/", 0, "", "SUB/3RDPARTY.DAT", floppyToggled(), "3RDPARTY.DAT"});
}

// On a host directory DOSBox shows its label to a search for the list's name,
// as DOS does on its disks: the first run refuses, before anything is moved.
TEST_F(DosSuite, VolumeLabelBesideTheListIsRefusedBeforeAnythingIsMoved) {
  for (const char* id : {"HLABEL1", "HLABEL2"}) {
    EXPECT_EQ(statusOf(id), 5) << id;
    EXPECT_EQ(reportOf(id), "Runtime error 005 at 0000:0010.\r\n") << id;
  }
  const Tree after = treeOf(driveI(), false);
  EXPECT_EQ(after, (Tree{{"3RDPARTY.DAT", plainList()}, {"SUB/", ""}})) << describe(after);
  EXPECT_EQ(statusOf("HLABELSB"), 0) << "a list in a directory of that drive";
  EXPECT_EQ(treeOf(driveI() / "SUB", true), (Tree{{"3rdparty.dat", plainToggled()}}));
}

// The host file system fills while DOSBox flushes the new list after its last
// write, which it had reported as done.
TEST_F(DosSuite, HostDriveThatFillsKeepsTheList) {
  if (!fs::exists(workDirectory() / "d-was-full"))
    GTEST_SKIP() << "needs root to mount a small tmpfs as drive D:";
  EXPECT_EQ(statusOf("HOSTFULL"), 101);
  EXPECT_EQ(reportOf("HOSTFULL"), "Runtime error 101 at 0000:0080.\r\n");
  const Tree after = treeOf(driveD(), true);
  EXPECT_EQ(after, (Tree{{"3rdparty.dat", plainList()}})) << describe(after);
}

// --- Power loss at every point of a replacement -----------------------------------

// The builder's report: its FAIL and refusal lines, and the states it wrote
// (-1 where it said nothing of them).
struct BuiltStates {
  std::vector<std::string> failures;
  int states = -1;
  std::string text;
};

BuiltStates readReport(const fs::path& report) {
  BuiltStates built;
  if (!fs::exists(report)) return built;
  built.text = readFile(report);
  std::istringstream lines(built.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FAIL", 0) == 0 || line.rfind("crash_states:", 0) == 0)
      built.failures.push_back(line);
    if (line.rfind("states ", 0) == 0) built.states = std::stoi(line.substr(7));
  }
  return built;
}

class DosCrash : public DosSuite, public ::testing::WithParamInterface<CrashScenario> {};

TEST_P(DosCrash, EveryStateALossLeavesIsRepairedByTheNextRun) {
  const CrashScenario& scenario = GetParam();
  const std::string newList = toggledByReference(scenario.oldList);
  EXPECT_EQ(statusOf(scenario.id), scenario.status) << "the recorded run";
  if (scenario.drive == 'C') {
    EXPECT_EQ(treeOf(driveC() / scenario.id, true), (Tree{{"3rdparty.dat", newList}}))
        << "the recorded run did not leave the new list alone";
  } else {
    EXPECT_EQ(onImage(scenario.drive, "3RDPARTY.DAT"), scenario.oldList);
    EXPECT_EQ(namesOnImage(scenario.drive, ""), "3RDPARTY.DAT, FILLER.BIN");
  }
  const fs::path report = workDirectory() / (scenario.id + ".states");
  ASSERT_TRUE(fs::exists(report));
  const BuiltStates built = readReport(report);
  for (const auto& failure : built.failures) ADD_FAILURE() << failure;
  ASSERT_GT(built.states, 0) << built.text;
  const fs::path stateDirectory = driveC() / "CS";
  for (int n = 1; n <= built.states; ++n) {
    char state[16];
    std::snprintf(state, sizeof state, "%s%03d", scenario.id.c_str(), n);
    const std::string why = readFile(stateDirectory / (std::string(state) + ".why"));
    EXPECT_EQ(statusOf(state), 0) << state << " (" << why << ")";
    EXPECT_EQ(reportOf(state), "") << state << " (" << why << ")";
    const Tree after = treeOf(stateDirectory / state, true);
    EXPECT_TRUE(after == (Tree{{"3rdparty.dat",
                                readFile(stateDirectory / (std::string(state) + ".expect"))}}))
        << state << " (" << why << "): after the run:" << describe(after);
  }
  std::printf("%s (%s): %d states, each run under DOSBox\n", scenario.id.c_str(),
              scenario.title.c_str(), built.states);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DosCrash, ::testing::ValuesIn(crashScenarios()),
                         [](const auto& info) {
                           return info.param.id + "_" + testName(info.param.title);
                         });

// The simulation keeps its teeth: a recorded run with one of its steps taken
// out of the log must be caught, at the states that show why DOS needs it.
struct DroppedStep {
  const char* name;
  const char* scenario;
  // The lines taken out; with resetAfter, the first reset after each instead.
  std::vector<std::string> lines;
  bool resetAfter;
  const char* caughtBy;
};

const DroppedStep droppedSteps[] = {
    {"CommitAndCloseOfTheNewList",
     "CRA",
     {"commit 3rdparty.$N$", "close 3rdparty.$N$"},
     false,
     "the list to recover is neither old nor new whole"},
    {"ResetBetweenTheRenames",
     "CRA",
     {"rename 3rdparty.dat 3rdparty.$O$"},
     true,
     "a damaged directory: two entries named 3RDPARTY.DAT"},
    {"ResetBeforeTheOldListIsDeleted",
     "CRA",
     {"rename 3rdparty.$N$ 3rdparty.dat"},
     true,
     "no list and no recovery pair"},
    {"LastReset",
     "CRR",
     {"delete 3rdparty.$O$"},
     true,
     "after the run exited 0, not the new list alone"},
    {"ResetAfterTheNewListIsRemoved",
     "CRF",
     {"delete 3rdparty.$N$"},
     true,
     "after the run failed, not the old list alone"},
    {"ResetWhileFinishingAReplacementCutShort",
     "CRM",
     {"rename 3rdparty.$N$ 3rdparty.dat"},
     true,
     "no list and no recovery pair"},
};

void PrintTo(const DroppedStep& dropped, std::ostream* out) { *out << dropped.name; }

class DosCrashWithoutAStep : public DosSuite, public ::testing::WithParamInterface<DroppedStep> {};

TEST_P(DosCrashWithoutAStep, IsCaught) {
  const DroppedStep& dropping = GetParam();
  const auto scenario = std::find_if(crashScenarios().begin(), crashScenarios().end(),
                                     [&](const auto& s) { return s.id == dropping.scenario; });
  ASSERT_NE(scenario, crashScenarios().end());
  std::istringstream lines(readFile(crashLog(*scenario)));
  std::string log;
  std::size_t dropped = 0;
  bool dropNextReset = false;
  std::vector<std::string> toFind = dropping.lines;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto found = std::find(toFind.begin(), toFind.end(), line);
    const bool listed = found != toFind.end();
    if (listed) toFind.erase(found);
    if (dropNextReset && line == "reset") {
      dropNextReset = false;
      ++dropped;
      continue;
    }
    if (listed && dropping.resetAfter) dropNextReset = true;
    if (listed && !dropping.resetAfter) {
      ++dropped;
      continue;
    }
    log += line + "\r\n";
  }
  ASSERT_EQ(dropped, dropping.lines.size()) << "the recorded log lacks a step:\n"
                                            << readFile(crashLog(*scenario));
  test_support::ScratchDirectory scratch;
  writeFile(scratch.path() / "LOG", log);
  ASSERT_TRUE(buildCrashStates(*scenario, scratch.path() / "LOG", scratch.path() / "states",
                               scenario->id, scratch.path() / "report"))
      << readFile(scratch.path() / "report");
  const BuiltStates built = readReport(scratch.path() / "report");
  EXPECT_TRUE(std::any_of(built.failures.begin(), built.failures.end(),
                          [&](const std::string& failure) {
                            return failure.find(dropping.caughtBy) != std::string::npos;
                          }))
      << "none of " << built.failures.size() << " failures says " << dropping.caughtBy << ":\n"
      << built.text;
}

INSTANTIATE_TEST_SUITE_P(Steps, DosCrashWithoutAStep, ::testing::ValuesIn(droppedSteps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dos_cases

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--session") return dos_cases::runSession();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
