#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test_support {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Formatted here rather than by the program, so that a fault in the program's
// formatting cannot hide itself.
std::string reportFor(int code, textio::Location location) {
  char report[64];
  std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\r\n", code,
                static_cast<unsigned>(location.segment), static_cast<unsigned>(location.offset));
  return report;
}

ScratchDirectory::ScratchDirectory(const fs::path& parent) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Only a name already taken is worth another try: a temporary directory the
  // tests may not write would otherwise keep them trying for ever.
  for (;;) {
    path_ = (parent.empty() ? fs::temp_directory_path() : parent) /
            ("addon-toggle-test-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(path_, error)) break;
    if (error && error != std::errc::file_exists) {
      std::cerr << "cannot make a scratch directory " << path_ << ": " << error.message()
                << " (set TMPDIR to a directory the tests may write)\n";
      std::abort();
    }
  }
}

ScratchDirectory::~ScratchDirectory() {
  // Tests take permissions away; give them back so everything can go.
  std::error_code error;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<LoggedCall> readLog(const fs::path& path) {
  std::vector<LoggedCall> calls;
  std::istringstream log(readFile(path));
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    LoggedCall call;
    fields >> call.number >> call.name >> call.file >> call.outcome >> std::ws;
    std::getline(fields, call.path);
    calls.push_back(call);
  }
  return calls;
}

void expectFailure(const ToolRun& run, int code, textio::Location location) {
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, code);
  EXPECT_EQ(run.out, reportFor(code, location));
  EXPECT_EQ(run.err, "");
}

ToolRun runTool(const fs::path& directory, const ToolOptions& options) {
  RunningTool tool(directory, options);
  return tool.wait();
}

#ifndef _WIN32

struct RunningTool::Process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  bool waited = false;
};

#ifdef ADDON_TOGGLE_EMULATOR
namespace {

// The ELF header's class, byte order and machine: what says which CPU a
// program is for.
std::string machineOf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header) || std::string_view(header, 4) !=
                                             "\x7f"
                                             "ELF")
    return "";
  return std::string(header + 4, 2) + std::string(header + 18, 2);
}

// Whether path is a program of this build's CPU, which the kernel cannot
// start itself: the test program's own machine, which the emulator shows as
// /proc/self/exe.
bool needsTheEmulator(const std::string& path) {
  static const std::string ours = machineOf("/proc/self/exe");
  return !ours.empty() && machineOf(path.c_str()) == ours;
}

}  // namespace
#endif

RunningTool::RunningTool(const fs::path& directory, const ToolOptions& options)
    : process_(new Process) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  std::vector<std::string> argumentStrings{options.program};
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
#ifdef ADDON_TOGGLE_EMULATOR
  // The emulator in front of each program of the build, the tool itself or
  // the one a wrapper such as unshare starts, as binfmt_misc would put it.
  for (auto it = argumentStrings.begin(); it != argumentStrings.end(); ++it) {
    if (needsTheEmulator(*it)) it = std::next(argumentStrings.insert(it, ADDON_TOGGLE_EMULATOR));
  }
#endif
  std::vector<char*> arguments;
  for (auto& argument : argumentStrings) arguments.push_back(argument.data());
  arguments.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (chdir(directory.c_str()) != 0) _exit(126);
    for (const auto& variable : options.environment) putenv(const_cast<char*>(variable.c_str()));
    if (options.inChild) options.inChild();
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  process_->pid = pid;
  process_->out = outPipe[0];
  process_->err = errPipe[0];
}

RunningTool::~RunningTool() {
  if (!process_->waited) {
    kill(process_->pid, SIGKILL);
    wait();
  }
  delete process_;
}

void RunningTool::sendSignal(int signalNumber) { kill(process_->pid, signalNumber); }

