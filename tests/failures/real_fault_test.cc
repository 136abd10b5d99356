// Failures that POSIX systems really produce: FIFOs and devices, permissions,
// a full disk, a read-only file system, resource limits, a file already
// standing under the new list's name. Each failing run must print the report,
// exit with the code, and leave the list as it was with nothing beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

// Options that run the tool as an ordinary user. As root the directory is
// handed to nobody first; otherwise the tests already run as one.
ToolOptions asOrdinaryUser(const ScratchDirectory& directory) {
  if (!runningAsRoot()) return {};
  for (const auto& path : {directory.path(), directory.list()}) {
    if (fs::exists(path)) {
      EXPECT_EQ(chown(path.c_str(), NobodyId, NobodyId), 0);
    }
  }
  return asNobody();
}

// A small tmpfs mounted on a directory of the scratch directory; needs root.
class SmallDisk {
 public:
  SmallDisk(const ScratchDirectory& scratch, const char* options) : path_(scratch.path() / "disk") {
    fs::create_directory(path_);
    mounted_ = runningAsRoot() && mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }
  fs::path list() const { return path_ / "3rdparty.dat"; }
  std::vector<std::string> names() const { return namesIn(path_); }

 private:
  fs::path path_;
  bool mounted_ = false;
};

#define SKIP_UNLESS_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "needs root to mount a tmpfs (CI runs as root)"

