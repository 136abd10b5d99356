// Every system call of a run failed in turn, with each kind of error, once and
// from then on. Whatever fails, a run that reports success has written the new
// list, and a run that reports a failure has left the old one byte for byte
// and nothing beside it. The faulty tool's call log also shows what no outcome
// does: that a successful run syncs the new list before renaming it, and that
// a write storing less than asked is caught.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/test_support.h"
#include "textio/list_file.h"

namespace {

using namespace test_support;

// The calls the checks below look for, by their names on each system.
struct CallNames {
  const char* read;
  const char* write;
  const char* sync;
  const char* close;
  const char* rename;
  const char* remove;
};
#ifdef _WIN32
constexpr CallNames Call{"ReadFile",    "WriteFile",   "FlushFileBuffers",
                         "CloseHandle", "MoveFileExW", "DeleteFileW"};
#else
constexpr CallNames Call{"read", "write", "fsync", "close", "renameat", "unlinkat"};
#endif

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
  std::string error;
  const char* mode;
};

const Fault faults[] = {
    {"ENOSPC", "once"},
    {"ENOSPC", "onward"},
    {"EIO", "once"},
    {"EIO", "onward"},
    {"EACCES", "once"},
    {"EACCES", "onward"},
    // An error no table names (a network file system whose server went away).
    {"ENOTCONN", "once"},
#ifndef _WIN32
    {"EINTR", "once"},  // Windows has no interrupted calls
#endif
};

// The codes a run may report when call is the first to fail with error. A
// device fault while reading the list is a read fault, one while writing or
// syncing the new list or its directory a write fault; for the calls around
// them (finding, locking, checking, copying attributes) either will do.
std::set<int> codesFor(const std::string& error, const LoggedCall& call) {
  if (error == "ENOSPC") return {101};
  if (error == "EACCES") return {5};
  if (error == "ENOTCONN") return {255};
  if (error == "EIO") {
    if (call.file == "list" && call.name == Call.read) return {161};
    const bool writes = call.name == Call.write || call.name == Call.sync;
    if (writes && (call.file == "new" || call.file == "dir")) return {160};
    return {160, 161};
  }
  return {};  // EINTR: the call must be retried and the run succeed
}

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

// Runs the faulty tool on the list with plan ("" for none); returns the run
// and its call log.
std::pair<ToolRun, std::vector<LoggedCall>> runFaulty(const ListUnderTest& setup,
                                                      const std::string& plan,
                                                      const fs::path& log) {
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  if (!plan.empty()) options.environment.push_back("ADDON_TOGGLE_FAULT=" + plan);
  ToolRun run = runTool(setup.directory.path(), options);
  return {run, readLog(log)};
}

constexpr std::size_t NotFound = static_cast<std::size_t>(-1);

// The index of the first call from start on that matches, or NotFound.
std::size_t findCall(const std::vector<LoggedCall>& calls, std::size_t start, const char* name,
                     const char* file) {
  for (std::size_t i = start; i < calls.size(); ++i) {
    if (calls[i].name == name && calls[i].file == file && calls[i].succeeded()) return i;
  }
  return NotFound;
}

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
        const auto [run, calls] =
            runFaulty(setup, std::to_string(k) + " " + fault.error + " " + fault.mode,
                      logs.path() / ("log" + std::to_string(runsChecked)));
        ++runsChecked;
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
          if (calls[i].name == Call.rename && calls[i].succeeded()) renamed = true;
          if (calls[i].name == Call.remove && static_cast<int>(i) >= k - 1) removalTried = true;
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
        const LoggedCall& failed = calls[k - 1];
        EXPECT_TRUE(codesFor(fault.error, failed).count(run.exitStatus))
            << "code " << run.exitStatus << " after " << failed.name << " on " << failed.file
            << " failed";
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

