// Every system call of a run failed in turn, with each kind of error, once and
// from then on. Whatever fails, a run that reports success has written the new
// list, and a run that reports a failure has left the old one byte for byte
// and nothing beside it.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "test_support.h"

namespace {

using namespace test_support;

struct LoggedCall {
  std::string name;
  bool injected;   // made to fail
  bool succeeded;  // neither made to fail nor failed by the system
};

std::vector<LoggedCall> readLog(const fs::path& path) {
  std::vector<LoggedCall> calls;
  std::istringstream log(readFile(path));
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    int number = 0;
    LoggedCall call;
    std::string mark;
    fields >> number >> call.name >> mark;
    call.injected = mark == "FAILED";
    call.succeeded = mark.empty();
    calls.push_back(call);
  }
  return calls;
}

// The location a report names, for comparing the whole report with the one
// expected for its code; an unreadable report gives a location no check has.
textio::Location locationIn(const std::string& report) {
  unsigned segment = 0xFFFF;
  unsigned offset = 0xFFFF;
  std::sscanf(report.c_str(), "Runtime error %*d at %4X:%4X", &segment, &offset);
  return {static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset)};
}

struct Scenario {
  const char* name;
  std::string before;
  std::string after;
  bool throughLink;
};

std::string bigList() {
  std::string list;
  for (int i = 0; list.size() < 150'000; ++i) list += "game number " + std::to_string(i) + "\r\n";
  return list;
}

const Scenario scenarios[] = {
    {"adds the entry", "A\r\nB\r\n", "A\r\nB\r\n" + EntryLines, false},
    {"removes the entry past a long line", std::string(300, 'w') + "\r\n" + EntryLines + "C",
     std::string(300, 'w') + "\r\nC\r\n", false},
    {"rewrites the file a link names", "A\r\n", "A\r\n" + EntryLines, true},
    {"list larger than the buffers", bigList(), bigList() + EntryLines, false},
};

struct Fault {
  const char* error;
  const char* mode;
  std::set<int> codes;  // empty: the call must be retried and the run succeed
};

const Fault faults[] = {
    {"ENOSPC", "once", {101}},     {"ENOSPC", "onward", {101}}, {"EIO", "once", {160, 161}},
    {"EIO", "onward", {160, 161}}, {"EACCES", "once", {5}},     {"EACCES", "onward", {5}},
#ifndef _WIN32
    {"EINTR", "once", {}},  // Windows has no interrupted calls
#endif
};

#ifdef _WIN32
constexpr const char* RenameCall = "MoveFileExW";
constexpr const char* RemoveCall = "DeleteFileW";
#else
constexpr const char* RenameCall = "renameat";
constexpr const char* RemoveCall = "unlinkat";
#endif

// The list as the test sees it, whether a link leads to it or not.
struct ListUnderTest {
  ScratchDirectory directory;
  fs::path file;
  std::vector<std::string> expectedNames;
  bool linked = false;

  explicit ListUnderTest(const Scenario& scenario) {
    file = directory.list();
    expectedNames = {"3rdparty.dat"};
    if (scenario.throughLink) {
      fs::create_directory(directory.path() / "lists");
      file = directory.path() / "lists" / "host.lst";
      std::error_code error;
      fs::create_symlink("lists/host.lst", directory.list(), error);
      linked = !error;
      expectedNames = {"3rdparty.dat", "lists"};
    }
    writeFile(file, scenario.before);
  }
  bool nothingBeside() const {
    return directory.names() == expectedNames &&
           (file.parent_path() == directory.path() ||
            std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()) ==
                1);
  }
};

TEST(FaultInjection, EveryCallFailedInTurnKeepsTheListWhole) {
  ScratchDirectory logs;
  int runsChecked = 0;
  std::map<std::string, int> failedCalls;
  std::map<std::string, int> outcomes;

  for (const auto& scenario : scenarios) {
    for (const auto& fault : faults) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(scenario.name) + ": call " + std::to_string(k) + " fails with " +
                     fault.error + " " + fault.mode);
        ListUnderTest setup(scenario);
        if (scenario.throughLink && !setup.linked) {
          std::cout << "skipped \"" << scenario.name << "\": cannot create links here\n";
          break;
        }
        const fs::path log = logs.path() / ("log" + std::to_string(runsChecked));
        ToolOptions options;
        options.program = ADDON_TOGGLE_FAULTY_PATH;
        options.environment = {
            "ADDON_TOGGLE_FAULT=" + std::to_string(k) + " " + fault.error + " " + fault.mode,
            "ADDON_TOGGLE_FAULT_LOG=" + log.string()};
        const ToolRun run = runTool(setup.directory.path(), options);
        ++runsChecked;
        const std::vector<LoggedCall> calls = readLog(log);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.signal, 0);

        const bool reached = static_cast<int>(calls.size()) >= k;
        if (!reached) {
          // Past the last call: the run went through untouched.
          EXPECT_EQ(run.exitStatus, 0);
          EXPECT_EQ(readFile(setup.file), scenario.after);
          EXPECT_TRUE(setup.nothingBeside());
          break;
        }
        failedCalls[calls[k - 1].name]++;
        bool renamed = false;
        bool removalTried = false;
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (calls[i].name == RenameCall && calls[i].succeeded) renamed = true;
          if (calls[i].name == RemoveCall && static_cast<int>(i) >= k - 1) removalTried = true;
        }

        outcomes[run.exitStatus == 0 ? "succeeded"
                 : renamed           ? "failed after the rename"
                                     : "failed with the old list"]++;
        if (run.exitStatus == 0) {
          EXPECT_EQ(run.out, "");
          EXPECT_EQ(readFile(setup.file), scenario.after);
          EXPECT_TRUE(setup.nothingBeside());
          continue;
        }
        EXPECT_EQ(run.out, reportFor(run.exitStatus, locationIn(run.out)));
        EXPECT_TRUE(fault.codes.count(run.exitStatus)) << "code " << run.exitStatus;
        // Only the directory sync comes after the rename: the new list is in
        // place, and the report says the rename may not be on the disk yet.
        EXPECT_EQ(readFile(setup.file), renamed ? scenario.after : scenario.before);
        const bool removalFailed = std::string(fault.mode) == "onward" && removalTried;
        if (!removalFailed) {
          EXPECT_TRUE(setup.nothingBeside());
        }
        // A new list that could not be removed was at least tried for.
        if (!setup.nothingBeside() && !renamed) {
          EXPECT_TRUE(removalTried);
          outcomes["left a new list it could not remove"]++;
        }
      }
    }
  }
  std::cout << "fault injection: " << runsChecked << " runs checked; calls failed:";
  for (const auto& [name, count] : failedCalls) std::cout << " " << name << " " << count;
  std::cout << "\noutcomes:";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
  std::cout << "\n";
  EXPECT_GT(outcomes["failed with the old list"], 0);
#ifndef _WIN32
  // Only POSIX systems sync the directory after the rename.
  EXPECT_GT(outcomes["failed after the rename"], 0);
#endif
}

}  // namespace
