// Runs stopped at random moments. After SIGINT, SIGTERM or SIGHUP the list is
// whole, old or new, with nothing beside it. After SIGKILL the list is whole
// and the most a run leaves is its own new file, which the next run ignores.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

std::string largeList() {
  std::string list;
  for (int i = 0; list.size() < 8'000'000; ++i)
    list += "a game with a fairly long name, number " + std::to_string(i) + ".exe /x\r\n";
  return list;
}

struct Outcome {
  int oldList = 0;
  int newList = 0;
};

class Interruptions : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(directory.list(), list);
    // One run uninterrupted tells how long a run takes here.
    const auto start = Clock::now();
    ASSERT_EQ(runTool(directory.path()).exitStatus, 0);
    runTime = Clock::now() - start;
    writeFile(directory.list(), list);
  }

  // Interrupts rounds runs with signalNumber at random moments; after each
  // run the list must be old or new, whole.
  Outcome interrupt(int signalNumber, int rounds,
                    const std::function<void(const std::vector<std::string>&)>& checkLeftovers) {
    std::mt19937 random(12345 + signalNumber);
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(runTime * 1.5);
    std::uniform_int_distribution<long> delay(0, longest.count());
    Outcome outcome;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
      SCOPED_TRACE(round);
      const std::string before = readFile(directory.list());
      const std::string after = before == list ? list + EntryLines : list;
      RunningTool tool(directory.path(), {});
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      tool.sendSignal(signalNumber);
      const ToolRun run = tool.wait();
      EXPECT_TRUE(run.exitStatus == 0 || run.signal == signalNumber);
      const std::string now = readFile(directory.list());
      if (now == before) {
        ++outcome.oldList;
      } else {
        // Compared whole, not printed: the lists are megabytes long.
        EXPECT_TRUE(now == after) << "list neither old nor new, " << now.size() << " bytes";
        if (now != after) break;
        ++outcome.newList;
      }
      checkLeftovers(directory.names());
    }
    return outcome;
  }

  const std::string list = largeList();
  ScratchDirectory directory;
  Clock::duration runTime{};
};

TEST_F(Interruptions, InterruptedRunsLeaveTheListWholeAndNothingBeside) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const Outcome outcome = interrupt(signalNumber, 40, [](const std::vector<std::string>& names) {
      EXPECT_EQ(names, justTheList());
    });
    std::cout << strsignal(signalNumber) << ": " << outcome.oldList << " runs left the old list, "
              << outcome.newList << " the new\n";
  }
}

TEST_F(Interruptions, KilledRunsLeaveTheListWholeAndTheNextRunUnhindered) {
  const std::regex leftover(R"(\.3rdparty\.dat\.addon-toggle\.\d+\.\d+)");
  const Outcome outcome = interrupt(SIGKILL, 40, [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name != "3rdparty.dat") {
        EXPECT_TRUE(std::regex_match(name, leftover)) << name;
      }
    }
  });
  std::cout << "Killed: " << outcome.oldList << " runs left the old list, " << outcome.newList
            << " the new, " << directory.names().size() - 1 << " new files left beside it\n";
  const std::string before = readFile(directory.list());
  ASSERT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), before == list ? list + EntryLines : list);
}

}  // namespace
