// Runs at once on the same list serialize: the result is that of running them
// one after another. A run waits for another's lock, and gives up after a while.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <thread>

#include "test_support.h"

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

#ifndef _WIN32
// Windows runs wait on a named mutex of the tool's own, which these tests do
// not hold; the runs-at-once test above covers the wait there.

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

#endif  // !_WIN32

}  // namespace
