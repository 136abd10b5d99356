// Runs at once on the same list serialize: the result is that of running them
// one after another. A run waits for another's lock, and gives up after a while.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

const std::string List = "one.exe\r\ntwo.exe\r\nthree.exe\r\n";

TEST(RunsAtOnce, ManyRunsGiveTheListOfRunningThemInTurn) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  int totalRuns = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int runsAtOnce : {2, 3, 8, 9, 16, 17, 32, 33}) {
    SCOPED_TRACE(runsAtOnce);
    std::vector<std::unique_ptr<RunningTool>> tools;
    for (int i = 0; i < runsAtOnce; ++i)
      tools.push_back(std::make_unique<RunningTool>(directory.path(), ToolOptions{}));
    for (auto& tool : tools) {
      const ToolRun run = tool->wait();
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_EQ(run.out, "");
    }
    totalRuns += runsAtOnce;
    // Every round is odd or even; an odd total leaves the entry in.
    EXPECT_EQ(readFile(directory.list()), totalRuns % 2 ? List + EntryLines : List);
    EXPECT_EQ(directory.names(), justTheList());
    ASSERT_LT(Clock::now(), deadline);
  }
  std::cout << "runs at once: " << totalRuns << " runs checked\n";
}

#ifdef _WIN32
// Windows runs take turns by a named mutex for the file the list is, its
// volume and file index; holding it here holds every run off.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& list) {
    const HANDLE file = CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    wchar_t name[64];
    swprintf(name, std::size(name), L"Local\\addon-toggle-%08lx-%08lx%08lx",
             static_cast<unsigned long>(info.dwVolumeSerialNumber),
             static_cast<unsigned long>(info.nFileIndexHigh),
             static_cast<unsigned long>(info.nFileIndexLow));
    mutex_ = CreateMutexW(nullptr, TRUE, name);
    EXPECT_NE(mutex_, nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  ~HeldLock() { release(); }
  void release() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  HANDLE mutex_ = nullptr;
};
#else
// Close-on-exec, or the tool itself would inherit the lock it waits for.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& list) : fd_(open(list.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};
#endif

TEST(RunsAtOnce, ARunWaitsForTheLockToBeReleased) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  HeldLock lock(directory.list());
  RunningTool tool(directory.path(), {});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readFile(directory.list()), List);
  lock.release();
  const ToolRun run = tool.wait();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), List + EntryLines);
}

TEST(RunsAtOnce, ALockHeldTooLongFailsWithCode33AndKeepsTheList) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  HeldLock lock(directory.list());
  const auto start = Clock::now();
  const ToolRun run = runTool(directory.path());
  const auto waited = Clock::now() - start;
  EXPECT_EQ(run.exitStatus, 33);
  EXPECT_EQ(run.out, reportFor(33, addon_list::CheckSite::OpenForReading));
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(readFile(directory.list()), List);
  EXPECT_EQ(directory.names(), justTheList());
}

#ifndef _WIN32
// A run that failed holds nothing while its report waits for a reader
// (standard output a full pipe nobody reads): the next run takes the list
// at once, rather than waiting out the lock and ending 33.
TEST(RunsAtOnce, AReportWaitingForItsReaderHoldsNoLock) {
  ScratchDirectory directory;
  ScratchDirectory logs;
  writeFile(directory.list(), List);
  // The call that writes the new list, from a run that fails nothing.
  ToolOptions faulty;
  faulty.program = ADDON_TOGGLE_FAULTY_PATH;
  faulty.environment = {"ADDON_TOGGLE_FAULT_LOG=" + (logs.path() / "plain").string()};
  ASSERT_EQ(runTool(directory.path(), faulty).exitStatus, 0);
  int write = 0;
  for (const LoggedCall& call : readLog(logs.path() / "plain"))
    if (write == 0 && call.name == "write" && call.file == "new") write = call.number;
  ASSERT_GT(write, 0);

  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
  while (::write(pipeEnds[1], "x", 1) == 1) {
  }
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, 0), 0);
  const fs::path log = logs.path() / "failing";
  faulty.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string(),
                        "ADDON_TOGGLE_FAULT=" + std::to_string(write) + " ENOSPC once"};
  const int fullPipe = pipeEnds[1];
  faulty.inChild = [fullPipe] { dup2(fullPipe, STDOUT_FILENO); };
  RunningTool reporting(directory.path(), faulty);
  // It has held the lock since before it made its new list, and takes that
  // away before its report.
  const auto removedItsNewList = [&] {
    for (const LoggedCall& call : readLog(log))
      if (call.name == "unlinkat" && call.file == "new" && call.succeeded()) return true;
    return false;
  };
  for (const auto start = Clock::now();
       !removedItsNewList() && Clock::now() - start < std::chrono::seconds(20);)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(removedItsNewList());
  const ToolRun next = runTool(directory.path());
  EXPECT_EQ(next.exitStatus, 0) << next.out;
  EXPECT_EQ(readFile(directory.list()), List);

  close(pipeEnds[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) != 0;)
    if (got > 0) report.append(chunk, static_cast<std::size_t>(got));
  close(pipeEnds[0]);
  EXPECT_EQ(reporting.wait().exitStatus, 101);
  EXPECT_NE(report.find("Runtime error 101"), std::string::npos);
}
#endif

#ifdef _WIN32
// Windows times the wait with a millisecond counter that wraps to 0 every
// 49.7 days; a machine up that long has it wrap during a wait now and then.
TEST(RunsAtOnce, TheWaitForALockLastsAsLongWhileTheTickCounterWraps) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  HeldLock lock(directory.list());
  for (const char* ticksToWrap : {"1", "3000"}) {
    SCOPED_TRACE(ticksToWrap);
    ToolOptions options;
    options.program = ADDON_TOGGLE_FAULTY_PATH;
    options.environment = {std::string("ADDON_TOGGLE_TICKS_TO_WRAP=") + ticksToWrap};
    const auto start = Clock::now();
    const ToolRun run = runTool(directory.path(), options);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(run.exitStatus, 33) << run.out;
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(60));
  }
  EXPECT_EQ(readFile(directory.list()), List);
  EXPECT_EQ(directory.names(), justTheList());
}
#endif

}  // namespace
