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
#include "tests/sharing/neighbours.h"
#include "tests/support/forged_copy.h"
#include "tests/support/test_support.h"

namespace {

using namespace neighbours;
using namespace test_support;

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
    SharedMount mount(scratch, "btrfs", "noacl");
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
