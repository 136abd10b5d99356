// What file systems attach to a list besides its bytes, mode and extended
// attributes, on real file systems made on loop images: inode flags its
// owner set with chattr (ext4, btrfs), the XFS project id, and the DOS
// attributes ntfs-3g shows as system.ntfs_attrib_be. A run that renames a
// new list over the list must give it all of them; where one cannot be set,
// the list is written in place and keeps its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;

const std::string List = "game.exe\r\nother.exe /x\r\n";
const std::string NewList = List + EntryLines;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

int shell(const std::string& command) { return std::system(command.c_str()); }

// A file system of type made on an image in a scratch directory and mounted
// there; unmounted and removed when the test ends.
class MountedImage {
 public:
  explicit MountedImage(const std::string& type) : mount_(scratch_.path() / "mnt") {
    struct Kind {
      const char* type;
      const char* program;
      const char* package;
      const char* size;
      const char* make;
      const char* mount;
    } const kinds[] = {
        {"ext4", "/usr/sbin/mkfs.ext4", "e2fsprogs", "32M", "mkfs.ext4 -q -F", "mount -o loop"},
        {"btrfs", "/usr/sbin/mkfs.btrfs", "btrfs-progs", "128M", "mkfs.btrfs -q -f",
         "mount -o loop"},
        // mkfs.xfs refuses anything smaller; the image is sparse.
        {"xfs", "/usr/sbin/mkfs.xfs", "xfsprogs", "300M", "mkfs.xfs -q -f", "mount -o loop"},
        {"ntfs", "/usr/bin/ntfs-3g", "ntfs-3g", "16M", "mkfs.ntfs -q -F -f", "ntfs-3g"},
    };
    if (!runningAsRoot()) {
      whyNot_ = "needs root to mount a " + type + " image (CI runs as root)";
      return;
    }
    for (const Kind& kind : kinds) {
      if (type != kind.type) continue;
      if (access(kind.program, X_OK) != 0) {
        whyNot_ = std::string("needs ") + kind.program + " (Debian package " + kind.package + ")";
        return;
      }
      const fs::path image = scratch_.path() / (type + ".img");
      fs::create_directory(mount_);
      if (shell("truncate -s " + std::string(kind.size) + " " + quoted(image) + " && " + kind.make +
                " " + quoted(image) + " >/dev/null 2>&1") != 0) {
        whyNot_ = "cannot make a " + type + " file system here";
        return;
      }
      if (shell(std::string(kind.mount) + " " + quoted(image) + " " + quoted(mount_) +
                " >/dev/null 2>&1") != 0) {
        whyNot_ = "cannot mount a " + type + " loop image here (no loop devices?)";
        return;
      }
      mounted_ = true;
      return;
    }
    whyNot_ = "no such file system in this test: " + type;
  }
  ~MountedImage() {
    if (mounted_) shell("umount " + quoted(mount_));
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  // A fresh directory on the file system, for one case.
  fs::path directory(const std::string& name) const {
    const fs::path path = mount_ / name;
    fs::create_directory(path);
    return path;
  }

 private:
  ScratchDirectory scratch_;
  fs::path mount_;
  bool mounted_ = false;
  std::string whyNot_;
};

#define MOUNT_OR_SKIP(image) \
  if (!(image).mounted()) GTEST_SKIP() << (image).whyNot()

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

unsigned flagsOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  close(fd);
  return static_cast<unsigned>(flags);
}

unsigned projectOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct fsxattr attributes {};
  EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &attributes), 0) << path;
  close(fd);
  return attributes.fsx_projid;
}

// lsattr's letters for a file, for messages a person can read.
std::string lsattr(const fs::path& path) {
  const fs::path out = path.parent_path().parent_path() / "lsattr.out";
  shell("lsattr " + quoted(path) + " >" + quoted(out) + " 2>&1");
  const std::string text = readFile(out);
  fs::remove(out);
  return text.substr(0, text.find(' '));
}

void chattr(const std::string& flags, const fs::path& path) {
  ASSERT_EQ(shell("chattr " + flags + " " + quoted(path)), 0) << flags << " " << path;
}

// Runs the tool twice on the list in directory: the entry goes in, then out.
// Each run replaces the list by rename (a new inode), and check sees it after
// each.
void toggleTwiceByRename(const fs::path& directory, const std::function<void()>& check) {
  const fs::path list = directory / "3rdparty.dat";
  for (const std::string& expected : {NewList, List}) {
    const ino_t before = inodeOf(list);
    const ToolRun run = runTool(directory);
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(readFile(list), expected);
    EXPECT_NE(inodeOf(list), before) << "expected the rename way";
    EXPECT_EQ(namesIn(directory), justTheList());
    check();
  }
}

