// The list in a directory that other accounts reach, attacked as a hostile
// neighbour would: junk under every name the tool uses, killed runs of every
// kind of writer, a list's name swapped mid-run, signals once the list is
// replaced. Every case needs root (to mount a tmpfs or an ext4 image and to
// run as other users), and skips with the reason without it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "replacement/copy_record.h"
#include "tests/models/reference_toggle.h"
#include "tests/support/forged_copy.h"
#include "tests/support/test_support.h"

namespace {

using namespace test_support;

constexpr uid_t ListOwner = 4331;
constexpr uid_t GroupWriter = 4332;  // in ListGroup as a supplementary group
constexpr uid_t AclWriter = 4333;    // named with rw by the list's ACL
constexpr uid_t Outsider = 4334;     // may write the directory, not read the list
constexpr uid_t AclReader = 4335;    // named with r by the list's ACL
constexpr uid_t DirGroupMember = 4336;
constexpr gid_t ListGroup = 8771;
constexpr gid_t DirGroup = 8772;
const std::string Prefix = ".3rdparty.dat.addon-toggle.";
const std::string CopyName = Prefix + "copy";
constexpr char MarkAttribute[] = "user.addon-toggle.copy";

int shell(const std::string& command) { return std::system(command.c_str()); }
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string listOfSize(std::size_t size) {
  std::string list;
  for (int i = 0; list.size() < size; ++i)
    list += "a game with a fairly long name, number " + std::to_string(i) + ".exe\r\n";
  return list;
}

// Large enough for a run to be caught in the middle of writing it.
std::string largeList() { return EntryLines + listOfSize(8'000'000); }

bool marked(const fs::path& list) { return getxattr(list.c_str(), MarkAttribute, nullptr, 0) > 0; }

// A tmpfs or an ext4 image below the scratch directory, with a copy of the
// tool every user may run.
class SharedMount {
 public:
  // On a tmpfs, or on an image: ext4, or btrfs mounted without ACLs.
  enum Kind { Tmpfs, Ext4, BtrfsWithoutAcls };
  SharedMount(const ScratchDirectory& scratch, bool ext4)
      : SharedMount(scratch, ext4 ? Ext4 : Tmpfs) {}
  SharedMount(const ScratchDirectory& scratch, Kind kind) : root_(scratch.path() / "mnt") {
    if (!runningAsRoot()) {
      why_ = "needs root to mount a file system and run as other users (CI runs as root)";
      return;
    }
    fs::create_directory(root_);
    const fs::path image = scratch.path() / "image";
    if (kind == Tmpfs) {
      mounted_ = mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=96m,mode=0755") == 0;
    } else if (kind == Ext4) {
      mounted_ =
          shell("truncate -s 96M " + quoted(image) + " && mkfs.ext4 -q -F -m 0 " + quoted(image) +
                " && mount -o loop " + quoted(image) + " " + quoted(root_)) == 0;
    } else {
      mounted_ = shell("truncate -s 160M " + quoted(image) + " && mkfs.btrfs -q -f >/dev/null " +
                       quoted(image) + " && mount -o loop,noacl " + quoted(image) + " " +
                       quoted(root_)) == 0;
    }
    if (!mounted_) {
      why_ = kind == Tmpfs ? "cannot mount a tmpfs"
                           : "cannot make and mount a file system image (needs e2fsprogs, "
                             "btrfs-progs and loop devices)";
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
bool userMay(uid_t user, std::optional<gid_t> alsoIn, const fs::path& path, int access) {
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
std::vector<std::string> toolNamesIn(const fs::path& directory) {
  std::vector<std::string> found;
  for (const std::string& name : namesIn(directory))
    if (name.rfind(Prefix, 0) == 0) found.push_back(name);
  return found;
}

// The directory "shared" of mount, sticky and open to everyone, as /tmp is.
fs::path stickyDirectory(const SharedMount& mount) {
  const fs::path directory = mount.root() / "shared";
  fs::create_directory(directory);
  EXPECT_EQ(chmod(directory.c_str(), 01777), 0);
  return directory;
}

bool beganWriting(const fs::path& list, const std::string& without) {
  const int fd = open(list.c_str(), O_RDONLY | O_CLOEXEC);
  char start[16] = {};
  const ssize_t got = fd < 0 ? -1 : pread(fd, start, sizeof start, 0);
  if (fd >= 0) close(fd);
  return got == sizeof start && std::memcmp(start, without.data(), sizeof start) == 0;
}

// Kills a run right after it began writing the list in place: whether it
// left the list torn between list and without, and marked.
bool killWhileWriting(const fs::path& directory, const ToolOptions& options,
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
void placeSharedList(const fs::path& directory, const std::string& bytes) {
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

// --- Junk under the tool's names ------------------------------------------------------

enum class Junk { Fifo, LinkToTheList, DanglingLink, Directory, SparseHuge, Unreadable, Leased };

const char* junkName(Junk junk) {
  switch (junk) {
    case Junk::Fifo:
      return "a FIFO";
    case Junk::LinkToTheList:
      return "a symlink to the list";
    case Junk::DanglingLink:
      return "a dangling symlink";
    case Junk::Directory:
      return "a directory";
    case Junk::SparseHuge:
      return "a sparse 1 TiB file";
    case Junk::Unreadable:
      return "an unreadable file";
    case Junk::Leased:
      return "a file with a write lease";
  }
  return "";
}

// Lays junk of the outsider's under name in directory; a lease is held by a
// child that lasts until the returned process is killed.
pid_t layJunk(const fs::path& directory, const std::string& name, Junk junk) {
  const fs::path path = directory / name;
  switch (junk) {
    case Junk::Fifo:
      mkfifo(path.c_str(), 0666);
      break;
    case Junk::LinkToTheList:
      fs::create_symlink("3rdparty.dat", path);
      break;
    case Junk::DanglingLink:
      fs::create_symlink("nowhere", path);
      break;
    case Junk::Directory:
      fs::create_directory(path);
      break;
    case Junk::SparseHuge:
    case Junk::Unreadable:
    case Junk::Leased:
      writeFile(path, "junk");
      if (junk == Junk::SparseHuge) fs::resize_file(path, std::uintmax_t{1} << 40);
      chmod(path.c_str(), junk == Junk::Unreadable ? 0 : 0644);
      break;
  }
  lchown(path.c_str(), Outsider, Outsider);
  if (junk != Junk::Leased) return -1;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t holder = fork();
  if (holder == 0) {
    signal(SIGIO, SIG_IGN);  // never lets go of the lease before its time
    if (setgroups(0, nullptr) != 0 || setgid(Outsider) != 0 || setuid(Outsider) != 0) _exit(2);
    const int fd = open(path.c_str(), O_RDONLY);
    const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 'n';
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y') << "no write lease could be taken";
  return holder;
}

// Whatever the outsider lays under the copy's name, or under the name a run
// takes first for its new list, in a sticky directory (where the owner may
// not remove it) or an open one: the owner's run, in place, ends 0 and
// toggles, within bounds, and leaves the junk as it was or removes it.
TEST(JunkUnderTheToolsNames, NeverStopsNorSlowsTheOwnersRun) {
  const Junk all[] = {Junk::Fifo,       Junk::LinkToTheList, Junk::DanglingLink, Junk::Directory,
                      Junk::SparseHuge, Junk::Unreadable,    Junk::Leased};
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  int number = 0;
  for (bool underTheFirstNewName : {false, true}) {
    for (mode_t directoryMode : {01777, 0777}) {
      for (Junk junk : all) {
        if (underTheFirstNewName && junk == Junk::Leased) continue;  // laid in the child
        SCOPED_TRACE(std::string(junkName(junk)) +
                     (underTheFirstNewName ? " under the first new name" : " under the copy's") +
                     (directoryMode & S_ISVTX ? ", sticky" : ", open"));
        const fs::path directory = mount.root() / ("case" + std::to_string(number++));
        fs::create_directory(directory);
        ASSERT_EQ(chmod(directory.c_str(), directoryMode), 0);
        const std::string list = listOfSize(20000);
        placeSharedList(directory, list);
        ToolOptions owner = mount.as(ListOwner);
        pid_t holder = -1;
        if (underTheFirstNewName) {
          const auto drop = owner.inChild;
          owner.inChild = [directory, junk, drop] {
            layJunk(directory, Prefix + std::to_string(getpid()) + ".0", junk);
            drop();
          };
        } else {
          holder = layJunk(directory, CopyName, junk);
        }
        const auto start = std::chrono::steady_clock::now();
        const ToolRun run = runTool(directory, owner);
        const auto took = std::chrono::steady_clock::now() - start;
        if (holder > 0) {
          kill(holder, SIGKILL);
          waitpid(holder, nullptr, 0);
        }
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(readFile(directory / "3rdparty.dat") == list + EntryLines);
        EXPECT_FALSE(marked(directory / "3rdparty.dat"));
        EXPECT_LT(took, std::chrono::seconds(10));
        // Nothing but the junk is left of the tool's names.
        EXPECT_LE(toolNamesIn(directory).size(), 1u);
      }
    }
  }
}

// --- Killed runs of every writer ---------------------------------------------------------

struct Writer {
  const char* name;
  uid_t user;
  std::optional<gid_t> alsoIn;
};

// A run of each kind of writer, in place (the list has a second name), is
// killed while it writes the list, in a sticky directory and in a setgid
// directory of another group whose default ACL names the outsider (in the
// sticky one, the outsider's file holds the copy's name). What it leaves
// shows the list to no one the list excludes (the outsider, the
// directory's group), by the kernel's own reads, and the owner's run finishes
// it, ending 0; the writer's next run toggles on.
TEST(KilledWriters, LeaveACopyOnlyTheListsReadersReadAndTheOwnerFinishes) {
  const Writer writers[] = {{"the owner", ListOwner, std::nullopt},
                            {"a supplementary group member", GroupWriter, ListGroup},
                            {"an ACL-named writer", AclWriter, std::nullopt},
                            {"root", 0, std::nullopt}};
  for (bool ext4 : {false, true}) {
    for (bool setgidDirectory : {false, true}) {
      for (const Writer& writer : writers) {
        SCOPED_TRACE(std::string(writer.name) + (ext4 ? ", ext4" : ", tmpfs") +
                     (setgidDirectory ? ", setgid directory with a default ACL" : ", sticky"));
        ScratchDirectory scratch;
        SharedMount mount(scratch, ext4);
        SKIP_UNLESS_MOUNTED(mount);
        const fs::path directory = mount.root() / "shared";
        fs::create_directory(directory);
        if (setgidDirectory) {
          ASSERT_EQ(chown(directory.c_str(), 0, DirGroup), 0);
          ASSERT_EQ(chmod(directory.c_str(), 02777), 0);
          ASSERT_EQ(shell("setfacl -d -m u:" + std::to_string(Outsider) + ":rwx,g::rwx,o::rwx " +
                          quoted(directory)),
                    0);
        } else {
          ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
        }
        const std::string list = largeList();
        const std::string without = list.substr(EntryLines.size());
        placeSharedList(directory, list);
        const fs::path path = directory / "3rdparty.dat";
        const ToolOptions options = mount.as(writer.user, writer.alsoIn);
        // The outsider's file, which nobody else may remove, under the copy's name.
        const auto layJunk = [&] {
          if (setgidDirectory) return;
          writeFile(directory / CopyName, "outsider's");
          ASSERT_EQ(chown((directory / CopyName).c_str(), Outsider, Outsider), 0);
        };
        layJunk();
        ASSERT_TRUE(killWhileWriting(directory, options, list, without))
            << "the run was never caught writing the list";
        // The copy, beside the outsider's file (which root's run removed).
        std::vector<std::string> left = toolNamesIn(directory);
        std::erase_if(left, [&](const std::string& name) {
          return fs::file_size(directory / name) < list.size() / 2;
        });
        ASSERT_EQ(left.size(), 1u);
        const fs::path copy = directory / left[0];
        EXPECT_FALSE(userMay(Outsider, std::nullopt, copy, O_RDONLY));
        EXPECT_FALSE(userMay(DirGroupMember, DirGroup, copy, O_RDONLY));
        EXPECT_FALSE(userMay(AclReader, std::nullopt, copy, O_WRONLY));
        EXPECT_TRUE(userMay(ListOwner, std::nullopt, copy, O_RDONLY));
        EXPECT_TRUE(userMay(AclReader, std::nullopt, copy, O_RDONLY));
        EXPECT_TRUE(userMay(GroupWriter, ListGroup, copy, O_RDONLY));

        const ToolRun finished = runTool(directory, mount.as(ListOwner));
        EXPECT_EQ(finished.exitStatus, 0) << finished.out;
        EXPECT_TRUE(readFile(path) == without + EntryLines);
        EXPECT_FALSE(marked(path));
        const ToolRun again = runTool(directory, options);
        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_TRUE(readFile(path) == without);
        if (!setgidDirectory && writer.user != 0) {
          EXPECT_EQ(readFile(directory / CopyName), "outsider's");
        }
      }
    }
  }
}

// Leaves a dead owner's run's copy and mark beside the list, its bytes not
// yet changed.
bool leaveACopy(const SharedMount& mount, const fs::path& directory, const std::string& list) {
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
// copied onto B by a writer of B, the copy is refused (B is not what it was
// made from) with 13 and B stays as it is.
TEST(DeadRunsCopy, ACopyMovedBesideAnotherListIsNeverWrittenIntoIt) {
  for (bool markCopied : {false, true}) {
    SCOPED_TRACE(markCopied ? "A's mark copied onto B" : "B unmarked");
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path a = mount.root() / "a";
    const fs::path b = mount.root() / "b";
    for (const fs::path& directory : {a, b}) {
      fs::create_directory(directory);
      ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
    }
    const std::string list = largeList();
    placeSharedList(a, list);
    ASSERT_TRUE(leaveACopy(mount, a, list));
    const std::string other = listOfSize(5000);
    writeFile(b / "3rdparty.dat", other);
    ASSERT_EQ(chown((b / "3rdparty.dat").c_str(), ListOwner, ListOwner), 0);
    const std::string copyName = toolNamesIn(a).at(0);
    fs::rename(a / copyName, b / copyName);
    if (markCopied) {
      char mark[replacement::MaxMark];
      const ssize_t size = getxattr((a / "3rdparty.dat").c_str(), MarkAttribute, mark, sizeof mark);
      ASSERT_GT(size, 0);
      ASSERT_EQ(setxattr((b / "3rdparty.dat").c_str(), MarkAttribute, mark,
                         static_cast<std::size_t>(size), 0),
                0);
    }
    const ToolRun run = runTool(b, mount.as(ListOwner));
    if (markCopied) {
      expectFailure(run, 13, addon_list::CheckSite::OpenForReading);
      EXPECT_EQ(readFile(b / "3rdparty.dat"), other);
    } else {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_EQ(readFile(b / "3rdparty.dat"), other + EntryLines);
    }
  }
}

// The owner's run by rename, stopped while it writes its new list in a
// setgid directory of another group with a default ACL that gives the
// outsider, the group and everyone all rights: whatever the list's mode and
// ACL, no one may read the new file who may not read the list, and no one
// but the runner may write it. A list whose rights are everyone's alike is
// created with its own mode; any other is the runner's alone until it
// carries the list's properties.
TEST(KilledWriters, ANewListBeingWrittenShowsNoOneWhatTheListHides) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* acl;  // setfacl -m entries for the list, or ""
  };
  const std::string outsider = std::to_string(Outsider);
  const std::string outsiderDenied = "u:" + outsider + ":-";
  const Case cases[] = {
      {"group-readable", 0640, ""},
      {"readable by all", 0644, ""},
      {"readable by all but an ACL-named user", 0644, outsiderDenied.c_str()},
      {"readable by others, not its group", 0604, ""},
      {"group-writable, readable by all", 0664, ""},
      {"executable and readable by all", 0755, ""},
  };
  const std::pair<uid_t, std::optional<gid_t>> neighbours[] = {
      {Outsider, std::nullopt},
      {DirGroupMember, DirGroup},
      {GroupWriter, ListGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path directory = mount.root() / "shared";
    fs::create_directory(directory);
    ASSERT_EQ(chown(directory.c_str(), 0, DirGroup), 0);
    ASSERT_EQ(chmod(directory.c_str(), 02777), 0);
    ASSERT_EQ(shell("setfacl -d -m u:" + outsider + ":rwx,g::rwx,o::rwx " + quoted(directory)), 0);
    const fs::path path = directory / "3rdparty.dat";
    writeFile(path, largeList());
    ASSERT_EQ(chown(path.c_str(), ListOwner, ListGroup), 0);
    ASSERT_EQ(shell("setfacl -b " + quoted(path)), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (*c.acl != '\0') {
      ASSERT_EQ(shell("setfacl -m " + std::string(c.acl) + " " + quoted(path)), 0);
    }
    bool checked = false;
    for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
      catchRun(
          directory, mount.as(ListOwner, ListGroup),
          [&] {
            for (const std::string& name : toolNamesIn(directory)) {
              std::error_code ignored;
              if (fs::file_size(directory / name, ignored) > 0) return true;
            }
            return false;
          },
          [&](RunningTool&) {
            const fs::path newList = directory / toolNamesIn(directory).at(0);
            for (const auto& [user, group] : neighbours) {
              SCOPED_TRACE("user " + std::to_string(user));
              if (userMay(user, group, newList, O_RDONLY)) {
                EXPECT_TRUE(userMay(user, group, path, O_RDONLY));
              }
              EXPECT_FALSE(userMay(user, group, newList, O_WRONLY));
            }
            checked = true;
            return false;
          });
    }
    ASSERT_TRUE(checked) << "the run was never caught writing its new list";
    const ToolRun run = runTool(directory, mount.as(ListOwner, ListGroup));
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_TRUE(toolNamesIn(directory).empty());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

// WRONG: an ACL-named writer not in the list's group leaves a copy whose
// owning group's entry is empty and names no group: a member of the list's
// group, a writer of the list, cannot read it and ends 13 at 0010 (the owner
// can finish).
TEST(DeadRunsCopy, EveryWriterFinishesAnAclWritersCopy) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const fs::path directory = stickyDirectory(mount);
  const std::string list = largeList();
  const std::string without = list.substr(EntryLines.size());
  placeSharedList(directory, list);
  const fs::path path = directory / "3rdparty.dat";
  ASSERT_TRUE(killWhileWriting(directory, mount.as(AclWriter), list, without));
  const ToolRun run = runTool(directory, mount.as(GroupWriter, ListGroup));
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_TRUE(readFile(path) == without + EntryLines);
}

// A writer's mark that claims a length no copy for this list can have (a
// sparse 1 TiB file under the name it gives) ends the run at once with 13:
// the copy is not read for its digest, for hours, holding the lock.
TEST(DeadRunsCopy, AMarksLengthIsBoundedByWhatTheListCanNeed) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const fs::path directory = stickyDirectory(mount);
  const std::string list = listOfSize(20000);
  placeSharedList(directory, list);
  const fs::path path = directory / "3rdparty.dat";
  writeFile(directory / CopyName, "");
  fs::resize_file(directory / CopyName, std::uintmax_t{1} << 40);
  ASSERT_EQ(chown((directory / CopyName).c_str(), GroupWriter, ListGroup), 0);
  replacement::ListMark mark{};
  mark.copySize = std::uint64_t{1} << 40;
  std::snprintf(mark.copyName, sizeof mark.copyName, "%s", CopyName.c_str());
  char bytes[replacement::MaxMark];
  const std::size_t size = replacement::encodeMark(mark, bytes);
  ASSERT_EQ(setxattr(path.c_str(), MarkAttribute, bytes, size, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto [run, stopped] = catchRun(
      directory, mount.as(ListOwner),
      [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(10); },
      [](RunningTool&) { return false; });
  EXPECT_FALSE(stopped) << "the run still read the copy after 10 seconds";
  if (!stopped) expectFailure(run, 13, addon_list::CheckSite::OpenForReading);
  EXPECT_TRUE(readFile(path) == list);
}

// After a dead in-place run, a one-byte change a person makes inside one
// piece of a large list is never taken for the torn piece: 13, the edit kept.
TEST(DeadRunsCopy, AChangeInsideOnePieceIsRefusedWith13) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const fs::path directory = stickyDirectory(mount);
  const std::string list = largeList();
  placeSharedList(directory, list);
  ASSERT_TRUE(leaveACopy(mount, directory, list));
  std::string edited = list;
  edited[200] = edited[200] == '1' ? '2' : '1';  // a game renamed, by hand
  {
    const int fd = open((directory / "3rdparty.dat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &edited[200], 1, 200), 1);
    close(fd);
  }
  const ToolRun run = runTool(directory, mount.as(ListOwner));
  expectFailure(run, 13, addon_list::CheckSite::OpenForReading);
  EXPECT_TRUE(readFile(directory / "3rdparty.dat") == edited);
}

// WRONG: a list whose ACL mask (rw) is wider than its owning group's entry
// (r), with no named entry, gets a copy whose group bits are the mask: a
// group member who may only read the list writes the copy, and the owner is
// then locked out with 13 beside a torn list.
TEST(DeadRunsCopy, AMaskWiderThanTheGroupLetsNoReaderWriteTheCopy) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const fs::path directory = stickyDirectory(mount);
  const std::string list = largeList();
  const std::string without = list.substr(EntryLines.size());
  const fs::path path = directory / "3rdparty.dat";
  writeFile(path, list);
  ASSERT_EQ(chown(path.c_str(), ListOwner, ListGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(shell("setfacl -n -m m::rw " + quoted(path)), 0);
  fs::create_directory(directory / "links");
  fs::create_hard_link(path, directory / "links" / "3rdparty.dat");
  ASSERT_FALSE(userMay(AclReader, ListGroup, path, O_WRONLY));
  ASSERT_TRUE(killWhileWriting(directory, mount.as(ListOwner, ListGroup), list, without));
  const fs::path copy = directory / toolNamesIn(directory).at(0);
  EXPECT_FALSE(userMay(AclReader, ListGroup, copy, O_WRONLY));
  const ToolRun run = runTool(directory, mount.as(ListOwner, ListGroup));
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_TRUE(readFile(path) == without + EntryLines);
}

// --- Names swapped, signals ----------------------------------------------------------------

// While a run is stopped at one of its stages, someone who may rename in
// the directory swaps the list's name with another file. In place, the run
// never writes the other file nor ends 0 (it may have opened the list
// already, and then leaves it for the next run); with the names swapped
// back, the owner's run ends 0 with the list toggled. By rename, the new
// list takes the name, as it would after the other file was removed: the
// list itself, under the other name, keeps its bytes. Swapped with the
// run's own new list being written in place, the other file (a whole copy
// of somebody else's list) is never read for it: the run ends 32 with the
// list untouched, and the owner's next run toggles.
TEST(SwappedNames, ARunWritesOnlyTheFileItLocked) {
  enum class When { NewListBeingWritten, ListMarked };
  struct Case {
    const char* name;
    bool inPlace;
    When when;
    bool ownName;  // the run's own new list's name swapped, not the list's
  } const cases[] = {
      {"in place, while the new list is written", true, When::NewListBeingWritten, false},
      {"in place, once the list is marked", true, When::ListMarked, false},
      {"by rename, while the new list is written", false, When::NewListBeingWritten, false},
      {"in place, the run's own new list while written", true, When::NewListBeingWritten, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path directory = mount.root() / "shared";
    fs::create_directory(directory);
    ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
    const std::string list = largeList();
    const std::string without = list.substr(EntryLines.size());
    const fs::path path = directory / "3rdparty.dat";
    if (c.inPlace) {
      placeSharedList(directory, list);
    } else {
      writeFile(path, list);
      ASSERT_EQ(chown(path.c_str(), ListOwner, ListOwner), 0);
    }
    const fs::path other = directory / "other.dat";
    const std::string otherBytes =
        c.ownName ? forged_copy::of("other.exe\r\n", list.size()) : "other.exe\r\n";
    writeFile(other, otherBytes);
    ASSERT_EQ(chown(other.c_str(), Outsider, Outsider), 0);
    fs::path swapped = path;
    const auto swap = [&] {
      return renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
    };
    const auto ready = [&] {
      if (c.when == When::ListMarked) return marked(path);
      for (const std::string& name : toolNamesIn(directory)) {
        std::error_code ignored;
        if (fs::file_size(directory / name, ignored) == 0) continue;
        if (c.ownName) swapped = directory / name;
        return true;
      }
      return false;
    };
    const auto [run, caught] =
        catchRun(directory, c.inPlace ? mount.as(GroupWriter, ListGroup) : mount.as(ListOwner),
                 ready, [&](RunningTool&) { return swap(); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(run.signal, 0);
    if (c.ownName) {
      EXPECT_EQ(run.out, "Runtime error 032 at 0000:0080.\r\n");
      EXPECT_TRUE(readFile(path) == list);
      EXPECT_FALSE(marked(path));
      const ToolRun next = runTool(directory, mount.as(ListOwner));
      EXPECT_EQ(next.exitStatus, 0) << next.out;
      EXPECT_TRUE(readFile(path) == without);
      continue;
    }
    if (!c.inPlace) {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_TRUE(readFile(path) == without);
      EXPECT_TRUE(readFile(other) == list);
      EXPECT_TRUE(toolNamesIn(directory).empty());
      continue;
    }
    EXPECT_NE(run.exitStatus, 0) << run.out;
    EXPECT_EQ(readFile(path), otherBytes);
    ASSERT_TRUE(swap());
    const std::string standsFor = readFile(path) == list ? list : without;
    const ToolRun finished = runTool(directory, mount.as(ListOwner));
    EXPECT_EQ(finished.exitStatus, 0) << finished.out;
    EXPECT_TRUE(readFile(path) == reference::toggled(standsFor));
    EXPECT_EQ(readFile(other), otherBytes);
    EXPECT_FALSE(marked(path));
  }
}

// Once the list holds the new content (renamed, or written in place), a
// signal no longer ends the run: it ends 0 with the toggled list.
TEST(Signals, AfterTheListIsReplacedTheRunEnds0) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  for (bool inPlace : {false, true}) {
    int caughtRuns = 0;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(inPlace ? "in place, " : "by rename, ") + strsignal(signalNumber));
      const fs::path directory = mount.root() / "shared";
      fs::remove_all(directory);
      fs::create_directory(directory);
      ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
      const std::string list = largeList();
      const std::string without = list.substr(EntryLines.size());
      const fs::path path = directory / "3rdparty.dat";
      writeFile(path, list);
      ASSERT_EQ(chown(path.c_str(), ListOwner, ListOwner), 0);
      if (inPlace) fs::create_hard_link(path, directory / "second.dat");
      struct stat before {};
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const auto replaced = [&] {
        struct stat now {};
        if (stat(path.c_str(), &now) != 0) return false;
        return inPlace ? beganWriting(path, without) : now.st_ino != before.st_ino;
      };
      const auto [run, caught] =
          catchRun(directory, mount.as(ListOwner), replaced, [&](RunningTool& tool) {
            tool.sendSignal(signalNumber);
            return true;
          });
      if (!caught) continue;  // ended before it could be caught
      ++caughtRuns;
      EXPECT_EQ(run.exitStatus, 0) << run.out << " signal " << run.signal;
      EXPECT_TRUE(readFile(path) == without);
      EXPECT_TRUE(toolNamesIn(directory).empty());
    }
    EXPECT_GT(caughtRuns, 0) << "no run was caught once the list was replaced";
  }
}

}  // namespace

// --- A file system without ACLs ------------------------------------------------

// Runs inChild's run with the account files of scratch in place of the
// system's, in a mount namespace of its own.
ToolOptions withAccounts(ToolOptions options, const fs::path& passwd, const fs::path& group) {
  const std::function<void()> then = options.inChild;
  options.inChild = [passwd, group, then] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      _exit(124);
    if (then) then();
  };
  return options;
}

// On btrfs mounted without ACLs, a group writer's copy can be shown to the
// list's owner by its mode alone only where the owner is in the list's group
// (as the account files say) or others may read. Elsewhere the run is
// refused before the list changes, with code 5; where it goes on, the
// owner finishes what it leaves when killed.
TEST(NoAcls, AGroupWritersCopyIsOneTheOwnerCanFinishOrTheRunIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool ownerInGroupByFiles;
    bool refused;
  };
  const Case cases[] = {
      {"owner outside the list's group", 0660, false, true},
      {"owner in the list's group by /etc/group", 0660, true, false},
      {"others may read", 0664, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SharedMount mount(scratch, SharedMount::BtrfsWithoutAcls);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path directory = stickyDirectory(mount);
    const std::string list = largeList();
    const std::string without = list.substr(EntryLines.size());
    const fs::path path = directory / "3rdparty.dat";
    writeFile(path, list);
    ASSERT_EQ(chown(path.c_str(), ListOwner, ListGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    fs::create_directory(directory / "links");
    fs::create_hard_link(path, directory / "links" / "3rdparty.dat");
    const std::string owner = "listowner:x:" + std::to_string(ListOwner) + ":" +
                              std::to_string(ListOwner) + "::/:/bin/false\n";
    writeFile(scratch.path() / "passwd", owner + "writer:x:" + std::to_string(GroupWriter) + ":" +
                                             std::to_string(GroupWriter) + "::/:/bin/false\n");
    writeFile(scratch.path() / "group", "sysops:x:" + std::to_string(ListGroup) + ":writer" +
                                            (c.ownerInGroupByFiles ? ",listowner\n" : "\n"));
    const auto as = [&](uid_t user, std::optional<gid_t> alsoIn) {
      return withAccounts(mount.as(user, alsoIn), scratch.path() / "passwd",
                          scratch.path() / "group");
    };
    const std::optional<gid_t> ownersGroup =
        c.ownerInGroupByFiles ? std::optional<gid_t>(ListGroup) : std::nullopt;
    if (c.refused) {
      const ToolRun refused = runTool(directory, as(GroupWriter, ListGroup));
      expectFailure(refused, 5, addon_list::CheckSite::OpenForWriting);
      EXPECT_TRUE(readFile(path) == list);
      EXPECT_FALSE(marked(path));
      EXPECT_EQ(toolNamesIn(directory), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(killWhileWriting(directory, as(GroupWriter, ListGroup), list, without))
        << "the run was never caught writing the list";
    const ToolRun finished = runTool(directory, as(ListOwner, ownersGroup));
    EXPECT_EQ(finished.exitStatus, 0) << finished.out;
    EXPECT_TRUE(readFile(path) == without + EntryLines);
    EXPECT_FALSE(marked(path));
  }
}
