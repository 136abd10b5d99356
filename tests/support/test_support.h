#pragma once
// What the tests share: a scratch directory that cleans up after itself, file
// helpers, and running the real tool as a separate process.

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addon_list/addon_list_toggle.h"

namespace test_support {

namespace fs = std::filesystem;

// The entry as it stands in a list that holds it.
inline const std::string EntryLines = std::string(addon_list::EntryCommandLine) + "\r\n" +
                                      std::string(addon_list::EntryTitleLine) + "\r\n";

// A short list without the entry, for tests about what happens around a run
// rather than what it does to the lines.
inline const std::string SampleList = "game.exe\r\nother.exe /x\r\n";

// What a directory holds after a run that left nothing beside the list.
inline std::vector<std::string> justTheList() { return {"3rdparty.dat"}; }

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view bytes);

// The names in directory, sorted: shows whatever a run left beside the list.
std::vector<std::string> namesIn(const fs::path& directory);

// The report the tool prints when the check at location finds code.
std::string reportFor(int code, textio::Location location);

// A fresh directory below parent (the system's temporary directory where it
// is empty), removed with all it holds when the test ends, however it ends.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const fs::path& parent = {});
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }
  fs::path list() const { return path_ / "3rdparty.dat"; }
  std::vector<std::string> names() const { return namesIn(path_); }

 private:
  fs::path path_;
};

struct ToolRun {
  int exitStatus = -1;  // -1 when the process died of a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::string program = ADDON_TOGGLE_PATH;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=value, added to the test's own
  // Runs in the child just before the tool starts (POSIX only): drop
  // privileges, lower limits.
  std::function<void()> inChild;
};

// The tool, started in directory; wait() collects what it printed and how it ended.
class RunningTool {
 public:
  RunningTool(const fs::path& directory, const ToolOptions& options);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

#ifndef _WIN32
  void sendSignal(int signalNumber);
#endif
  ToolRun wait();

 private:
  struct Process;
  Process* process_;
};

ToolRun runTool(const fs::path& directory, const ToolOptions& options = {});

#ifndef _WIN32
// The ordinary user that tests run as root switch to.
inline constexpr uid_t NobodyId = 65534;

// A copy of program that every user may run. The build tree may lie where
// only its owner may enter (a clone in root's home, or below a directory of
// mode 700), and there another user's start would fail with exit status 127,
// which says nothing about the tool. The copy lies in a directory of its own
// below the temporary directory and lasts as long as the test program.
std::string copyAnyoneMayRun(const std::string& program);

// Options that run a copy of program as user nobody; needs root.
ToolOptions asNobody(const std::string& program = ADDON_TOGGLE_PATH);

// Why a test cannot run options.program in directory as the user options
// switch to, or "" when it can (and when options switch to no one). Only a
// temporary directory closed to that user is a reason to skip: a copy or a
// directory below an open one that the user cannot reach is the test's own
// fault, and fails the test.
std::string whyTheUserCannotRun(const ToolOptions& options, const fs::path& directory);

#define SKIP_UNLESS_THE_USER_CAN_RUN(options, directory)                               \
  if (const std::string why = ::test_support::whyTheUserCannotRun(options, directory); \
      !why.empty())                                                                    \
  GTEST_SKIP() << why

#ifdef ADDON_TOGGLE_FAULTY_PATH
// Starts a run of the faulty build beside options.program, which stops after
// every system call (so that no moment slips past however busy the machine
// is), stops it at the first call after which ready() holds, lets act() work
// on the stopped run, then kills it (act returning false) or lets it go on
// to its end. Returns the run's end, and whether it was caught.
std::pair<ToolRun, bool> catchRun(const fs::path& directory, const ToolOptions& options,
                                  const std::function<bool()>& ready,
                                  const std::function<bool(RunningTool&)>& act);
#endif
#endif

// A failed run: the report for code at location, the code as exit status,
// nothing else printed, and not killed.
void expectFailure(const ToolRun& run, int code, textio::Location location);

// One line of the faulty build's call log (see faulty_tool_main.cc).
struct LoggedCall {
  int number = 0;
  std::string name;
  std::string file;     // "list", "new", "dir" or "other"
  std::string outcome;  // "ok", "FAILED", "SHORT" or "ERR"
  std::string path;     // empty for calls that take none
  bool succeeded() const { return outcome == "ok"; }
};

std::vector<LoggedCall> readLog(const fs::path& path);

// Whether this process may mount file systems and change users: CI runs as root.
bool runningAsRoot();

// Whether the tests run under wine, which differs from Windows in places.
bool runningUnderWine();

// Whether the tests and the tool run under qemu-user, the emulator of a
// foreign CPU's build, which lacks a few things of the kernel it stands for.
#ifdef ADDON_TOGGLE_EMULATOR
inline constexpr bool UnderEmulator = true;
#else
inline constexpr bool UnderEmulator = false;
#endif

// Skips a test that cannot run under qemu-user, saying why; the same test
// runs wherever the build's CPU is the machine's.
#define SKIP_UNDER_EMULATOR(why) \
  if (::test_support::UnderEmulator) GTEST_SKIP() << "under qemu-user: " << (why)

}  // namespace test_support
