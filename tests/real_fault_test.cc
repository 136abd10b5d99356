// Failures that POSIX systems really produce: FIFOs and devices, permissions,
// a full disk, a read-only file system, resource limits. Each failing run
// must print the report, exit with the code, and leave the list as it was
// with nothing beside it.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

// Serves as both the user and the group id, for the handover as well as for the drop of rights.
constexpr uid_t NobodyId = 65534;
// Holds no entry of the tool's, so a run that succeeds leaves List + EntryLines.
const std::string List = "game.exe\r\nother.exe /x\r\n";

std::vector<std::string> justTheList() { return {"3rdparty.dat"}; }

// Options that run the tool as an ordinary user. As root the directory is
// handed to nobody first; otherwise the tests already run as one.
ToolOptions asOrdinaryUser(const ScratchDirectory& directory) {
  ToolOptions options;
  if (!runningAsRoot()) return options;
  // The list must be written before this is called: a path that does not exist yet is passed over
  // and would stay root's.
  for (const auto& path : {directory.path(), directory.list()}) {
    if (fs::exists(path)) {
      EXPECT_EQ(chown(path.c_str(), NobodyId, NobodyId), 0);
    }
  }
  options.inChild = [] {
    // The order matters: once setuid has given up root, the calls that drop the groups would be
    // refused. Status 125 is none of the codes these tests expect, so a failed drop cannot pass
    // for a refusal by the tool.
    if (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0) _exit(125);
  };
  return options;
}

// A small tmpfs mounted on a directory of the scratch directory; needs root.
class SmallDisk {
 public:
  // Without root the mount is not even tried. Either way a disk that is not mounted only leaves
  // mounted_ false, and the test decides to skip.
  SmallDisk(const ScratchDirectory& scratch, const char* options) : path_(scratch.path() / "disk") {
    fs::create_directory(path_);
    mounted_ = runningAsRoot() && mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  // Declare the disk after its scratch directory: it is then destroyed first, and the mount is
  // gone before the directory's own destructor runs. MNT_DETACH unhooks it even while something
  // still has it open.
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }
  fs::path list() const { return path_ / "3rdparty.dat"; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename());
    return names;
  }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and let the test go on.
#define SKIP_UNLESS_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "needs root to mount a tmpfs (CI runs as root)"

// A plain open of a FIFO for reading waits until a writer comes, and none ever does here.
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
  // Under a umask of 022, a file created with 0664 comes out as 0644, so a mode merely passed at
  // creation would show here. The trace prints modes in decimal: 0640 appears as 416.
  for (const auto mode : {0600, 0640, 0664, 0604, 0755}) {
    SCOPED_TRACE(mode);
    ScratchDirectory directory;
    writeFile(directory.list(), List);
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
  writeFile(directory.list(), List);
  ASSERT_EQ(chown(directory.list().c_str(), 4321, 8765), 0);
  ASSERT_EQ(chmod(directory.list().c_str(), 0640), 0);
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  struct stat info {};
  ASSERT_EQ(stat(directory.list().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(directory.list()), List + EntryLines);
}

// In the first case the directory would allow a rename over the list; the list's own mode must
// still be respected.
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
    writeFile(directory.list(), List);
    const ToolOptions options = asOrdinaryUser(directory);
    ASSERT_EQ(chmod(directory.list().c_str(), c.listMode), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), c.directoryMode), 0);
    expectFailure(runTool(directory.path(), options), 5, c.location);
    // A list of mode 0200 could not be read back below by tests that run as an ordinary user.
    chmod(directory.list().c_str(), 0644);
    EXPECT_EQ(readFile(directory.list()), List);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(FullDisk, FailsWithCode101AndKeepsTheList) {
  ScratchDirectory directory;
  SmallDisk disk(directory, "size=16k");
  SKIP_UNLESS_MOUNTED(disk);
  // Three of the disk's four pages hold the list; its replacement cannot fit.
  std::string list;
  while (list.size() < 9000) list += "a game with a long name.exe /x\r\n";
  // Each line is 32 bytes, so the loop stops at 282 lines, 9024 bytes: three pages of 4 KiB, with
  // one left for a replacement at least as long.
  writeFile(disk.list(), list);
  expectFailure(runTool(disk.path()), 101, CheckSite::Close);
  EXPECT_EQ(readFile(disk.list()), list);
  EXPECT_EQ(disk.names(), justTheList());
}

TEST(ReadOnlyDisk, FailsWithCode150AndKeepsTheList) {
  ScratchDirectory directory;
  SmallDisk disk(directory, "size=64k");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(disk.list(), List);
  // The list has to be written before this; the remount keeps the files and only forbids changes.
  ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  expectFailure(runTool(disk.path()), 150, CheckSite::OpenForWriting);
  EXPECT_EQ(readFile(disk.list()), List);
  EXPECT_EQ(disk.names(), justTheList());
}

TEST(Limits, FileSizeLimitFailsWithCode101InsteadOfKillingTheRun) {
  ScratchDirectory directory;
  const std::string list(10000, 'x');
  writeFile(directory.list(), list);
  ToolOptions options;
  options.inChild = [] {
    // Beyond this limit the system sends SIGXFSZ, which by default kills the process. Reading the
    // 10000 bytes is not limited, only writing past 4096.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  expectFailure(runTool(directory.path(), options), 101, CheckSite::Close);
  EXPECT_EQ(readFile(directory.list()), list);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(Limits, TooFewDescriptorsFailWithCode4OrSucceed) {
  if (ADDON_TOGGLE_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  for (const rlim_t descriptors : {3, 4, 5, 6}) {
    SCOPED_TRACE(descriptors);
    // A dynamically linked program's loader needs a descriptor before the tool runs.
    if (descriptors == 3 && !ADDON_TOGGLE_STATIC_BINARY) continue;
    ScratchDirectory directory;
    writeFile(directory.list(), List);
    ToolOptions options;
    options.inChild = [descriptors] {
      // A lower limit does not close what is already open, so inherited descriptors go first. A
      // limit of 4 then leaves just descriptor 3 beside the three standard ones.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit limit{descriptors, descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
    };
    const ToolRun run = runTool(directory.path(), options);
    if (run.exitStatus == 0) {
      EXPECT_EQ(readFile(directory.list()), List + EntryLines);
    } else {
      // Which open runs out depends on the limit, so the site is taken from the report itself; the
      // code must be 4 at either.
      expectFailure(run, 4,
                    run.out.find("0010") != std::string::npos ? CheckSite::OpenForReading
                                                              : CheckSite::OpenForWriting);
      EXPECT_EQ(readFile(directory.list()), List);
    }
    EXPECT_EQ(directory.names(), justTheList());
  }
}

}  // namespace
