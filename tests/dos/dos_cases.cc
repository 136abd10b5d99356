#include "tests/dos/dos_cases.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"
#include "tests/support/toggle_cases.h"

namespace dos_cases {
namespace {

using test_support::EntryLines;
using test_support::readFile;
using test_support::SampleList;
using test_support::writeFile;

// Pads the number with zeros to at least the given digits: "T", 7 and 3 give "T007". The buffer
// holds 15 characters and snprintf cuts off the rest, so prefixes must stay short.
std::string numbered(const char* prefix, int number, int digits) {
  char id[16];
  std::snprintf(id, sizeof id, "%s%0*d", prefix, digits, number);
  return id;
}

std::string bigList() {
  std::string list;
  // These 5000 lines alone come to over 160,000 bytes, well past 65,536.
  for (int i = 1; i <= 5000; ++i)
    list += "line " + std::to_string(i) + " of a long list.exe /x\r\n";
  // One line of 20,000 letters with no break in it, longer than two 8192-byte buffers together, so
  // some read of it meets no line end at all.
  for (int i = 0; i < 20000; ++i) list += static_cast<char>('A' + i % 26);
  return list + "\r\nzarnu.exe /n*\r\n";
}

}  // namespace

std::string plainList() { return "game.exe\r\nother.exe /x\r\n"; }
// The entry can simply be appended because plainList ends with CR LF, which puts it on lines of
// its own. floppyToggled relies on the same ending.
std::string plainToggled() { return plainList() + EntryLines; }

// The lines add up to 3492 bytes, more than the 512 that the recipe for drive A leaves free, so a
// second copy cannot fit there.
std::string floppyList() {
  std::string list;
  for (int i = 1; i <= 100; ++i)
    list += "game number " + std::to_string(i) + " with a name.exe /x\r\n";
  return list;
}
std::string floppyToggled() { return floppyList() + EntryLines; }

std::string toggledByReference(const std::string& list) {
  test_support::ScratchDirectory scratch;
  writeFile(scratch.list(), list);
  const auto run = test_support::runTool(scratch.path());
  // A failed run gives its output in place of a list, so the caller's comparison fails with the
  // reason in view.
  if (run.exitStatus != 0) return "(the POSIX program failed: " + run.out + ")";
  return readFile(scratch.list());
}

void layOut(const fs::path& directory, const Tree& tree) {
  fs::create_directories(directory);
  for (const auto& [name, bytes] : tree) {
    // An entry with an empty name writes nothing, which lets a tree stand for an empty directory
    // without being empty itself. The check must come before back(), which is undefined on an
    // empty string.
    if (name.empty()) continue;
    if (name.back() == '/') {
      fs::create_directories(directory / name.substr(0, name.size() - 1));
    } else {
      writeFile(directory / name, bytes);
    }
  }
}

// runSession removes this directory with all it holds before it starts, so it must be one that is
// used for nothing else.
fs::path workDirectory() { return ADDON_TOGGLE_DOS_WORK_DIR; }

const std::vector<ComparedCase>& comparedCases() {
  static const std::vector<ComparedCase> cases = [] {
    std::vector<ComparedCase> all;
    auto add = [&all](std::string title, Tree start, Tree expectedStart = {}, int runs = 1,
                      std::string arguments = "") {
      ComparedCase c;
      // Ids follow position, from T001 on, so a case put in the middle renumbers all those after
      // it.
      c.id = numbered("T", static_cast<int>(all.size()) + 1, 3);
      c.title = std::move(title);
      // This copy has to be taken before start is moved from on the next line. Without an expected
      // start of its own, a case is compared from the very files DOS was given.
      c.expectedStart = expectedStart.empty() ? start : std::move(expectedStart);
      c.start = std::move(start);
      c.runs = runs;
      c.arguments = std::move(arguments);
      all.push_back(std::move(c));
      // The pointer is good only until the next add, which may move the vector's elements, so
      // callers use it at once.
      return &all.back();
    };
    // The toggle table the POSIX tests use, its buffer-edge cases cut for the
    // DOS program's buffer.
    auto table = toggle_cases::listCases();
    for (auto& edge : toggle_cases::bufferEdgeCases(DosBufferSize))
      table.push_back(std::move(edge));
    for (const auto& row : table) {
      add(row.name, {{"3rdparty.dat", row.before}})->tableList = row.after;
      // The second run is a case of its own that starts from the first one's expected result, so a
      // failure shows which of the two runs went wrong.
      if (row.afterSecondRun)
        add(row.name + " run again", {{"3rdparty.dat", row.after}})->tableList =
            *row.afterSecondRun;
    }
    const std::string plain = plainList();
    const std::string toggled = plainToggled();
    // Seven bytes end inside the first line, at "game.ex".
    const std::string partial = toggled.substr(0, 7);
    add("no list", {{"", ""}});
    add("arguments ignored", {{"3rdparty.dat", plain}}, {}, 1, "/? --help 3rdparty.dat");
    // Past 64 KiB, where a 16-bit count or offset would wrap, with lines longer
    // than a buffer.
    add("a long list toggled twice", {{"3rdparty.dat", bigList()}}, {}, 2);
    // A replacement cut short by a reset: the next run finishes or undoes it.
    const Tree plainAlone{{"3rdparty.dat", plain}};
    add("the new list cut short beside the list",
        {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$N$", partial}}, plainAlone);
    add("the new list whole beside the list", {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$N$", toggled}},
        plainAlone);
    // The expected start already has the entry, because the replacement is finished first; the
    // run's own toggle then takes the entry out again.
    add("the list moved aside beside the new list",
        {{"3RDPARTY.$O$", plain}, {"3RDPARTY.$N$", toggled}}, {{"3rdparty.dat", toggled}});
    add("the list moved aside alone", {{"3RDPARTY.$O$", plain}}, plainAlone);
    add("the new list in place and the old one aside",
        {{"3RDPARTY.DAT", toggled}, {"3RDPARTY.$O$", plain}}, {{"3rdparty.dat", toggled}});
    // Both companions differ from the list here, so taking either one by mistake shows in the
    // result.
    add("the list beside both companions",
        {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$O$", toggled}, {"3RDPARTY.$N$", toggled}},
        plainAlone);
    // A directory under the list's name is no list, on POSIX as on DOS; the
    // list aside beside it is the only copy, and stays.
    add("a directory under the list's name beside the list aside",
        {{"3RDPARTY.DAT/", ""}, {"3RDPARTY.$O$", plain}},
        {{"3rdparty.dat/", ""}, {"3rdparty.$o$", plain}});
    add("a directory under the list's name beside both companions",
        {{"3RDPARTY.DAT/", ""}, {"3RDPARTY.$O$", plain}, {"3RDPARTY.$N$", toggled}},
        {{"3rdparty.dat/", ""}, {"3rdparty.$o$", plain}, {"3rdparty.$n$", toggled}});
    return all;
  }();
  return cases;
}

const std::vector<FixedCase>& fixedCases() {
  static const std::vector<FixedCase> cases = [] {
    const std::string plain = plainList();
    const std::string refusedAtOpening = test_support::reportFor(5, textio::Location{0, 0x10});
    // The values follow FixedCase's field order, and the modes are octal. D06's last 0 is a list
    // mode that takes away every permission, unlike -1, which leaves the mode as made. D07 needs
    // that -1 to reach the directory mode after it.
    std::vector<FixedCase> all = {
        {"D01",
         "a directory under the new list's name",
         {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$N$/", ""}},
         2,
         5,
         refusedAtOpening,
         {}},
        {"D02",
         "a directory under the old list's name",
         {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$O$/", ""}},
         2,
         5,
         refusedAtOpening,
         {}},
        {"D03",
         "a list its user may not write",
         {{"3RDPARTY.DAT", plain}},
         1,
         5,
         test_support::reportFor(5, textio::Location{0, 0x20}),
         {},
         false,
         0444},
        {"D04",
         "a list named in upper case",
         {{"3RDPARTY.DAT", plain}},
         1,
         0,
         "",
         {{"3RDPARTY.DAT", plainToggled()}}},
        {"D05",
         "a list named in mixed case",
         {{"3rdParty.Dat", plain}},
         2,
         0,
         "",
         {{"3rdparty.dat", plain}},
         true},
        // DOSBox says "file not found" of a host file it may not open, and of
        // a file it may not create: neither is what happened.
        {"D06",
         "a list its user may not read",
         {{"3RDPARTY.DAT", plain}},
         1,
         5,
         refusedAtOpening,
         {},
         false,
         0},
        {"D07",
         "a directory its user may not add to",
         {{"3RDPARTY.DAT", plain}},
         1,
         5,
         test_support::reportFor(5, textio::Location{0, 0x20}),
         {},
         false,
         -1,
         0555},
    };
    // An empty after means that the runs must leave everything as it was, as in the refused cases.
    // It therefore cannot be used to say that the directory ends up empty.
    for (auto& c : all)
      if (c.after.empty()) c.after = c.start;
    return all;
  }();
  return cases;
}

// Digit kinds go behind an F, so '0' with call 7 gives F007 and '2' gives F207, while 'B' gives
// B07. Two digits are enough as long as FaultCalls stays below 100.
std::string faultId(char kind, int call) {
  if (kind == '0' || kind == '2') return numbered(kind == '0' ? "F0" : "F2", call, 2);
  return numbered(std::string(1, kind).c_str(), call, 2);
}

// A run number is added only when runs is above 1: LABEL gives LABEL1 and LABEL2. LABELSUB and
// HLABELSB already fill the eight characters, so they can run only once.
const std::vector<ImageRun>& imageRuns() {
  static const std::vector<ImageRun> runs = {
      {'A', "", "FULL"},         {'E', "", "NOFREE"},      {'B', "RO", "RO"},
      {'B', "HIDDEN", "HIDDEN"}, {'B', "MOVED", "MOVED"},  {'B', "ASIDE", "ASIDE"},
      {'F', "", "LABEL", 2},     {'F', "SUB", "LABELSUB"}, {'G', "", "LABELNIL"},
      {'I', "", "HLABEL", 2},    {'I', "SUB", "HLABELSB"}, {'D', "", "HOSTFULL"},
  };
  return runs;
}

const std::vector<CrashScenario>& crashScenarios() {
  static const std::vector<CrashScenario> scenarios = [] {
    std::string longList;
    for (int i = 1; i * 30 < 3 * static_cast<int>(DosBufferSize); ++i)
      longList += "line " + std::to_string(i) + " of a long list.exe /x\r\n";
    const std::string plain = plainList();
    const std::string toggled = plainToggled();
    // The last four begin where a replacement cut short at each step left
    // it, which the run finishes or undoes before its own.
    return std::vector<CrashScenario>{
        {"CRA", "adding the entry", plain},
        {"CRR", "removing the entry", "game.exe\r\n" + EntryLines + "other.exe /x\r\n"},
        {"CRL", "a list past the buffer", longList},
        {"CRF", "a new list that would not fit", floppyList(), 'H', 101},
        {"CRN",
         "after a new list cut short beside the list",
         plain,
         'C',
         0,
         {{"3RDPARTY.DAT", plain}, {"3RDPARTY.$N$", toggled.substr(0, 7)}}},
        {"CRM",
         "after the list moved aside beside the new list",
         toggled,
         'C',
         0,
         {{"3RDPARTY.$O$", plain}, {"3RDPARTY.$N$", toggled}}},
        {"CRO", "after the list moved aside alone", plain, 'C', 0, {{"3RDPARTY.$O$", plain}}},
        {"CRP",
         "after the new list took the list's place",
         toggled,
         'C',
         0,
         {{"3RDPARTY.DAT", toggled}, {"3RDPARTY.$O$", plain}}},
    };
  }();
  return scenarios;
}

Tree crashStart(const CrashScenario& scenario) {
  if (!scenario.leftovers.empty()) return scenario.leftovers;
  return {{"3RDPARTY.DAT", scenario.oldList}};
}

fs::path crashLists() { return workDirectory() / "crash-lists"; }
// The session gives TGLCRASH.COM this same file as C:\RES\<id>.LOG, so the two spellings must
// change together.
fs::path crashLog(const CrashScenario& scenario) { return results() / (scenario.id + ".LOG"); }

bool buildCrashStates(const CrashScenario& scenario, const fs::path& log, const fs::path& directory,
                      const std::string& prefix, const fs::path& report) {
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  // The scenario's id is only a stem here: .start, .new and .new-toggled are added to it, giving
  // siblings such as CRA.start rather than files inside a CRA directory.
  const fs::path lists = crashLists() / scenario.id;
  fs::create_directories(directory);
  // The builder takes its arguments by position: log, start directory, new list, that list
  // toggled, output directory and prefix. The word "failed" follows only when the recorded run was
  // meant to fail, as in CRF. Error output joins the report because 2>&1 comes after the
  // redirection.
  const std::string command =
      quoted(ADDON_TOGGLE_DOS_CRASH_STATES) + " " + quoted(log) + " " +
      quoted(lists.string() + ".start") + " " + quoted(lists.string() + ".new") + " " +
      quoted(lists.string() + ".new-toggled") + " " + quoted(directory) + " " + prefix +
      (scenario.status != 0 ? " failed" : "") + " > " + quoted(report) + " 2>&1";
  // Any status but zero counts as a refusal, including a shell that could not start the builder or
  // open the report.
  return std::system(command.c_str()) == 0;
}

}  // namespace dos_cases