TEST(NotARegularFile, IsRefusedWithCode5WithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } const cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    c.make(directory.list());
    expectFailure(runTool(directory.path()), 5, CheckSite::OpenForReading);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(Permissions, ModeIsKept) {
  for (const auto mode : {0600, 0640, 0664, 0604, 0755}) {
    SCOPED_TRACE(mode);
    ScratchDirectory directory;
    writeFile(directory.list(), SampleList);
    ASSERT_EQ(chmod(directory.list().c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
    struct stat info {};
    ASSERT_EQ(stat(directory.list().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode));
  }
}

TEST(Permissions, RootKeepsAnotherUsersOwnerAndGroup) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to give the list to another user";
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  ASSERT_EQ(chown(directory.list().c_str(), 4321, 8765), 0);
  ASSERT_EQ(chmod(directory.list().c_str(), 0640), 0);
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  struct stat info {};
  ASSERT_EQ(stat(directory.list().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(directory.list()), SampleList + EntryLines);
}

TEST(Permissions, OrdinaryUserIsRefusedWithCode5AndTheListStays) {
  struct Case {
    const char* name;
    mode_t listMode;
    mode_t directoryMode;
    textio::Location location;
  } const cases[] = {
      {"list that may not be written", 0444, 0755, CheckSite::OpenForWriting},
      {"list that may not be read", 0200, 0755, CheckSite::OpenForReading},
      {"directory that allows no new file", 0644, 0555, CheckSite::OpenForWriting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), SampleList);
    const ToolOptions options = asOrdinaryUser(directory);
    SKIP_UNLESS_THE_USER_CAN_RUN(options, directory.path());
    ASSERT_EQ(chmod(directory.list().c_str(), c.listMode), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), c.directoryMode), 0);
    expectFailure(runTool(directory.path(), options), 5, c.location);
    chmod(directory.list().c_str(), 0644);
    EXPECT_EQ(readFile(directory.list()), SampleList);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(SmallDisk, AFullOrReadOnlyDiskFailsAndKeepsTheList) {
  // Three of a 16 KiB disk's four pages hold the list; its replacement cannot fit.
  std::string longList;
  while (longList.size() < 9000) longList += "a game with a long name.exe /x\r\n";
  struct Case {
    const char* name;
    const char* mountOptions;
    std::string list;
    bool readOnly;
    int code;
    textio::Location location;
  } const cases[] = {
      {"full disk", "size=16k", longList, false, 101, CheckSite::Close},
      {"read-only file system", "size=64k", SampleList, true, 150, CheckSite::OpenForWriting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    SmallDisk disk(directory, c.mountOptions);
    SKIP_UNLESS_MOUNTED(disk);
    writeFile(disk.list(), c.list);
    if (c.readOnly) {
      ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    expectFailure(runTool(disk.path()), c.code, c.location);
    EXPECT_EQ(readFile(disk.list()), c.list);
    EXPECT_EQ(disk.names(), justTheList());
  }
}

TEST(Limits, FileSizeLimitFailsWithCode101InsteadOfKillingTheRun) {
  ScratchDirectory directory;
  const std::string list(10000, 'x');
  writeFile(directory.list(), list);
  ToolOptions options;
  options.inChild = [] {
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  expectFailure(runTool(directory.path(), options), 101, CheckSite::Close);
  EXPECT_EQ(readFile(directory.list()), list);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(Limits, TooFewDescriptorsFailWithCode4WhereTheyRunOut) {
  if (ADDON_TOGGLE_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  // Standard input, output and error take 0 to 2. The list needs one more,
  // the new list another; the directory is opened after the new list is
  // closed, so it needs none of its own.
  struct Case {
    rlim_t descriptors;
    int code;  // 0: the run succeeds
    textio::Location location;
  } const cases[] = {
      // Finding the list's place holds the list and two directories at once;
      // with one short of that the directory is only searched, and the new
      // list finds no descriptor left.
      {3, 4, CheckSite::OpenForReading},
      {4, 4, CheckSite::OpenForReading},
      {5, 4, CheckSite::OpenForWriting},
      {6, 0, {}},
      {7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    // A dynamically linked program's loader needs a descriptor before the tool
    // runs, and so does qemu-user, which opens the program itself.
    if (c.descriptors == 3 && (!ADDON_TOGGLE_STATIC_BINARY || UnderEmulator)) continue;
    ScratchDirectory directory;
    writeFile(directory.list(), SampleList);
    ToolOptions options;
    options.inChild = [descriptors = c.descriptors] {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit limit{descriptors, descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
    };
    const ToolRun run = runTool(directory.path(), options);
    if (c.code == 0) {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(readFile(directory.list()), SampleList + EntryLines);
    } else {
      expectFailure(run, c.code, c.location);
      EXPECT_EQ(readFile(directory.list()), SampleList);
    }
    EXPECT_EQ(directory.names(), justTheList());
  }
}

// In a PID namespace of its own the tool is process 1, so the names its new
// list will try are known before it starts. Needs root.
void startAsProcessOne() {
  if (unshare(CLONE_NEWPID) != 0) _exit(124);
  const pid_t child = fork();
  if (child < 0) _exit(124);
  if (child == 0) return;  // process 1: goes on to start the tool
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
}

// Offsets past 2 GiB, which a 32-bit build gets only with 64-bit file
// offsets: the entry's lines lie beyond, after a hole of zeros that is part
// of a line, and must go with every byte before them kept. The list is
// sparse; the new one is not, so the disk needs the room.
TEST(Limits, ListPast2GiBTogglesRight) {
  constexpr off_t Hole = (off_t{1} << 31) + 4096;
  const std::string head = "first.exe\r\n";
  const std::string tail = "\r\nlast.exe\r\n";
  ScratchDirectory directory;
  struct statvfs room {};
  ASSERT_EQ(statvfs(directory.path().c_str(), &room), 0);
  if (static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize) < 3.0 * Hole)
    GTEST_SKIP() << "needs 3 GiB free below " << directory.path() << " (set TMPDIR)";
  writeFile(directory.list(), head);
  {
    const int fd = open(directory.list().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string end = tail.substr(0, 2) + EntryLines + tail.substr(2);
    ASSERT_EQ(pwrite(fd, end.data(), end.size(), Hole), static_cast<ssize_t>(end.size()));
    close(fd);
  }
  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(directory.names(), justTheList());

  // The head, zeros up to the hole's end, and the tail, nothing else.
  const int fd = open(directory.list().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, Hole + static_cast<off_t>(tail.size()));
  const auto bytesAt = [fd](off_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    const ssize_t got = pread(fd, bytes.data(), size, offset);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  };
  EXPECT_EQ(bytesAt(0, head.size()), head);
  EXPECT_EQ(bytesAt(Hole, tail.size() + 1), tail);
  const std::string zeros(1 << 20, '\0');
  off_t firstNotZero = -1;
  for (off_t at = static_cast<off_t>(head.size()); at < Hole && firstNotZero < 0;
       at += static_cast<off_t>(zeros.size())) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(Hole - at, zeros.size()));
    if (bytesAt(at, size) != zeros.substr(0, size)) firstNotZero = at;
  }
  close(fd);
  EXPECT_EQ(firstNotZero, -1) << "the 1 MiB from there are not the zeros of the hole";
}

// The new list is created exclusively: a link planted under its name is
// neither followed, written nor removed, and the run goes on to another
// name, one nobody could have laid. A regular file there is a killed run's
// leftover, which the run holding the lock removes.
TEST(ExclusiveCreation, WhatStandsUnderTheNewListsNameIsLeftAlone) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to start the tool in a PID namespace";
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  fs::create_directory(directory.path() / "elsewhere");
  const fs::path victim = directory.path() / "elsewhere" / "victim";
  writeFile(victim, "not a list\r\n");
  const std::string taken = ".3rdparty.dat.addon-toggle.1.";
  fs::create_symlink("elsewhere/victim", directory.path() / (taken + "0"));
  fs::create_symlink("elsewhere/nothing", directory.path() / (taken + "1"));
  writeFile(directory.path() / (taken + "2"), "left by a killed run\r\n");

  const fs::path log = directory.path() / "elsewhere" / "calls";
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;  // the tool itself, with its calls logged
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  options.inChild = startAsProcessOne;
  const ToolRun run = runTool(directory.path(), options);
  ASSERT_NE(run.exitStatus, 124) << "cannot start the tool in a PID namespace";
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), SampleList + EntryLines);

  EXPECT_EQ(fs::read_symlink(directory.path() / (taken + "0")), "elsewhere/victim");
  EXPECT_EQ(readFile(victim), "not a list\r\n");
  EXPECT_EQ(fs::read_symlink(directory.path() / (taken + "1")), "elsewhere/nothing");
  EXPECT_EQ(namesIn(directory.path() / "elsewhere"), (std::vector<std::string>{"calls", "victim"}));
  EXPECT_EQ(directory.names(),
            (std::vector<std::string>{taken + "0", taken + "1", "3rdparty.dat", "elsewhere"}));
  // The first name above was the one the run tried first, else this test
  // shows nothing; the next was one nobody could have laid beforehand.
  const std::string calls = readFile(log);
  const std::string beside = " " + directory.path().string() + "/" + taken;
  EXPECT_NE(calls.find(" openat new ERR" + beside + "0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find(" openat new ok" + beside), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" openat new ok" + beside + "1\n"), std::string::npos) << calls;
}

}  // namespace