#ifndef _WIN32
// A signal that ends the run may come at any moment; held, it is acted on
// before the run ends. Sent right before each call in turn, it must end the
// run by that signal with the old list, or, once the list was replaced, be
// outlasted: the run ends 0 with the new list. Nothing of the run's stays
// beside it, by rename and in place (a second name) alike.
TEST(FaultInjection, ASignalBeforeEveryCallInTurnEndsTheRunUnlessTheListWasReplaced) {
  ScratchDirectory logs;
  int runsChecked = 0;
  int outlasted = 0;
  for (const bool secondName : {false, true}) {
    for (const Scenario& scenario : {scenarios[0], scenarios[3]}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(scenario.name) + (secondName ? ", in place" : "") +
                     ": SIGTERM before call " + std::to_string(k));
        ListUnderTest setup(scenario);
        if (secondName) {
          fs::create_hard_link(setup.file, setup.directory.path() / "backup.dat");
          setup.expectedNames = {"3rdparty.dat", "backup.dat"};
        }
        const auto [run, calls] = runFaulty(setup, std::to_string(k) + " SIGTERM once",
                                            logs.path() / ("signal" + std::to_string(runsChecked)));
        ++runsChecked;
        const std::string now = readFile(setup.file);
        EXPECT_TRUE(setup.nothingBeside());
        EXPECT_EQ(run.out, "");
        if (run.signal == 0) {
          EXPECT_EQ(run.exitStatus, 0);
          EXPECT_EQ(now, scenario.after);
          ++outlasted;
        } else {
          EXPECT_EQ(run.signal, SIGTERM);
          EXPECT_EQ(now, scenario.before);
        }
        if (static_cast<int>(calls.size()) < k) break;
      }
    }
  }
  // Each run replaces the list a few calls before its end.
  EXPECT_GT(outlasted, 2 * 4);
  std::cout << "signals: " << runsChecked << " runs checked, " << outlasted << " outlasted\n";
}
#endif

#ifndef _WIN32
// A held signal is looked for before each write of the new list but its
// first. Sent during one write, it ends the run by that signal with the old
// list before the next; during the last (or only) one, nothing looks for it
// before the list is replaced, and the run ends 0 with the new list.
TEST(FaultInjection, ASignalDuringAWriteOfTheNewListEndsTheRunBeforeTheNext) {
  std::string large;
  while (large.size() < 3 * textio::WriteBufferSize) large += "a game of a long list\r\n";
  struct Case {
    const char* name;
    std::string before;
    bool lastWrite;  // signalled during the last write, else the first
    bool ends;
  };
  const Case cases[] = {
      {"a list of one piece, its only write", "A\r\nB\r\n", false, false},
      {"a list of several pieces, its first write", large, false, true},
      {"a list of several pieces, its last write", large, true, false},
  };
  ScratchDirectory logs;
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scenario scenario{c.name, c.before, c.before + EntryLines, false};
    std::vector<int> writes;
    {
      ListUnderTest plain(scenario);
      const auto [run, calls] = runFaulty(plain, "", logs.path() / std::to_string(runs++));
      ASSERT_EQ(run.exitStatus, 0);
      for (const LoggedCall& call : calls)
        if (call.name == "write" && call.file == "new") writes.push_back(call.number);
    }
    ASSERT_FALSE(writes.empty());
    ListUnderTest setup(scenario);
    const int signalled = c.lastWrite ? writes.back() : writes.front();
    const auto [run, calls] = runFaulty(setup, std::to_string(signalled) + " SIGTERM once",
                                        logs.path() / std::to_string(runs++));
    EXPECT_TRUE(setup.nothingBeside());
    if (c.ends) {
      EXPECT_EQ(run.signal, SIGTERM);
      EXPECT_EQ(readFile(setup.file), scenario.before);
    } else {
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(readFile(setup.file), scenario.after);
    }
  }
}
#endif

