// Each check of the tool, made to find a failure, and the report it must give,
// written out byte for byte. A failure reported at the wrong check, or a
// report formatted wrongly, fails here.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/models/reference_toggle.h"
#include "tests/support/test_support.h"
#include "textio/list_file.h"

namespace {

using namespace test_support;

#ifdef _WIN32
constexpr const char* OpenCall = "CreateFileW";
constexpr const char* ReadCall = "ReadFile";
constexpr const char* WriteCall = "WriteFile";
constexpr const char* SyncCall = "FlushFileBuffers";
#else
constexpr const char* OpenCall = "openat";
constexpr const char* ReadCall = "read";
constexpr const char* WriteCall = "write";
constexpr const char* SyncCall = "fsync";
#endif

// The numbers of the calls named name in the faulty tool's log of a run.
std::vector<int> callsNamed(const fs::path& log, const std::string& name) {
  std::vector<int> numbers;
  for (const LoggedCall& call : readLog(log))
    if (call.name == name) numbers.push_back(call.number);
  return numbers;
}

// The call that created the new list: the first open of it that succeeded.
int createOfTheNewList(const fs::path& log) {
  for (const LoggedCall& call : readLog(log))
    if (call.name == OpenCall && call.file == "new" && call.succeeded()) return call.number;
  return 0;
}

std::string repeated(const std::string& line, std::size_t bytes) {
  std::string lines;
  while (lines.size() < bytes) lines += line;
  return lines;
}

struct SiteCase {
  const char* step;
  std::string list;
  const char* call;  // the call made to fail
  int which;         // which call of that name: 0 the first, 1 the second, -1 the last
  const char* error;
  const char* report;
  bool newListInPlace = false;  // the failure came after the list was replaced
};

const std::string LongLine(600, 'L');
const std::size_t ReadSize = textio::ReadBufferSize;
const std::size_t WriteSize = textio::WriteBufferSize;

// Lines ending in CR alone are written one by one, CR LF added: n bytes of
// "y...y" CR become n + 1 bytes.
std::string crLinesWritingExactly(std::size_t bytes) {
  std::string lines;
  while (bytes - lines.size() * 101 / 100 > 200) lines += std::string(99, 'y') + "\r";
  std::size_t written = lines.size() / 100 * 101;
  lines += std::string(bytes - written - 2, 'z') + "\r";
  return lines;
}

const SiteCase siteCases[] = {
    {"reading the first bytes", "A\r\nB\r\n", ReadCall, 0, "EIO",
     "Runtime error 161 at 0000:0040.\r\n"},
    {"passing many lines through", repeated("plain line\r\n", 3 * ReadSize), WriteCall, 0, "ENOSPC",
     "Runtime error 101 at 0000:0030.\r\n"},
    // Lines are passed through until the buffer runs low; the refill after
    // them is a read like any other.
    {"reading on after a buffer of lines passed through", repeated("plain line\r\n", 3 * ReadSize),
     ReadCall, 1, "EIO", "Runtime error 161 at 0000:0040.\r\n"},
    {"writing a line longer than the buffer", std::string(3 * ReadSize, 'W') + "\r\nA\r\n",
     WriteCall, 0, "ENOSPC", "Runtime error 101 at 0000:0044.\r\n"},
    {"reading a line longer than the buffer", std::string(3 * ReadSize, 'R') + "\r\nA\r\n",
     ReadCall, 2, "EIO", "Runtime error 161 at 0000:0044.\r\n"},
    // The second read brings the rest of the line; the last only finds the end.
    {"reading the rest of a long line", repeated("p\r\n", ReadSize - 300) + LongLine + "\r\n",
     ReadCall, 1, "EIO", "Runtime error 161 at 0000:0044.\r\n"},
    // The last line is the first the reader has after a refill, and fills
    // exactly what it has in hand.
    {"testing for the end right after a refill",
     repeated("q\r\n", ReadSize - 256) + std::string(255, 'e') + "\r\n", ReadCall, -1, "EIO",
     "Runtime error 161 at 0000:0050.\r\n"},
    {"writing lines one by one", crLinesWritingExactly(2 * WriteSize), WriteCall, 0, "ENOSPC",
     "Runtime error 101 at 0000:0060.\r\n"},
    {"writing the entry into a full buffer", crLinesWritingExactly(WriteSize - 1), WriteCall, 0,
     "ENOSPC", "Runtime error 101 at 0000:0070.\r\n"},
    {"writing the last of the list", "A\r\n", WriteCall, 0, "ENOSPC",
     "Runtime error 101 at 0000:0080.\r\n"},
    {"syncing the new list", "A\r\n", SyncCall, 0, "EIO", "Runtime error 160 at 0000:0080.\r\n"},
#ifndef _WIN32
    // Windows has no directory sync: the move is written through.
    {"syncing the directory after the rename", "A\r\n", SyncCall, -1, "EIO",
     "Runtime error 160 at 0000:0090.\r\n", true},
#endif
};

TEST(CheckSites, EachStepReportsItsOwnLocation) {
  ScratchDirectory logs;
  int runs = 0;
  for (const SiteCase& c : siteCases) {
    SCOPED_TRACE(c.step);
    ScratchDirectory directory;
    ToolOptions options;
    options.program = ADDON_TOGGLE_FAULTY_PATH;
    const fs::path cleanLog = logs.path() / ("clean" + std::to_string(runs++));
    writeFile(directory.list(), c.list);
    options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + cleanLog.string()};
    ASSERT_EQ(runTool(directory.path(), options).exitStatus, 0);
    const std::vector<int> calls = callsNamed(cleanLog, c.call);
    const int index = c.which < 0 ? static_cast<int>(calls.size()) + c.which : c.which;
    ASSERT_TRUE(index >= 0 && index < static_cast<int>(calls.size())) << "too few " << c.call;

    writeFile(directory.list(), c.list);
    const int target = calls[index];
    options.environment = {"ADDON_TOGGLE_FAULT=" + std::to_string(target) + " " + c.error +
                           " once"};
    const ToolRun run = runTool(directory.path(), options);
    EXPECT_EQ(run.out, c.report);
    EXPECT_EQ(run.exitStatus, std::stoi(std::string(c.report).substr(14, 3)));
    EXPECT_EQ(run.err, "");
    const std::string listNow = readFile(directory.list());
    if (c.newListInPlace) {
      EXPECT_TRUE(listNow == reference::toggled(c.list)) << "the new list is not in place";
    } else {
      EXPECT_TRUE(listNow == c.list) << "the list changed";
    }
    EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
  }
}