ToolRun RunningTool::wait() {
  ToolRun run;
  pollfd streams[2] = {{process_->out, POLLIN, 0}, {process_->err, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(streams, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = read(streams[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(process_->pid, &status, 0) < 0) {
  }
  process_->waited = true;
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// Where the faulty build is beside the tool (not in the DOS suite).
#ifdef ADDON_TOGGLE_FAULTY_PATH
namespace {

// The process this test started last.
pid_t lastChild() {
  const pid_t self = getpid();
  std::ifstream children("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) +
                         "/children");
  pid_t child = -1;
  for (pid_t next = 0; children >> next;) child = next;
  return child;
}

// Waits until the stepping run pid stops after its next call, and takes that
// stop's report; false once the run has ended (left to be waited for).
bool stoppedAgain(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
      info.si_code != CLD_STOPPED)
    return false;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED) == 0;
}

}  // namespace

std::pair<ToolRun, bool> catchRun(const fs::path& directory, const ToolOptions& options,
                                  const std::function<bool()>& ready,
                                  const std::function<bool(RunningTool&)>& act) {
  ToolOptions stepping = options;
  stepping.program =
      (fs::path(options.program).parent_path() / fs::path(ADDON_TOGGLE_FAULTY_PATH).filename())
          .string();
  stepping.environment.push_back("ADDON_TOGGLE_STEP=1");
  RunningTool tool(directory, stepping);
  const pid_t pid = lastChild();
  bool caught = false;
  bool goOn = false;
  while (stoppedAgain(pid)) {
    if (ready()) {
      caught = true;
      goOn = act(tool);
      break;
    }
    kill(pid, SIGCONT);
  }
  if (caught && !goOn) {
    tool.sendSignal(SIGKILL);
    tool.sendSignal(SIGCONT);
  }
  if (goOn) {
    kill(pid, SIGCONT);
    while (stoppedAgain(pid)) kill(pid, SIGCONT);
  }
  return {tool.wait(), caught};
}
#endif

bool runningAsRoot() { return geteuid() == 0; }

std::string copyAnyoneMayRun(const std::string& program) {
  static const ScratchDirectory place;
  static std::map<std::string, fs::path> copies;
  auto& copy = copies[program];
  if (copy.empty()) {
    fs::permissions(place.path(), fs::perms(0755));
    copy = place.path() / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
  }
  return copy.string();
}

namespace {

void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0) _exit(125);
}

}  // namespace

ToolOptions asNobody(const std::string& program) {
  ToolOptions options;
  options.program = copyAnyoneMayRun(program);
  options.inChild = becomeNobody;
  return options;
}

std::string whyTheUserCannotRun(const ToolOptions& options, const fs::path& directory) {
  if (!options.inChild) return "";
  const fs::path temporary = fs::temp_directory_path();
  const pid_t child = fork();
  if (child == 0) {
    options.inChild();
    _exit(access(temporary.c_str(), X_OK) != 0         ? 1
          : access(options.program.c_str(), X_OK) != 0 ? 2
          : access(directory.c_str(), X_OK) != 0       ? 3
                                                       : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  const int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (result) {
    case 0:
      return "";
    case 1:
      return "the user the test switches to cannot enter the temporary directory " +
             temporary.string() + ": it, or a directory above it, is closed to others (set TMPDIR)";
    case 2:
      ADD_FAILURE() << "the user the test switches to cannot run " << options.program
                    << ", although it may enter " << temporary;
      return "";
    case 3:
      ADD_FAILURE() << "the user the test switches to cannot enter " << directory
                    << ", although it may enter " << temporary;
      return "";
    default:
      ADD_FAILURE() << "cannot switch to the user the test needs";
      return "";
  }
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& text) {
  return fs::path(text).wstring();  // the tests' own strings are plain ASCII
}

// Output goes to files: a pipe read after the child ends could fill up and
// stall it, and these outputs are a line at most.
HANDLE inheritableFile(const fs::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

}  // namespace

struct RunningTool::Process {
  PROCESS_INFORMATION info{};
  fs::path outPath;
  fs::path errPath;
  bool waited = false;
};

RunningTool::RunningTool(const fs::path& directory, const ToolOptions& options)
    : process_(new Process) {
  static int runs = 0;
  const fs::path base =
      fs::temp_directory_path() /
      ("addon-toggle-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++));
  process_->outPath = base.string() + ".out";
  process_->errPath = base.string() + ".err";
  HANDLE out = inheritableFile(process_->outPath);
  HANDLE err = inheritableFile(process_->errPath);

  // CMake names the program by its Unix path; wine maps the root to Z:.
  std::string program = options.program;
  if (!program.empty() && program[0] == '/') program = "Z:" + program;
  std::wstring commandLine = L"\"" + widen(program) + L"\"";
  for (const auto& argument : options.arguments) commandLine += L" \"" + widen(argument) + L"\"";

  for (const auto& variable : options.environment) {
    const auto equals = variable.find('=');
    SetEnvironmentVariableW(widen(variable.substr(0, equals)).c_str(),
                            widen(variable.substr(equals + 1)).c_str());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  // Under wine, starting a process now and then fails with ERROR_INTERNAL_ERROR
  // (1359) although nothing is wrong with the program or its arguments: a fault
  // of wine, not of the tool, which Windows does not show. Only there, and only
  // for that error, the start is tried again after a short pause.
  constexpr int StartAttempts = 5;
  BOOL started = FALSE;
  DWORD startError = NO_ERROR;
  for (int attempt = 1;; ++attempt) {
    started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             directory.wstring().c_str(), &startup, &process_->info);
    startError = started ? NO_ERROR : GetLastError();
    if (started || startError != ERROR_INTERNAL_ERROR || !runningUnderWine() ||
        attempt == StartAttempts) {
      break;
    }
    std::cerr << "wine could not start " << program << " (error 1359), trying again\n";
    // tools/test-windows counts wine's failed starts, these with those of the
    // test programs (cmake/run-under-wine). It names the log by its Unix path.
    if (const char* log = std::getenv("ADDON_TOGGLE_WINE_RETRY_LOG"); log != nullptr && *log) {
      const auto* test = testing::UnitTest::GetInstance()->current_test_info();
      std::ofstream(std::string(*log == '/' ? "Z:" : "") + log, std::ios::app)
          << "wine did not start " << program << " (attempt " << attempt << ", error 1359, in "
          << (test != nullptr ? test->name() : "a test") << ")\n";
    }
    Sleep(static_cast<DWORD>(50 * attempt));
  }
  for (const auto& variable : options.environment) {
    SetEnvironmentVariableW(widen(variable.substr(0, variable.find('='))).c_str(), nullptr);
  }
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": error " << startError;
    process_->waited = true;
  }
}

RunningTool::~RunningTool() {
  if (!process_->waited) {
    TerminateProcess(process_->info.hProcess, 1);
    wait();
  }
  CloseHandle(process_->info.hProcess);
  CloseHandle(process_->info.hThread);
  std::error_code ignored;
  fs::remove(process_->outPath, ignored);
  fs::remove(process_->errPath, ignored);
  delete process_;
}

ToolRun RunningTool::wait() {
  ToolRun run;
  if (process_->info.hProcess != nullptr) {
    WaitForSingleObject(process_->info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process_->info.hProcess, &status);
    run.exitStatus = static_cast<int>(status);
  }
  process_->waited = true;
  run.out = readFile(process_->outPath);
  run.err = readFile(process_->errPath);
  return run;
}

bool runningAsRoot() { return false; }

#endif  // _WIN32

bool runningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace test_support
