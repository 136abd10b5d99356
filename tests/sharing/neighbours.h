#pragma once
// A list in a directory other accounts reach, on a file system of its own
// (tmpfs or a loop image), and the tools to catch a run of the tool at any
// call: what the tests of a hostile neighbour share. Everything needs root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/test_support.h"

namespace neighbours {

using namespace test_support;

constexpr uid_t ListOwner = 4331;
constexpr uid_t GroupWriter = 4332;  // in ListGroup as a supplementary group
constexpr uid_t AclWriter = 4333;    // named with rw by the list's ACL
constexpr uid_t Outsider = 4334;     // may write the directory, not read the list
constexpr uid_t AclReader = 4335;    // named with r by the list's ACL
constexpr uid_t DirGroupMember = 4336;
constexpr gid_t ListGroup = 8771;
constexpr gid_t DirGroup = 8772;
inline const std::string Prefix = ".3rdparty.dat.addon-toggle.";
inline const std::string CopyName = Prefix + "copy";
constexpr char MarkAttribute[] = "user.addon-toggle.copy";

inline int shell(const std::string& command) { return std::system(command.c_str()); }
inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline std::string listOfSize(std::size_t size) {
  std::string list;
  for (int i = 0; list.size() < size; ++i)
    list += "a game with a fairly long name, number " + std::to_string(i) + ".exe\r\n";
  return list;
}

// Large enough for a run to be caught in the middle of writing it.
inline std::string largeList() { return EntryLines + listOfSize(8'000'000); }

inline bool marked(const fs::path& list) {
  return getxattr(list.c_str(), MarkAttribute, nullptr, 0) > 0;
}

// A tmpfs, or a loop image of the file system type (made with mkfs.type,
// mounted with options), below the scratch directory, with a copy of the
// tool every user may run.
class SharedMount {
 public:
  SharedMount(const ScratchDirectory& scratch, bool ext4)
      : SharedMount(scratch, std::string(ext4 ? "ext4" : "tmpfs")) {}
  SharedMount(const ScratchDirectory& scratch, const std::string& type,
              const std::string& options = "")
      : root_(scratch.path() / "mnt") {
    if (!runningAsRoot()) {
      why_ = "needs root to mount a file system and run as other users (CI runs as root)";
      return;
    }
    fs::create_directory(root_);
    if (type == "tmpfs") {
      mounted_ = mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=96m,mode=0755") == 0;
    } else {
      // XFS takes no image below 300 MiB, btrfs none below about 110; the
      // image is sparse.
      const fs::path image = scratch.path() / (type + ".img");
      const std::string size = type == "ext4" ? "96M" : "320M";
      const std::string force = type == "ext4" ? "-q -F -m 0 " : "-q -f ";
      mounted_ = shell("truncate -s " + size + " " + quoted(image) + " && mkfs." + type + " " +
                       force + quoted(image) + " >/dev/null && mount -o loop" +
                       (options.empty() ? "" : "," + options) + " " + quoted(image) + " " +
                       quoted(root_)) == 0;
    }
    if (!mounted_) {
      why_ = "cannot make and mount " + type + " (needs its mkfs and loop devices)";
      return;
    }
    chmod(root_.c_str(), 0755);
    program_ = root_ / "addon-toggle";
    fs::copy_file(ADDON_TOGGLE_PATH, program_);
    chmod(program_.c_str(), 0755);
    // The build catchRun steps through, beside it.
    const fs::path faulty = root_ / fs::path(ADDON_TOGGLE_FAULTY_PATH).filename();
    fs::copy_file(ADDON_TOGGLE_FAULTY_PATH, faulty);
    chmod(faulty.c_str(), 0755);
  }
  ~SharedMount() {
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& root() const { return root_; }

  // Runs as user with their own group, and one more where given.
  ToolOptions as(uid_t user, std::optional<gid_t> alsoIn = std::nullopt) const {
    ToolOptions options;
    options.program = program_;
    options.inChild = [user, alsoIn] {
      const gid_t more = alsoIn.value_or(user);
      if (user == 0) return;
      if (setgroups(alsoIn ? 1 : 0, &more) != 0 || setgid(user) != 0 || setuid(user) != 0)
        _exit(125);
    };
    return options;
  }

 private:
  fs::path root_;
  fs::path program_;
  bool mounted_ = false;
  std::string why_;
};

#define SKIP_UNLESS_MOUNTED(m) \
  if (!(m).mounted()) GTEST_SKIP() << (m).why()

// Whether user (in their own group, and alsoIn where given) may open path
// for access and read or write a byte of it: the kernel's own judgement.
inline bool userMay(uid_t user, std::optional<gid_t> alsoIn, const fs::path& path, int access) {
  const pid_t child = fork();
  if (child == 0) {
    const gid_t more = alsoIn.value_or(user);
    if (setgroups(alsoIn ? 1 : 0, &more) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
    const int fd = open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) _exit(1);
    char byte = 'x';
    const ssize_t done = access == O_RDONLY ? read(fd, &byte, 1) : pwrite(fd, &byte, 1, 100);
    _exit(done == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tool's names beside the list, the list's own excluded.
inline std::vector<std::string> toolNamesIn(const fs::path& directory) {
  std::vector<std::string> found;
  for (const std::string& name : namesIn(directory))
    if (name.rfind(Prefix, 0) == 0) found.push_back(name);
  return found;
}

// The directory "shared" of mount, sticky and open to everyone, as /tmp is.
inline fs::path stickyDirectory(const SharedMount& mount) {
  const fs::path directory = mount.root() / "shared";
  fs::create_directory(directory);
  EXPECT_EQ(chmod(directory.c_str(), 01777), 0);
  return directory;
}

// The process this test started last.
inline pid_t lastChild() {
  const pid_t self = getpid();
  std::ifstream children("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) +
                         "/children");
  pid_t child = -1;
  for (pid_t next = 0; children >> next;) child = next;
  return child;
}

inline bool beganWriting(const fs::path& list, const std::string& without) {
  const int fd = open(list.c_str(), O_RDONLY | O_CLOEXEC);
  char start[16] = {};
  const ssize_t got = fd < 0 ? -1 : pread(fd, start, sizeof start, 0);
  if (fd >= 0) close(fd);
  return got == sizeof start && std::memcmp(start, without.data(), sizeof start) == 0;
}

// Kills a run right after it began writing the list in place: whether it
// left the list torn between list and without, and marked.
inline bool killWhileWriting(const fs::path& directory, const ToolOptions& options,
                             const std::string& list, const std::string& without) {
  const fs::path path = directory / "3rdparty.dat";
  catchRun(
      directory, options, [&] { return beganWriting(path, without); },
      [](RunningTool&) { return false; });
  const std::string now = readFile(path);
  return marked(path) && now != list && now != without;
}

// The list of ListOwner in directory, in ListGroup, group-writable, with an
// ACL naming a writer and a reader, and a second name (so that runs write in
// place).
inline void placeSharedList(const fs::path& directory, const std::string& bytes) {
  writeFile(directory / "3rdparty.dat", bytes);
  const fs::path list = directory / "3rdparty.dat";
  ASSERT_EQ(chown(list.c_str(), ListOwner, ListGroup), 0);
  ASSERT_EQ(shell("setfacl -b " + quoted(list)), 0);
  ASSERT_EQ(chmod(list.c_str(), 0660), 0);
  ASSERT_EQ(shell("setfacl -m u:" + std::to_string(AclWriter) +
                  ":rw,u:" + std::to_string(AclReader) + ":r " + quoted(list)),
            0);
  fs::create_directory(directory / "links");
  fs::create_hard_link(list, directory / "links" / "3rdparty.dat");
}
// Leaves a dead owner's run's copy and mark beside the list, its bytes not
// yet changed.
inline bool leaveACopy(const SharedMount& mount, const fs::path& directory,
                       const std::string& list) {
  const fs::path path = directory / "3rdparty.dat";
  for (int attempt = 0; attempt < 20; ++attempt) {
    catchRun(
        directory, mount.as(ListOwner, ListGroup), [&] { return marked(path); },
        [](RunningTool&) { return false; });
    if (marked(path) && readFile(path) == list && toolNamesIn(directory).size() == 1) return true;
    for (const std::string& name : toolNamesIn(directory)) fs::remove(directory / name);
    removexattr(path.c_str(), MarkAttribute);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << list;
  }
  return false;
}

// A dead run's copy of list A, moved beside list B by someone who may write
// both directories: unmarked, B passes it by and toggles; with A's mark

}  // namespace neighbours