// Exit status 0 promises the new list is on the disk: it was written in
// full, synced and closed before the rename, and (where the system syncs
// directories) the directory holding it was synced after the rename.
TEST(FaultInjection, ASuccessfulRunSyncsTheNewListBeforeTheRename) {
  ScratchDirectory logs;
  int scenarioNumber = 0;
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ListUnderTest setup(scenario);
    if (scenario.throughLink && !setup.linked) continue;
    const auto [run, calls] =
        runFaulty(setup, "", logs.path() / ("log" + std::to_string(scenarioNumber++)));
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    ASSERT_EQ(readFile(setup.file), scenario.after);

    std::size_t lastSync = NotFound;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == Call.sync && calls[i].file == "new" && calls[i].succeeded())
        lastSync = i;
    }
    ASSERT_NE(lastSync, NotFound) << "the new list was never synced";
    std::size_t writes = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name != Call.write || calls[i].file != "new") continue;
      ++writes;
      EXPECT_LT(i, lastSync) << "call " << i + 1 << " writes the new list after its sync";
    }
    EXPECT_GT(writes, 0u);
    const std::size_t closed = findCall(calls, lastSync + 1, Call.close, "new");
    ASSERT_NE(closed, NotFound) << "the new list was not closed after its sync";
    const std::size_t renamed = findCall(calls, closed + 1, Call.rename, "new");
    ASSERT_NE(renamed, NotFound) << "the new list was not renamed after it was closed";
#ifndef _WIN32
    // Windows has no directory sync: MoveFileExW writes the move through.
    const auto inListDirectory = [&](const std::string& path) {
      std::error_code error;
      return fs::equivalent(setup.directory.path() / path, setup.file.parent_path(), error);
    };
    EXPECT_TRUE(inListDirectory(fs::path(calls[renamed].path).parent_path().string()))
        << "the new list " << calls[renamed].path << " is not beside " << setup.file;
    const std::size_t directorySynced = findCall(calls, renamed + 1, Call.sync, "dir");
    ASSERT_NE(directorySynced, NotFound) << "the directory was not synced after the rename";
    std::string directoryOpened;
    for (std::size_t i = 0; i < directorySynced; ++i) {
      if (calls[i].name == "openat" && calls[i].file == "dir") directoryOpened = calls[i].path;
    }
    EXPECT_TRUE(inListDirectory(directoryOpened))
        << "synced " << directoryOpened << ", not the directory of " << setup.file;
#endif
  }
}

// A write that stores fewer bytes than asked, as on a disk that fills up
// mid-write, is a failed write: code 101, and the old list stays.
TEST(FaultInjection, AShortWriteFailsWithCode101AndKeepsTheList) {
  ScratchDirectory logs;
  int runsChecked = 0;
  for (const auto& scenario : scenarios) {
    std::vector<std::size_t> writes;
    {
      ListUnderTest setup(scenario);
      if (scenario.throughLink && !setup.linked) continue;
      const auto [run, calls] =
          runFaulty(setup, "", logs.path() / ("log" + std::to_string(runsChecked++)));
      ASSERT_EQ(run.exitStatus, 0) << run.out;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == Call.write && calls[i].file == "new") writes.push_back(i + 1);
      }
    }
    ASSERT_FALSE(writes.empty()) << scenario.name;
    for (const std::size_t k : writes) {
      SCOPED_TRACE(std::string(scenario.name) + ": write " + std::to_string(k) + " is short");
      ListUnderTest setup(scenario);
      const auto [run, calls] = runFaulty(setup, std::to_string(k) + " SHORT once",
                                          logs.path() / ("log" + std::to_string(runsChecked++)));
      ASSERT_GE(calls.size(), k);
      EXPECT_EQ(calls[k - 1].outcome, "SHORT") << calls[k - 1].name;
      expectFailure(run, 101, locationIn(run.out));
      EXPECT_EQ(readFile(setup.file), scenario.before);
      EXPECT_TRUE(setup.nothingBeside());
    }
  }
  std::cout << "short writes: " << runsChecked << " runs checked\n";
}

}  // namespace