// One run that must write the list in place: the same inode, the entry in,
// nothing left beside it; check sees what the list kept.
void expectWrittenInPlace(const fs::path& directory, const ToolOptions& options,
                          const std::function<void()>& check) {
  const fs::path list = directory / "3rdparty.dat";
  const ino_t inode = inodeOf(list);
  const ToolRun run = runTool(directory, options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(readFile(list), NewList);
  EXPECT_EQ(inodeOf(list), inode) << "expected the list written in place";
  EXPECT_EQ(namesIn(directory), justTheList());
  check();
}

constexpr unsigned SetByOwner = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL;

TEST(InodeFlags, Ext4FlagsTheOwnerSetStayWithTheList) {
  MountedImage image("ext4");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  chattr("+A +d +S", list);
  const unsigned before = flagsOf(list);
  ASSERT_EQ(before & SetByOwner, SetByOwner) << lsattr(list);
  toggleTwiceByRename(directory, [&] {
    EXPECT_EQ(flagsOf(list), before) << lsattr(list);
    EXPECT_EQ(lsattr(list).substr(0, 8), "--S---dA") << lsattr(list);
  });
}

TEST(InodeFlags, Ext4FlagsTheDirectoryHandsOnAreTakenAwayFromANewListOfAListWithout) {
  MountedImage image("ext4");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  const unsigned before = flagsOf(list);
  // New files in this directory get no-dump and no-atime from it.
  chattr("+d +A", directory);
  toggleTwiceByRename(directory, [&] { EXPECT_EQ(flagsOf(list), before) << lsattr(list); });
}

TEST(InodeFlags, BtrfsNoCopyOnWriteIsSetWhileTheNewListIsEmpty) {
  MountedImage image("btrfs");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  // Only an empty file takes +C.
  writeFile(list, "");
  chattr("+C", list);
  writeFile(list, List);
  ASSERT_NE(flagsOf(list) & FS_NOCOW_FL, 0u) << lsattr(list);
  toggleTwiceByRename(directory,
                      [&] { EXPECT_NE(flagsOf(list) & FS_NOCOW_FL, 0u) << lsattr(list); });
}

TEST(InodeFlags, BtrfsNoCopyOnWriteFromTheDirectoryIsTakenAwayFromANewListOfAListWithout) {
  MountedImage image("btrfs");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  ASSERT_EQ(flagsOf(list) & FS_NOCOW_FL, 0u);
  chattr("+C", directory);
  toggleTwiceByRename(directory,
                      [&] { EXPECT_EQ(flagsOf(list) & FS_NOCOW_FL, 0u) << lsattr(list); });
}

// qemu-user does not pass the project-id ioctl on, for the tool or the test.
constexpr const char* NoProjectIdUnderQemu =
    "it knows no FS_IOC_FSGETXATTR or FS_IOC_FSSETXATTR, so nothing can read or keep a project id";

TEST(ProjectId, XfsProjectIdStaysWithTheList) {
  SKIP_UNDER_EMULATOR(NoProjectIdUnderQemu);
  MountedImage image("xfs");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  ASSERT_EQ(shell("xfs_io -c 'chproj 42' " + quoted(list)), 0);
  ASSERT_EQ(projectOf(list), 42u);
  toggleTwiceByRename(directory, [&] { EXPECT_EQ(projectOf(list), 42u); });
}

// Renaming a file of another project into it is refused there, so the list
// is written in place and keeps its own.
TEST(ProjectId, ListOfAnotherProjectThanItsDirectoryHandsOnIsWrittenInPlace) {
  SKIP_UNDER_EMULATOR(NoProjectIdUnderQemu);
  MountedImage image("xfs");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  ASSERT_EQ(shell("xfs_io -c 'chproj 42' " + quoted(list)), 0);
  // New files in the directory get project 7.
  ASSERT_EQ(shell("xfs_io -c 'chproj 7' -c 'chattr +P' " + quoted(directory)), 0);
  expectWrittenInPlace(directory, {}, [&] { EXPECT_EQ(projectOf(list), 42u); });
}

// A user namespace may not change a project id: the new list cannot be given
// the list's, so the list is written in place.
TEST(ProjectId, ProjectIdThatCannotBeSetLeadsToWritingInPlace) {
  SKIP_UNDER_EMULATOR(NoProjectIdUnderQemu);
  MountedImage image("xfs");
  MOUNT_OR_SKIP(image);
  if (access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/unshare (Debian package util-linux)";
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  ASSERT_EQ(shell("xfs_io -c 'chproj 42' " + quoted(list)), 0);
  ToolOptions inNamespace;
  inNamespace.program = "/usr/bin/unshare";
  inNamespace.arguments = {"--user", "--map-root-user", ADDON_TOGGLE_PATH};
  expectWrittenInPlace(directory, inNamespace, [&] { EXPECT_EQ(projectOf(list), 42u); });
}

std::string ntfsAttributes(const fs::path& path) {
  char value[16];
  const ssize_t size = getxattr(path.c_str(), "system.ntfs_attrib_be", value, sizeof value);
  EXPECT_EQ(size, 4) << path;
  std::string hex;
  for (ssize_t i = 0; i < size; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(value[i]));
    hex += digits;
  }
  return hex;
}

TEST(DosAttributes, NtfsHiddenAndSystemStayWithTheList) {
  MountedImage image("ntfs");
  MOUNT_OR_SKIP(image);
  const fs::path directory = image.directory("game");
  const fs::path list = directory / "3rdparty.dat";
  writeFile(list, List);
  // Hidden (2), system (4) and archive (0x20).
  ASSERT_EQ(shell("setfattr -n system.ntfs_attrib_be -v 0x00000026 " + quoted(list)), 0);
  ASSERT_EQ(ntfsAttributes(list), "00000026");
  toggleTwiceByRename(directory, [&] { EXPECT_EQ(ntfsAttributes(list), "00000026"); });
}

}  // namespace