TEST(CheckSites, EveryReportedLocationIsOneOfTheSitesThatMustDiffer) {
  for (const SiteCase& c : siteCases) {
    SCOPED_TRACE(c.step);
    const int code = std::stoi(std::string(c.report).substr(14, 3));
    bool listed = false;
    for (const textio::Location& site : addon_list::CheckSite::All)
      listed = listed || reportFor(code, site) == c.report;
    EXPECT_TRUE(listed) << "not in CheckSite::All";
  }
}

// What a run asks of the system for a long list: one write for each buffer
// read, and no read past a Ctrl-Z.
TEST(CheckSites, ReadsAndWritesOfALongList) {
  const struct {
    const char* name;
    std::string list;
    bool readsEverything;
  } cases[] = {
      {"41-byte lines", repeated("game number 1234567 with a name.exe /x\r\n", 5 * ReadSize), true},
      {"one line of five buffers", std::string(5 * ReadSize, 'x') + "\r\n", true},
      {"lines and a line of three buffers",
       repeated("ab\r\n", 2 * ReadSize) + std::string(3 * ReadSize, 'x') + "\r\n" +
           repeated("cd\r\n", 2 * ReadSize),
       true},
      {"Ctrl-Z the last byte of the first read",
       std::string(ReadSize - 1, 'z') + "\x1a" + repeated("after\r\n", 3 * ReadSize), false},
  };
  ScratchDirectory logs;
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), c.list);
    const fs::path log = logs.path() / std::to_string(runs++);
    ToolOptions options;
    options.program = ADDON_TOGGLE_FAULTY_PATH;
    options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
    ASSERT_EQ(runTool(directory.path(), options).exitStatus, 0);
    int reads = 0;
    int writes = 0;
    for (const LoggedCall& call : readLog(log)) {
      reads += call.name == ReadCall && call.file == "list";
      writes += call.name == WriteCall && call.file == "new";
    }
    if (c.readsEverything) {
      // Each buffer in one read, then the read that finds the end.
      EXPECT_LE(reads, static_cast<int>(c.list.size() / ReadSize) + 2);
      // A write for each buffer and one for what was added at the end.
      EXPECT_LE(writes, reads);
    } else {
      EXPECT_EQ(reads, 1);
    }
  }
}

TEST(CheckSites, RealFailuresAtOpeningAndCreating) {
  ScratchDirectory directory;
  ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.out, "Runtime error 002 at 0000:0010.\r\n");
  EXPECT_EQ(run.exitStatus, 2);

  // A directory where nothing may be created: refused when creating the new list.
  writeFile(directory.list(), "A\r\n");
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  const fs::path log =
      directory.path().parent_path() / (directory.path().filename().string() + ".log");
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  ASSERT_EQ(runTool(directory.path(), options).exitStatus, 0);
  writeFile(directory.list(), "A\r\n");
  const int create = createOfTheNewList(log);
  fs::remove(log);
  ASSERT_GT(create, 0) << "the new list was never created";
  options.environment = {"ADDON_TOGGLE_FAULT=" + std::to_string(create) + " EACCES once"};
  run = runTool(directory.path(), options);
  EXPECT_EQ(run.out, "Runtime error 005 at 0000:0020.\r\n");
  EXPECT_EQ(run.exitStatus, 5);
  EXPECT_EQ(readFile(directory.list()), "A\r\n");
}

}  // namespace
