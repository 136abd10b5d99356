/*
 * Runs a program in a child process and gathers its output and how it ended, beside helpers for
 * files and scratch directories. On POSIX the RunningTool constructor forks and keeps the read
 * ends of two pipes, wait() drains them and reaps the child, and the destructor kills and reaps a
 * child not yet waited for. wait() is to be called once, since it closes the pipes and uses up the
 * exit status.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test_support {

std::string readFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function alone; the failure is recorded and the calling test
  // runs on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string reportFor(int code, textio::Location location) {
  return textio::failureReport(code, location);
}

ScratchDirectory::ScratchDirectory() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    path_ = fs::temp_directory_path() / ("addon-toggle-test-" + std::to_string(random()));
    std::error_code error;
    // True comes back only for a directory newly made here, so a name already taken leads to
    // another draw.
    if (fs::create_directory(path_, error)) break;
  }
}

ScratchDirectory::~ScratchDirectory() {
  // Tests take permissions away; give them back so everything can go.
  std::error_code error;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  // The iterator yields a directory before entering it, so its rights are back by the time
  // increment() descends.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Changing permissions follows a symlink, which could reach outside the scratch directory.
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

std::vector<std::string> ScratchDirectory::names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

RunningTool::RunningTool(const fs::path& directory, const ToolOptions& options)
    : process_(new Process) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  std::vector<std::string> argumentStrings{options.program};
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> arguments;
  // These pointers lead into argumentStrings, which must not grow or go away before execv().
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
    // From here on a relative program path counts from directory. Status 126 means the directory
    // could not be entered, 127 that execv() failed.
    if (chdir(directory.c_str()) != 0) _exit(126);
    for (const auto& variable : options.environment) putenv(const_cast<char*>(variable.c_str()));
    if (options.inChild) options.inChild();
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  // If the parent kept a write end open, wait() would never see end of file.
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
    // Both pipes are watched together, because a tool blocked on a full stderr pipe would never
    // get to close stdout.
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
  // A run killed by SIGKILL keeps exitStatus at -1 and gets signal 9.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

bool runningAsRoot() { return geteuid() == 0; }

#endif  // !_WIN32

}  // namespace test_support
