// The list on real file systems, each made on a loop image (or a FUSE one)
// in the test's scratch directory: ext2 and ntfs-3g, which cannot reserve
// room ahead (ext2 is mounted by the ext4 driver here, which cannot
// fallocate a file without extents: EOPNOTSUPP; ntfs-3g has no fallocate at
// all), ext4 and XFS, which can, btrfs that writes every change to new
// blocks, FAT through FUSE (fusefat), and tmpfs and ext4 for copies that a
// dead run or somebody else left beside the list. Every case needs root and
// the image's tools (tools/setup core installs them), and skips with the
// reason without them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "replacement/copy_record.h"
#include "tests/models/reference_toggle.h"
#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

constexpr uid_t ListOwner = 4321;
constexpr uid_t GroupWriter = 4322;
constexpr uid_t Outsider = 4323;
constexpr gid_t SharedGroup = 8765;
const std::string List = "game.exe\r\nother.exe /x\r\n";
const std::string CopyName = ".3rdparty.dat.addon-toggle.copy";

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool installed(const std::string& program) {
  return shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::uint64_t freeBytes(const fs::path& directory) {
  struct statvfs info {};
  if (statvfs(directory.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void syncFileSystemOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

// Lines of about 50 bytes up to size bytes, none of them the entry's.
std::string listOfSize(std::size_t size) {
  std::string list;
  for (int i = 0; list.size() < size; ++i)
    list += "a game with a fairly long name, number " + std::to_string(i) + ".exe\r\n";
  return list;
}

// Writes bytes over what path holds, keeping its inode, as a program that
// opens a file for writing without replacing it does (cp over a file).
void overwriteInPlace(const fs::path& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

// --- File systems ---------------------------------------------------------------

enum class Kind { Ext2, Ext4, Xfs, Btrfs, FuseFat, Ntfs3g, Tmpfs };

struct KindFacts {
  const char* name;
  const char* maker;    // the program that makes the image, or "" for none
  const char* package;  // the Debian package it comes from
  int sizeMiB;
  bool hardLinks;
};

KindFacts factsOf(Kind kind) {
  switch (kind) {
    case Kind::Ext2:
      return {"ext2", "mkfs.ext2", "e2fsprogs", 32, true};
    case Kind::Ext4:
      return {"ext4", "mkfs.ext4", "e2fsprogs", 32, true};
    case Kind::Xfs:
      // mkfs.xfs makes nothing smaller; the image is sparse.
      return {"xfs", "mkfs.xfs", "xfsprogs", 300, true};
    case Kind::Btrfs:
      return {"btrfs", "mkfs.btrfs", "btrfs-progs", 128, true};
    case Kind::FuseFat:
      return {"fusefat", "fusefat", "fusefat", 16, false};
    case Kind::Ntfs3g:
      return {"ntfs-3g", "mkntfs", "ntfs-3g", 32, true};
    case Kind::Tmpfs:
      return {"tmpfs", "", "", 64, true};
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, Kind kind) { return out << factsOf(kind).name; }

// A file system of kind, mounted on a directory of its own below scratch;
// unmounted when it goes. why() says what is missing where it could not be.
class MountedFileSystem {
 public:
  MountedFileSystem(const ScratchDirectory& scratch, Kind kind)
      : kind_(kind),
        image_(scratch.path() / (std::string(factsOf(kind).name) + ".img")),
        root_(scratch.path() / (std::string(factsOf(kind).name) + ".mnt")) {
    const KindFacts facts = factsOf(kind);
    if (!runningAsRoot()) {
      why_ = "needs root to mount a file system (CI runs as root)";
      return;
    }
    const bool fuse = kind == Kind::FuseFat || kind == Kind::Ntfs3g;
    if (fuse && access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "needs /dev/fuse for " + std::string(facts.name);
      return;
    }
    if (kind != Kind::Tmpfs && !fuse && access("/dev/loop-control", R_OK | W_OK) != 0) {
      why_ = "needs loop devices (/dev/loop-control) for " + std::string(facts.name);
      return;
    }
    if (*facts.maker != '\0' && !installed(facts.maker)) {
      why_ = "needs " + std::string(facts.maker) + " (Debian package " + facts.package +
             "; tools/setup core installs it)";
      return;
    }
    fs::create_directory(root_);
    if (kind == Kind::Tmpfs) {
      const std::string options = "size=" + std::to_string(facts.sizeMiB) + "m,mode=0755";
      mounted_ = mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0;
      if (!mounted_) why_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
      return;
    }
    const fs::path log = scratch.path() / (std::string(facts.name) + ".log");
    const std::string image = quoted(image_);
    const std::string mountPoint = quoted(root_);
    std::string make = "truncate -s " + std::to_string(facts.sizeMiB) + "M " + image + " && ";
    std::string attach;
    switch (kind) {
      case Kind::Ext2:
      case Kind::Ext4:
        // No blocks kept back for root, who runs these tests: what the
        // file system reports free is what a run may take.
        make += std::string(facts.maker) + " -q -F -b 4096 -m 0 " + image;
        attach = "mount -o loop " + image + " " + mountPoint;
        break;
      case Kind::Xfs:
        make += "mkfs.xfs -q -f " + image;
        attach = "mount -o loop " + image + " " + mountPoint;
        break;
      case Kind::Btrfs:
        // Data and metadata share their room, as is usual on small disks, so
        // that what it has free is what a file can take.
        make += "mkfs.btrfs -q -f --mixed " + image;
        attach = "mount -o loop " + image + " " + mountPoint;
        break;
      case Kind::FuseFat:
        make += "mkfs.fat " + image;
        attach = "fusefat -o rw+ " + image + " " + mountPoint;
        break;
      case Kind::Ntfs3g:
        make += "mkntfs -q -F -f " + image;
        attach = "ntfs-3g " + image + " " + mountPoint;
        break;
      case Kind::Tmpfs:
        break;
    }
    if (shell("{ " + make + "; } >" + quoted(log) + " 2>&1") != 0) {
      why_ = "cannot make a " + std::string(facts.name) + " image: " + readFile(log);
      return;
    }
    mounted_ = shell("{ " + attach + "; } >" + quoted(log) + " 2>&1") == 0;
    if (!mounted_)
      why_ = "cannot mount the " + std::string(facts.name) + " image: " + readFile(log);
  }

  ~MountedFileSystem() { unmount(); }
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  const std::string& why() const { return why_; }
  bool mounted() const { return mounted_; }
  const fs::path& root() const { return root_; }
  Kind kind() const { return kind_; }

  // Unmounted and mounted again: what it then shows is what reached the image.
  bool remount() {
    if (kind_ == Kind::Tmpfs) return true;
    unmount();
    const std::string image = quoted(image_);
    const std::string mountPoint = quoted(root_);
    const std::string attach = kind_ == Kind::FuseFat ? "fusefat -o rw+ " + image + " " + mountPoint
                               : kind_ == Kind::Ntfs3g
                                   ? "ntfs-3g " + image + " " + mountPoint
                                   : "mount -o loop " + image + " " + mountPoint;
    mounted_ = shell(attach + " >/dev/null 2>&1") == 0;
    return mounted_;
  }

 private:
  void unmount() {
    if (!mounted_) return;
    mounted_ = false;
    if (kind_ == Kind::FuseFat || kind_ == Kind::Ntfs3g) {
      if (shell("fusermount -u " + quoted(root_) + " >/dev/null 2>&1") == 0) {
        // The file system's process writes out what it holds as it ends:
        // the image is whole, and may be mounted again, once it is closed.
        waitUntilClosed(image_);
        return;
      }
    }
    if (umount(root_.c_str()) != 0) umount2(root_.c_str(), MNT_DETACH);
  }

  static bool openAnywhere(const fs::path& file) {
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
      std::error_code ignored;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd.path(), unreadable) == file) return true;
      }
    }
    return false;
  }

  static void waitUntilClosed(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openAnywhere(file) && std::chrono::steady_clock::now() < deadline) usleep(10'000);
  }

  Kind kind_;
  fs::path image_;
  fs::path root_;
  bool mounted_ = false;
  std::string why_;
};

#define SKIP_UNLESS_MOUNTED(fileSystem) \
  if (!(fileSystem).mounted()) GTEST_SKIP() << (fileSystem).why()

// A directory of the file system for one case, holding the list.
struct ListPlace {
  fs::path directory;
  fs::path list() const { return directory / "3rdparty.dat"; }
  fs::path link() const { return directory / "backup.dat"; }
  std::vector<std::string> names() const { return namesIn(directory); }
};

ListPlace placeList(const MountedFileSystem& fileSystem, const std::string& name,
                    const std::string& bytes, bool hardLinked) {
  ListPlace place{fileSystem.root() / name};
  fs::create_directory(place.directory);
  writeFile(place.list(), bytes);
  if (hardLinked) fs::create_hard_link(place.list(), place.link());
  return place;
}

std::vector<std::string> listAndLink(bool hardLinked) {
  if (!hardLinked) return justTheList();
  return {"3rdparty.dat", "backup.dat"};
}

// --- Ordinary toggles on every file system -------------------------------------------

struct ToggleCase {
  Kind kind;
  std::size_t listSize;  // 0: the short list
  bool hardLinked;
};

void PrintTo(const ToggleCase& c, std::ostream* out) {
  *out << c.kind << ", " << c.listSize << " bytes" << (c.hardLinked ? ", hard-linked" : "");
}

std::string caseName(const testing::TestParamInfo<ToggleCase>& info) {
  std::string name = factsOf(info.param.kind).name;
  for (char& c : name)
    if (c == '-') c = '_';
  name += info.param.listSize == 0 ? "_short" : "_long";
  name += info.param.hardLinked ? "_hard_linked" : "_one_name";
  return name;
}

class ListOnFileSystem : public testing::TestWithParam<ToggleCase> {};

// A run either gives the new list, whole, with nothing beside it, or fails
// with the list as it was and nothing beside it: never a list between the two,
// never a report of success over a list that is not the new one. Both states
// are checked again after the image was unmounted and mounted again, since a
// FUSE file system may show through its cache what it never wrote.
TEST_P(ListOnFileSystem, TogglesOrFailsWithTheListUntouched) {
  const ToggleCase c = GetParam();
  ScratchDirectory scratch;
  MountedFileSystem fileSystem(scratch, c.kind);
  SKIP_UNLESS_MOUNTED(fileSystem);
  if (c.hardLinked && !factsOf(c.kind).hardLinks) GTEST_SKIP() << "no hard links on " << c.kind;
  // The long list holds the entry at its start, so that removing it changes
  // every byte of the list.
  const std::string without = c.listSize == 0 ? List : listOfSize(c.listSize);
  const std::string with = without + EntryLines;
  const std::string first = c.listSize == 0 ? without : EntryLines + without;
  const ListPlace place = placeList(fileSystem, "case", first, c.hardLinked);
  const ino_t inode = inodeOf(place.list());
  std::string now = first;
  int toggled = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string expected = now == without ? with : without;
    const ToolRun run = runTool(place.directory);
    ASSERT_TRUE(fileSystem.remount());
    const std::string seen = readFile(place.list());
    EXPECT_EQ(place.names(), listAndLink(c.hardLinked)) << run.out;
    if (run.exitStatus == 0) {
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(seen == expected)
          << "exit 0 over a list of " << seen.size() << " bytes, " << expected.size() << " meant";
      ++toggled;
    } else {
      EXPECT_EQ(run.out.find(" at 0000:0090."), std::string::npos) << run.out;
      EXPECT_TRUE(seen == now) << run.out << ": the list changed to " << seen.size() << " bytes";
    }
    if (c.hardLinked) {
      EXPECT_EQ(inodeOf(place.list()), inode);
      EXPECT_TRUE(readFile(place.link()) == seen);
    }
    now = seen;
  }
  std::cout << c.kind << ": " << toggled << " of 3 runs toggled the list\n";
  // FAT through FUSE refuses to set a mode, but the new file has the list's
  // already: it is renamed, as on every other file system.
  EXPECT_EQ(toggled, 3);
}

INSTANTIATE_TEST_SUITE_P(
    RealFileSystems, ListOnFileSystem,
    testing::Values(ToggleCase{Kind::Ext2, 0, true}, ToggleCase{Kind::Ext2, 3'000'000, true},
                    ToggleCase{Kind::Xfs, 0, true}, ToggleCase{Kind::Xfs, 3'000'000, true},
                    ToggleCase{Kind::Btrfs, 0, true}, ToggleCase{Kind::Btrfs, 3'000'000, true},
                    ToggleCase{Kind::FuseFat, 0, false},
                    ToggleCase{Kind::FuseFat, 3'000'000, false}, ToggleCase{Kind::Ntfs3g, 0, false},
                    ToggleCase{Kind::Ntfs3g, 0, true}, ToggleCase{Kind::Ntfs3g, 3'000'000, true}),
    caseName);

// --- A nearly full disk ----------------------------------------------------------------

// Room on the file system given back a crumb at a time: the disk is filled
// with crumbs of one size and then a filler to the last block, and every
// crumb removed frees its blocks again.
class Room {
 public:
  Room(const fs::path& root, std::size_t crumbSize, int crumbs) : root_(root) {
    const std::string crumb(crumbSize, 'c');
    for (int i = 0; i < crumbs; ++i) {
      const fs::path path = root_ / ("crumb." + std::to_string(i));
      writeFile(path, crumb);
      crumbs_.push_back(path);
    }
    const int fd = open((root_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); fd >= 0; size = size > 512 ? size / 2 : size) {
      const ssize_t put = write(fd, block.data(), size);
      if (put < 0 && size <= 512) break;
    }
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    syncFileSystemOf(root_);
  }

  // Frees count crumbs; false when too few were left.
  bool giveBack(int count = 1) {
    for (; count > 0 && !crumbs_.empty(); --count) {
      fs::remove(crumbs_.back());
      crumbs_.pop_back();
    }
    syncFileSystemOf(root_);
    return count == 0;
  }

  void giveAllBack() {
    for (const fs::path& path : crumbs_) fs::remove(path);
    crumbs_.clear();
    fs::remove(root_ / "filler");
    syncFileSystemOf(root_);
  }

 private:
  fs::path root_;
  std::vector<fs::path> crumbs_;
};

// The faulty build's run, logging its calls, without any fault.
ToolRun loggedRun(const fs::path& directory, const fs::path& log) {
  fs::remove(log);
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  return runTool(directory, options);
}

// Whether the run put its complete new list under the copy's name: on the
// way in place, that is its only rename.
bool madeTheCopy(const fs::path& log) {
  for (const LoggedCall& call : readLog(log))
    if (call.name == "renameat" && call.succeeded()) return true;
  return false;
}

struct FullDiskCase {
  Kind kind;
  std::size_t listSize;
  // Whether the file system writes every change to new blocks: then the
  // rewrite needs room of its own, beside the copy.
  bool copyOnWrite;
  // Room is given back in crumbs of this size, from startAt of them on, up
  // to crumbs.
  std::size_t crumbSize;
  int startAt;
  int crumbs;
  // Whether a block's worth of room is sure to be the copy's but not the
  // growth's: XFS gives back what it took ahead for the copy only when it is
  // closed, and ext4's delayed allocation holds back room for a while.
  bool roomForTheCopyAlone = true;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) {
  *out << c.kind << ", " << c.listSize << " bytes";
}

class NearlyFull : public testing::TestWithParam<FullDiskCase> {};

// A hard-linked list, written in place, on a disk given back room a crumb at
// a time: every run that fails does so before the list changes (never at
// 0090), with the list as it was and nothing beside it, until one run has
// room enough and gives the new list. Some runs in between have room for
// the copy but not for the list to grow (or, copy-on-write, to be
// rewritten): those are the ones that once left a list the next run toggled
// twice. The first run that succeeds needs no more than the copy and a
// little: not twice the list.
TEST_P(NearlyFull, EveryAmountOfRoomGivesTheNewListOrLeavesTheOldOne) {
  const FullDiskCase c = GetParam();
  ScratchDirectory logs;
  ScratchDirectory scratch;
  MountedFileSystem fileSystem(scratch, c.kind);
  SKIP_UNLESS_MOUNTED(fileSystem);
  // A list that ends on a block's end, so that any growth takes a new block.
  std::string old = listOfSize(c.listSize);
  old.resize(c.listSize - 2, 'x');
  old += "\r\n";
  const std::string updated = old + EntryLines;
  const ListPlace place = placeList(fileSystem, "case", old, true);
  const ino_t inode = inodeOf(place.list());
  Room room(fileSystem.root(), c.crumbSize, c.crumbs);
  room.giveBack(c.startAt);
  const fs::path log = logs.path() / "calls";
  int refusedWithTheCopyMade = 0;
  std::optional<std::uint64_t> freeAtSuccess;
  do {
    const std::uint64_t free = freeBytes(fileSystem.root());
    SCOPED_TRACE(std::to_string(free) + " bytes free");
    const ToolRun run = loggedRun(place.directory, log);
    EXPECT_EQ(place.names(), listAndLink(true)) << run.out;
    EXPECT_EQ(inodeOf(place.list()), inode);
    if (run.exitStatus == 0) {
      EXPECT_TRUE(readFile(place.list()) == updated);
      freeAtSuccess = free;

      break;
    }
    EXPECT_EQ(run.out.find(" at 0000:0090."), std::string::npos) << run.out;
    ASSERT_TRUE(readFile(place.list()) == old) << run.out << ": the list changed";
    if (madeTheCopy(log)) {
      ++refusedWithTheCopyMade;
      // Refused for want of room, before the list changes.
      expectFailure(run, 101, CheckSite::Close);
    }
  } while (room.giveBack());
  ASSERT_TRUE(freeAtSuccess.has_value()) << "no run succeeded with every crumb given back";
  std::cout << c.kind << ": " << refusedWithTheCopyMade
            << " runs made the copy and were refused; the first to succeed had " << *freeAtSuccess
            << " bytes free for a list of " << c.listSize << "\n";
  if (c.roomForTheCopyAlone) {
    EXPECT_GT(refusedWithTheCopyMade, 0);
  }
  if (!c.copyOnWrite) {
    // The copy, its record, and a crumb's worth of steps and blocks.
    EXPECT_LT(*freeAtSuccess, c.listSize + c.listSize / 2);
  } else {
    EXPECT_GE(*freeAtSuccess, 2 * c.listSize);
  }
  // With room again, the next run toggles once: no copy was left for it to
  // write in first.
  room.giveAllBack();
  const ToolRun next = runTool(place.directory);
  EXPECT_EQ(next.exitStatus, 0) << next.out;
  EXPECT_TRUE(readFile(place.list()) == old);
  EXPECT_EQ(place.names(), listAndLink(true));
}

std::string fullDiskCaseName(const testing::TestParamInfo<FullDiskCase>& info) {
  std::string name = factsOf(info.param.kind).name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, NearlyFull,
                         testing::Values(
                             // No fallocate: the grown part is written first.
                             // A block at a time, from a little less than
                             // the copy takes.
                             FullDiskCase{Kind::Ext2, 256 * 1024, false, 4096, 56, 112},
                             FullDiskCase{Kind::Ntfs3g, 256 * 1024, false, 4096, 56, 112},
                             // fallocate from the old end, not over the list.
                             FullDiskCase{Kind::Xfs, 1024 * 1024, false, 4096, 240, 400, false},
                             FullDiskCase{Kind::Ext4, 256 * 1024, false, 4096, 56, 112, false},
                             // The rewrite needs room: refused at 0080 until
                             // there is room for the copy and the rewrite.
                             FullDiskCase{Kind::Btrfs, 2 * 1024 * 1024, true, 32 * 1024, 100, 320}),
                         fullDiskCaseName);

// --- Copies beside the list -----------------------------------------------------------

// A large list whose first line is the entry's, so that removing it changes
// every byte from the first on, and a run spends long enough writing for a
// test to catch it in the middle.
std::string largeListWithTheEntryFirst() { return EntryLines + listOfSize(8'000'000); }

bool nameTaken(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The attribute a run writing in place marks the list with.
constexpr char MarkAttribute[] = "user.addon-toggle.copy";

bool marked(const fs::path& list) { return getxattr(list.c_str(), MarkAttribute, nullptr, 0) > 0; }

// A copy a dead run left beside the list, the list not yet changed: the run
// dies right as the list has its mark.
bool leaveACopy(const ListPlace& place, const std::string& list) {
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  options.environment = {"ADDON_TOGGLE_KILL_AFTER=fsetxattr list"};
  const ToolRun run = runTool(place.directory, options);
  return run.signal == SIGKILL && marked(place.list()) && readFile(place.list()) == list &&
         nameTaken(place.directory / CopyName);
}

struct StaleCopyCase {
  const char* name;
  // Changes the place after a dead run left its copy (or, where leaveCopy is
  // false, with none), and returns what the list then holds.
  bool leaveCopy;
  std::function<std::string(const ListPlace&, const std::string& list)> change;
};

// What no run may write into the list: the copy a dead run marked the list
// with, emptied or cut, or made from a state of the list that somebody has
// changed since. Each is refused with code 13 before anything is written,
// the list and the copy left as they are, on every run.
TEST(CopyBesideTheList, DamagedOrStaleCopyIsRefusedWith13AndTheListStays) {
  const StaleCopyCase cases[] = {
      {"a copy emptied", true,
       [](const ListPlace& place, const std::string& list) {
         writeFile(place.directory / CopyName, "");
         return list;
       }},
      {"a copy cut short", true,
       [](const ListPlace& place, const std::string& list) {
         const fs::path copy = place.directory / CopyName;
         fs::resize_file(copy, fs::file_size(copy) - 100);
         return list;
       }},
      {"a copy cut to the new list alone", true,
       [](const ListPlace& place, const std::string& list) {
         fs::resize_file(place.directory / CopyName, list.size() - EntryLines.size());
         return list;
       }},
      {"a dead run's copy, then the list restored from a backup and changed", true,
       [](const ListPlace& place, const std::string& list) {
         // cp over the list keeps its inode; the host then adds a line.
         const fs::path backup = place.directory / ".." / "saved.dat";
         writeFile(backup, list);
         EXPECT_EQ(shell("cp " + quoted(backup) + " " + quoted(place.list())), 0);
         const std::string changed = list + "host.exe /new\r\n";
         overwriteInPlace(place.list(), changed);
         return changed;
       }},
  };
  for (Kind kind : {Kind::Tmpfs, Kind::Ext4}) {
    for (const StaleCopyCase& c : cases) {
      SCOPED_TRACE(std::string(factsOf(kind).name) + ": " + c.name);
      ScratchDirectory scratch;
      MountedFileSystem fileSystem(scratch, kind);
      SKIP_UNLESS_MOUNTED(fileSystem);
      const std::string list = largeListWithTheEntryFirst();
      const ListPlace place = placeList(fileSystem, "case", list, true);
      if (c.leaveCopy) {
        ASSERT_TRUE(leaveACopy(place, list)) << "no run could be caught with its copy";
      }
      const std::string expected = c.change(place, list);
      const std::string copyBefore = readFile(place.directory / CopyName);
      for (int run = 0; run < 2; ++run) {
        const ToolRun result = runTool(place.directory);
        expectFailure(result, 13, CheckSite::OpenForReading);
        EXPECT_TRUE(readFile(place.list()) == expected);
        EXPECT_TRUE(readFile(place.directory / CopyName) == copyBefore);
        EXPECT_EQ(place.names(),
                  (std::vector<std::string>{CopyName, "3rdparty.dat", "backup.dat"}));
      }
    }
  }
}

// A dead run's copy beside the list it never began to change is dropped, and
// the run toggles once; so is one beside the list it had finished, and one
// made for another file (the list replaced by another of the same bytes): it
// can never be written into this one.
TEST(CopyBesideTheList, DeadRunsCopyBesideAnUntouchedOrFinishedListIsDropped) {
  for (Kind kind : {Kind::Tmpfs, Kind::Ext4}) {
    for (const char* state : {"untouched", "finished", "another file"}) {
      const bool finished = std::string(state) == "finished";
      SCOPED_TRACE(std::string(factsOf(kind).name) + ": " + state);
      ScratchDirectory scratch;
      MountedFileSystem fileSystem(scratch, kind);
      SKIP_UNLESS_MOUNTED(fileSystem);
      const std::string list = largeListWithTheEntryFirst();
      const std::string without = list.substr(EntryLines.size());
      const ListPlace place = placeList(fileSystem, "case", list, true);
      ASSERT_TRUE(leaveACopy(place, list));
      if (finished) overwriteInPlace(place.list(), without);
      if (std::string(state) == "another file") {
        const fs::path other = place.directory / ".." / "other.dat";
        fs::copy_file(place.list(), other);
        fs::remove(place.link());
        fs::rename(other, place.link());
        fs::remove(place.list());
        fs::create_hard_link(place.link(), place.list());
      }
      const ToolRun run = runTool(place.directory);
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_TRUE(readFile(place.list()) == (finished ? without + EntryLines : without));
      EXPECT_EQ(place.names(), listAndLink(true));
    }
  }
}

// A copy that a run had written into the list and removed, brought back by
// a file system's recovery after a power loss (btrfs's log can), beside the
// list that later runs or the host have changed since: the run took the
// list's mark away, on the disk, before it removed the copy, so the copy is
// passed by and the run toggles the list as it is. With the mark the same
// copy is refused with 13 (above).
TEST(CopyBesideTheList, CopyBroughtBackAfterItWasFinishedIsDropped) {
  ScratchDirectory scratch;
  MountedFileSystem fileSystem(scratch, Kind::Ext4);
  SKIP_UNLESS_MOUNTED(fileSystem);
  const std::string list = largeListWithTheEntryFirst();
  const ListPlace place = placeList(fileSystem, "case", list, true);
  ASSERT_TRUE(leaveACopy(place, list));
  ASSERT_EQ(removexattr(place.list().c_str(), MarkAttribute), 0) << std::strerror(errno);
  const std::string changed = list + "host.exe /new\r\n";
  overwriteInPlace(place.list(), changed);
  const ToolRun run = runTool(place.directory);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_TRUE(readFile(place.list()) == reference::toggled(changed));
  EXPECT_EQ(place.names(), listAndLink(true));
}

// A dead run's copy finishes the list it left torn, after the disk was
// mounted again, where the file system's inode numbers are not trusted to
// last (a FUSE one, ntfs-3g), and where cutting the list had zeroed the rest
// of the block holding the new end before the new length reached the disk
// (what ext4 can leave after a power loss).
TEST(CopyBesideTheList, TornListIsFinishedAfterAMountAndWithItsCutBlockZeroed) {
  for (Kind kind : {Kind::Ext4, Kind::Ntfs3g}) {
    for (bool zeroedTail : {false, true}) {
      SCOPED_TRACE(std::string(factsOf(kind).name) + (zeroedTail ? ", zeroed tail" : ""));
      ScratchDirectory scratch;
      MountedFileSystem fileSystem(scratch, kind);
      SKIP_UNLESS_MOUNTED(fileSystem);
      // Large enough for a run to be caught before it changes the list, small
      // enough for the list and its copy to fit the FAT image twice over.
      const std::string list = EntryLines + listOfSize(3000000);
      const std::string without = list.substr(EntryLines.size());
      const bool linked = factsOf(kind).hardLinks;
      const ListPlace place = placeList(fileSystem, "case", list, linked);
      ASSERT_TRUE(leaveACopy(place, list));
      // Written up to the new end, not yet cut.
      std::string torn = without + list.substr(without.size());
      if (zeroedTail) {
        const std::size_t blockEnd = (without.size() / 4096 + 1) * 4096;
        torn.replace(without.size(), std::min(blockEnd, torn.size()) - without.size(),
                     std::min(blockEnd, torn.size()) - without.size(), '\0');
      }
      // As the dead run left it: written over, its length not yet changed.
      const int fd = open(place.list().c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), static_cast<ssize_t>(torn.size()))
          << std::strerror(errno);
      close(fd);
      const fs::path others = fileSystem.root() / "others";
      fs::create_directory(others);
      for (const char* name : {"a.dat", "b.dat", "c.dat"}) writeFile(others / name, name);
      ASSERT_TRUE(fileSystem.remount());
      // After the mount other programs come first: a file system that numbers
      // files as they are looked up gives the list another number.
      for (const char* name : {"a.dat", "b.dat", "c.dat"}) EXPECT_TRUE(fs::exists(others / name));
      const ToolRun run = runTool(place.directory);
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_TRUE(readFile(place.list()) == without + EntryLines);
      EXPECT_EQ(place.names(), listAndLink(linked));
    }
  }
}

// --- A file system whose daemon died ------------------------------------------------------

// The process serving a FUSE mount of image; 0 when there is none.
pid_t fuseDaemonOf(const fs::path& image) {
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string command = readFile(process.path() / "cmdline");
    if (command.rfind("fusefat", 0) == 0 && command.find(image.string()) != std::string::npos)
      return static_cast<pid_t>(std::stol(process.path().filename().string()));
  }
  return 0;
}

// A list reached through a link on FAT through FUSE, whose daemon was killed:
// every call there fails with ENOTCONN, which no code names. The run reports
// the code for another system error, not the error's own number (107, which
// reads as nothing the manual explains), and leaves the link as it was.
TEST(DeadFileSystem, ErrorNoCodeNamesIsReportedAs255) {
  ScratchDirectory scratch;
  MountedFileSystem fileSystem(scratch, Kind::FuseFat);
  SKIP_UNLESS_MOUNTED(fileSystem);
  writeFile(fileSystem.root() / "host.lst", SampleList);
  ScratchDirectory directory;
  fs::create_symlink(fileSystem.root() / "host.lst", directory.list());
  const pid_t daemon = fuseDaemonOf(scratch.path() / "fusefat.img");
  ASSERT_NE(daemon, 0) << "no fusefat process serves the image";
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  for (int wait = 0; wait < 500 && kill(daemon, 0) == 0; ++wait) usleep(10'000);
  expectFailure(runTool(directory.path()), 255, CheckSite::OpenForReading);
  EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
}

// --- A shared directory ------------------------------------------------------------------

// A copy of the tool (or of its faulty build) where every user may run it from.
fs::path programForEveryone(const MountedFileSystem& fileSystem,
                            const fs::path& tool = ADDON_TOGGLE_PATH) {
  const fs::path tools = fileSystem.root() / "bin";
  fs::create_directory(tools);
  const fs::path program = tools / tool.filename();
  fs::copy_file(tool, program);
  EXPECT_EQ(chmod(program.c_str(), 0755), 0);
  return program;
}

// Runs as user with group as its own and, where given, one more.
ToolOptions runAs(const std::string& program, uid_t user, gid_t group,
                  std::optional<gid_t> alsoIn = std::nullopt) {
  ToolOptions options;
  options.program = program;
  options.inChild = [user, group, alsoIn] {
    const gid_t more = alsoIn.value_or(group);
    if (setgroups(alsoIn ? 1 : 0, &more) != 0 || setgid(group) != 0 || setuid(user) != 0)
      _exit(125);
  };
  return options;
}

// A sticky directory that everyone may write, as /tmp is, holding the list of
// one user that another may write through their group. The other user's run,
// which must write in place (it may not replace the owner's file there), is
// killed in the middle of writing the list; its copy stays, which the owner
// may not remove. The owner's next run finishes the list from it, and every
// run after that, the owner's or the other user's, toggles as usual: whether
// the owner's runs write in place too (the owner is not in the list's group,
// so a new file cannot be given it) or replace the list by rename.
TEST(SharedDirectory, OwnerFinishesWhatAGroupWritersKilledRunLeftAndRunsGoOn) {
  for (bool ownerInTheGroup : {false, true}) {
    SCOPED_TRACE(ownerInTheGroup ? "the owner in the list's group: by rename"
                                 : "the owner not in the list's group: in place");
    ScratchDirectory scratch;
    MountedFileSystem fileSystem(scratch, Kind::Tmpfs);
    SKIP_UNLESS_MOUNTED(fileSystem);
    const fs::path program = programForEveryone(fileSystem);
    const ListPlace place{fileSystem.root() / "shared"};
    fs::create_directory(place.directory);
    ASSERT_EQ(chmod(place.directory.c_str(), 01777), 0);
    const std::string list = largeListWithTheEntryFirst();
    const std::string without = list.substr(EntryLines.size());
    writeFile(place.list(), list);
    ASSERT_EQ(chown(place.list().c_str(), ListOwner, SharedGroup), 0);
    ASSERT_EQ(chmod(place.list().c_str(), 0664), 0);
    const ToolOptions owner = ownerInTheGroup ? runAs(program, ListOwner, ListOwner, SharedGroup)
                                              : runAs(program, ListOwner, ListOwner);
    const ToolOptions groupWriter = runAs(program, GroupWriter, SharedGroup);

    // Killed once the list has begun to change, before it is whole.
    ToolOptions dying =
        runAs(programForEveryone(fileSystem, ADDON_TOGGLE_FAULTY_PATH), GroupWriter, SharedGroup);
    dying.environment = {"ADDON_TOGGLE_KILL_AFTER=pwrite list"};
    EXPECT_EQ(runTool(place.directory, dying).signal, SIGKILL);
    const std::string torn = readFile(place.list());
    ASSERT_TRUE(nameTaken(place.directory / CopyName) && torn != list && torn != without)
        << "the other user's run did not die writing the list";
    struct stat copy {};
    ASSERT_EQ(lstat((place.directory / CopyName).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, GroupWriter);

    // The owner's run finishes the list, then toggles it; so do the runs
    // after it, each in turn.
    std::string now = without;
    for (const ToolOptions* who : {&owner, &owner, &groupWriter, &owner}) {
      const ToolRun run = runTool(place.directory, *who);
      const char* runner = who == &owner ? "owner: " : "group writer: ";
      const std::string seen = readFile(place.list());
      if (run.exitStatus == 0) {
        now = now == without ? without + EntryLines : without;
      } else {
        ADD_FAILURE() << runner << run.out;
      }
      EXPECT_TRUE(seen == now) << runner << "a list of " << seen.size() << " bytes";
      now = seen;
    }
    struct stat after {};
    ASSERT_EQ(stat(place.list().c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, ListOwner);
    EXPECT_EQ(after.st_gid, SharedGroup);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
  }
}

// What getfacl shows of path: one entry a line, no comments.
std::string aclOf(const fs::path& path) {
  const fs::path listing = path.parent_path().parent_path() / "acl.txt";
  shell("getfacl -cpn " + quoted(path) + " >" + quoted(listing) + " 2>/dev/null");
  const std::string acl = readFile(listing);
  fs::remove(listing);
  return acl;
}

// A writer the list's ACL names, not in its group, runs the tool in a
// setgid directory that hands its group and a default ACL (naming an
// outsider) to new files, and is killed once the list is marked with its
// copy. The copy shows the list to no one the list excludes: neither the
// directory's group nor the outsider; it shows it to the list's owner. The
// owner's run finishes what was left, and toggles on.
TEST(SharedDirectory, ACopyShowsTheListToNoOneItExcludesAndTheOwnerFinishesFromIt) {
  ScratchDirectory scratch;
  MountedFileSystem fileSystem(scratch, Kind::Tmpfs);
  SKIP_UNLESS_MOUNTED(fileSystem);
  if (!installed("setfacl") || !installed("getfacl")) GTEST_SKIP() << "needs setfacl and getfacl";
  const fs::path program = programForEveryone(fileSystem);
  const ListPlace place{fileSystem.root() / "shared"};
  fs::create_directory(place.directory);
  ASSERT_EQ(chown(place.directory.c_str(), 0, SharedGroup), 0);
  ASSERT_EQ(chmod(place.directory.c_str(), 03777), 0);
  ASSERT_EQ(
      shell("setfacl -d -m u:" + std::to_string(Outsider) + ":rwx " + quoted(place.directory)), 0);
  const std::string list = largeListWithTheEntryFirst();
  const std::string without = list.substr(EntryLines.size());
  writeFile(place.list(), list);
  ASSERT_EQ(chown(place.list().c_str(), ListOwner, ListOwner), 0);
  ASSERT_EQ(shell("setfacl -b " + quoted(place.list())), 0);
  ASSERT_EQ(chmod(place.list().c_str(), 0640), 0);
  ASSERT_EQ(shell("setfacl -m u:" + std::to_string(GroupWriter) + ":rw " + quoted(place.list())),
            0);
  // In place: a second name.
  fs::create_directory(place.directory / "links");
  ASSERT_EQ(chmod((place.directory / "links").c_str(), 0777), 0);
  fs::create_hard_link(place.list(), place.directory / "links" / "3rdparty.dat");
  // The writer's run dies right as the list has its mark.
  ToolOptions writer =
      runAs(programForEveryone(fileSystem, ADDON_TOGGLE_FAULTY_PATH), GroupWriter, GroupWriter);
  writer.environment = {"ADDON_TOGGLE_KILL_AFTER=fsetxattr list"};
  EXPECT_EQ(runTool(place.directory, writer).signal, SIGKILL);
  ASSERT_TRUE(marked(place.list()) && nameTaken(place.directory / CopyName))
      << "the writer's run did not die with the list marked";
  struct stat copy {};
  ASSERT_EQ(stat((place.directory / CopyName).c_str(), &copy), 0);
  EXPECT_EQ(copy.st_uid, GroupWriter);
  // The directory's group, which the writer may not give away, may not read
  // it (the owning group's entry is empty), nor may others.
  EXPECT_EQ(copy.st_mode & S_IRWXO, 0u);
  const std::string acl = aclOf(place.directory / CopyName);
  EXPECT_EQ(acl.find("user:" + std::to_string(Outsider)), std::string::npos) << acl;
  EXPECT_NE(acl.find("user:" + std::to_string(ListOwner) + ":r"), std::string::npos) << acl;
  EXPECT_NE(acl.find("group::---"), std::string::npos) << acl;
  // The outsider may not read it; the owner may.
  const auto reads = [&](uid_t user) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
      _exit(access((place.directory / CopyName).c_str(), R_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(reads(Outsider));
  EXPECT_TRUE(reads(ListOwner));

  // The list stands for the old one, untouched, or for the copy's new one.
  const std::string standsFor = readFile(place.list()) == list ? list : without;
  const std::string toggled = standsFor == list ? without : without + EntryLines;
  const ToolOptions owner = runAs(program, ListOwner, ListOwner);
  const ToolRun finished = runTool(place.directory, owner);
  EXPECT_EQ(finished.exitStatus, 0) << finished.out;
  EXPECT_TRUE(readFile(place.list()) == toggled);
  EXPECT_FALSE(marked(place.list()));
  const ToolRun again = runTool(place.directory, runAs(program, GroupWriter, GroupWriter));
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_TRUE(readFile(place.list()) == (toggled == without ? without + EntryLines : without));
}

// A copy as a run makes it, but for a new list of somebody's choosing, and
// the list's first piece as a dead run writing it would have left it: a run
// that trusted the copy would write the rest of that new list into the list.
replacement::CopyRecord forgedRecord;

// Returns what the list then holds.
std::string forgeCopy(const ListPlace& place, const std::string& newList) {
  const int list = open(place.list().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(list, 0);
  struct stat info {};
  EXPECT_EQ(fstat(list, &info), 0);
  // The list as a copy names it: its inode number, the file system being the
  // one the copy lies on.
  forgedRecord.list = {0, static_cast<std::uint64_t>(info.st_ino)};
  forgedRecord.newSize = newList.size();
  forgedRecord.newChecksum = replacement::crc32(0, newList.data(), newList.size());
  const fs::path path = place.directory / CopyName;
  writeFile(path, newList);
  const int copy = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(copy, 0);
  EXPECT_EQ(replacement::sumOldList(list, static_cast<replacement::fs::Offset>(info.st_size), copy,
                                    forgedRecord),
            0);
  close(list);
  EXPECT_EQ(replacement::appendRecord(copy, forgedRecord), 0);
  close(copy);
  std::string torn = readFile(place.list());
  torn.replace(0, replacement::SmallestSector, newList, 0, replacement::SmallestSector);
  overwriteInPlace(place.list(), torn);
  return torn;
}

// Marks the list with the copy as it is, as user (with group and, where
// given, one more) would: whether the system let them.
bool markAs(const ListPlace& place, uid_t user, gid_t group, std::optional<gid_t> alsoIn) {
  const int copy = open((place.directory / CopyName).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(copy, 0);
  replacement::ListMark mark{};
  mark.copySize = fs::file_size(place.directory / CopyName);
  EXPECT_EQ(replacement::digestOf(copy, mark.copySize, mark.copyDigest), 0);
  close(copy);
  std::snprintf(mark.copyName, sizeof mark.copyName, "%s", CopyName.c_str());
  char bytes[replacement::MaxMark];
  const std::size_t size = replacement::encodeMark(mark, bytes);
  const pid_t child = fork();
  if (child == 0) {
    const gid_t more = alsoIn.value_or(group);
    if (setgroups(alsoIn ? 1 : 0, &more) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(2);
    _exit(setxattr(place.list().c_str(), MarkAttribute, bytes, size, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bytes get into the list through a copy only under the list's mark, which
// only a writer of the list can put there, as the kernel judges with all its
// rules. In a shared directory an outsider's copy, however well made, is
// passed by and the list toggled as it is: unmarked; in a directory that
// hands its group to every new file; and where an ACL lets the outsider read
// the list while its mask shows the group's write. The kernel refuses the
// outsider's mark. A group writer's mark on the same copy is taken: a writer
// may write the list anyway.
TEST(SharedDirectory, CopyIsFinishedOnlyUnderAMarkAWriterOfTheListPut) {
  struct Case {
    const char* name;
    mode_t directoryMode;
    uid_t copyOwner;
    gid_t copyGroup;
    bool outsiderReadsByAcl;
    std::optional<uid_t> markedBy;  // who tries to mark the list
    bool finished;
  } const cases[] = {
      {"an outsider's copy", 01777, Outsider, Outsider, false, std::nullopt, false},
      {"an outsider's copy that took the directory's group", 03777, Outsider, SharedGroup, false,
       std::nullopt, false},
      {"an outsider's copy, the outsider marking the list", 01777, Outsider, Outsider, false,
       Outsider, false},
      {"an outsider who reads the list by its ACL, marking it", 01777, Outsider, Outsider, true,
       Outsider, false},
      {"a group writer's copy, unmarked", 01777, GroupWriter, SharedGroup, false, std::nullopt,
       false},
      {"a group writer's copy, marked by the group writer", 01777, GroupWriter, SharedGroup, false,
       GroupWriter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    MountedFileSystem fileSystem(scratch, Kind::Tmpfs);
    SKIP_UNLESS_MOUNTED(fileSystem);
    const ListPlace place{fileSystem.root() / "shared"};
    fs::create_directory(place.directory);
    ASSERT_EQ(chown(place.directory.c_str(), 0, SharedGroup), 0);
    ASSERT_EQ(chmod(place.directory.c_str(), c.directoryMode), 0);
    const std::string list = listOfSize(4000);
    writeFile(place.list(), list);
    ASSERT_EQ(chown(place.list().c_str(), ListOwner, SharedGroup), 0);
    ASSERT_EQ(chmod(place.list().c_str(), c.outsiderReadsByAcl ? 0660 : 0664), 0);
    if (c.outsiderReadsByAcl) {
      ASSERT_EQ(shell("setfacl -m u:" + std::to_string(Outsider) + ":r " + quoted(place.list())),
                0);
    }
    const std::string planted = "planted.exe /x\r\n" + list.substr(20);
    const std::string torn = forgeCopy(place, planted);
    ASSERT_EQ(chown((place.directory / CopyName).c_str(), c.copyOwner, c.copyGroup), 0);
    if (c.markedBy) {
      const bool writer = *c.markedBy == GroupWriter;
      EXPECT_EQ(markAs(place, *c.markedBy, writer ? SharedGroup : Outsider, std::nullopt), writer);
    }
    const ToolRun run = runTool(place.directory);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(readFile(place.list()), (c.finished ? planted : torn) + EntryLines);
    EXPECT_EQ(place.names(), justTheList());
    EXPECT_FALSE(marked(place.list()));
  }
}

}  // namespace
