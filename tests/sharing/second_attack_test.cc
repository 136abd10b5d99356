// The list in a shared directory, attacked again as a hostile neighbour
// would, with what the first attacks left out: XFS, btrfs and a user
// namespace, writers' runs killed and names swapped after every call, a
// writer whose right was taken away, runs of non-writers, a dead run's copy
// replaced or rewritten by a reader, the disk filled mid-run, bind mounts,
// links, mounts and thousands of names under the tool's names, the list's
// name in another case. Every case needs root, and skips with the reason
// without it.

#include <sched.h>

#include <chrono>

#include "tests/models/reference_toggle.h"
#include "tests/sharing/neighbours.h"

namespace {

using namespace neighbours;
using namespace test_support;

const std::string Without = listOfSize(20000);  // a list without the entry

// The run this test started last, stepped by catchRun.
std::string procOf(const char* what) { return "/proc/" + std::to_string(lastChild()) + "/" + what; }

// Whether the stepping run holds a descriptor on the file at path.
bool runHolds(const fs::path& path) {
  struct stat wanted {};
  if (stat(path.c_str(), &wanted) != 0) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(procOf("fd"), error)) {
    struct stat held {};
    if (stat(entry.path().c_str(), &held) == 0 && held.st_ino == wanted.st_ino &&
        held.st_dev == wanted.st_dev)
      return true;
  }
  return false;
}

// Whether the stepping run holds its lock on the file at path.
bool runLocked(const fs::path& path) {
  struct stat wanted {};
  if (stat(path.c_str(), &wanted) != 0) return false;
  const std::string inode = ":" + std::to_string(wanted.st_ino) + " ";
  const std::string pid = " " + std::to_string(lastChild()) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

// Bytes the stepping run has read so far, by the kernel's count.
std::uint64_t bytesReadByRun() {
  std::ifstream io(procOf("io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The directory "shared" of mount with the list placed in it as
// placeSharedList does (a second name, so runs write in place).
fs::path sharedList(const SharedMount& mount, mode_t mode, const std::string& bytes) {
  const fs::path directory = mount.root() / "shared";
  fs::create_directory(directory);
  EXPECT_EQ(chmod(directory.c_str(), mode), 0);
  placeSharedList(directory, bytes);
  return directory;
}

// The dead run's copy beside the list: the largest of the tool's names.
fs::path copyIn(const fs::path& directory) {
  fs::path copy;
  for (const std::string& name : toolNamesIn(directory))
    if (copy.empty() || fs::file_size(directory / name) > fs::file_size(copy))
      copy = directory / name;
  return copy;
}

// --- Other file systems, and a user namespace ------------------------------------------------

// A group member's run (the list's owner being outside the list's group),
// or the owner's run inside a user namespace that maps nobody but the
// owner, killed while it writes in place on a file system of type mounted
// with options: the copy shows the list to no outsider, and the owner's run
// finishes it.
void killAWriterThenTheOwnerFinishes(const std::string& type, const std::string& options,
                                     bool inNamespace) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, type, options);
  SKIP_UNLESS_MOUNTED(mount);
  const std::string list = largeList();
  const std::string without = list.substr(EntryLines.size());
  const fs::path directory = mount.root() / "shared";
  fs::create_directory(directory);
  ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
  writeFile(directory / "3rdparty.dat", list);
  const fs::path path = directory / "3rdparty.dat";
  ASSERT_EQ(chown(path.c_str(), ListOwner, ListGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
  fs::create_directory(directory / "links");
  fs::create_hard_link(path, directory / "links" / "3rdparty.dat");
  ToolOptions writer = mount.as(GroupWriter, ListGroup);
  if (inNamespace) {
    writer = mount.as(ListOwner);
    const auto drop = writer.inChild;
    writer.inChild = [drop] {
      drop();
      const std::string map = std::to_string(ListOwner) + " " + std::to_string(ListOwner) + " 1";
      if (unshare(CLONE_NEWUSER) != 0) _exit(124);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << map;
      std::ofstream("/proc/self/gid_map") << map;
    };
  }
  ASSERT_TRUE(killWhileWriting(directory, writer, list, without))
      << "the run was never caught writing the list";
  const fs::path copy = copyIn(directory);
  EXPECT_FALSE(userMay(Outsider, std::nullopt, copy, O_RDONLY));
  EXPECT_FALSE(userMay(Outsider, std::nullopt, copy, O_WRONLY));
  const ToolRun finished = runTool(directory, mount.as(ListOwner));
  EXPECT_EQ(finished.exitStatus, 0) << finished.out;
  EXPECT_TRUE(readFile(path) == without + EntryLines);
  EXPECT_FALSE(marked(path));
}

TEST(KilledWriters, TheOwnerFinishesOnXfsAndBtrfs) {
  for (const char* type : {"xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    killAWriterThenTheOwnerFinishes(type, "", false);
  }
}

TEST(KilledWriters, TheOwnerFinishesFromAUserNamespace) {
  SKIP_UNDER_EMULATOR("a stepped run in a user namespace of its own is never caught writing");
  killAWriterThenTheOwnerFinishes("ext4", "", true);
}

// A run of each writer of the list but its owner, in place in a sticky
// directory on tmpfs, XFS and btrfs, killed after its k-th call, for every k: the owner's run ends
// 0 with a whole list, and what the dead run left beside it (which the owner may not remove) the
// outsider cannot read.
TEST(KilledWriters, KilledAfterAnyCallTheOwnerFinishes) {
  const struct {
    const char* name;
    uid_t user;
    std::optional<gid_t> alsoIn;
  } writers[] = {{"a group member", GroupWriter, ListGroup},
                 {"an ACL-named writer", AclWriter, std::nullopt},
                 {"root", 0, std::nullopt}};
  for (const char* type : {"tmpfs", "xfs", "btrfs"}) {
    ScratchDirectory scratch;
    SharedMount mount(scratch, type);
    SKIP_UNLESS_MOUNTED(mount);
    for (const auto& writer : writers) {
      int kills = 0;
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(type) + ", " + writer.name + " killed after call " +
                     std::to_string(k));
        fs::remove_all(mount.root() / "shared");
        const fs::path directory = sharedList(mount, 01777, Without);
        const fs::path path = directory / "3rdparty.dat";
        int calls = 0;
        const auto [run, caught] = catchRun(
            directory, mount.as(writer.user, writer.alsoIn), [&] { return ++calls == k; },
            [](RunningTool&) { return false; });
        if (!caught) break;
        ++kills;
        for (const std::string& name : toolNamesIn(directory))
          EXPECT_FALSE(userMay(Outsider, std::nullopt, directory / name, O_RDONLY)) << name;
        const ToolRun next = runTool(directory, mount.as(ListOwner));
        EXPECT_EQ(next.exitStatus, 0) << next.out;
        const std::string now = readFile(path);
        EXPECT_TRUE(now == Without || now == Without + EntryLines);
        EXPECT_FALSE(marked(path));
      }
      EXPECT_GT(kills, 10) << writer.name;
    }
  }
}

// The owner's run killed while it writes in place, in a directory without
// the sticky bit, where anyone may remove the copy: a run of a reader of
// the list, or of the outsider, ends with a code and leaves list, mark and
// copy as they were; the owner's next run finishes.
TEST(KilledWriters, ARunOfANonWriterLeavesADeadRunsWorkAlone) {
  for (uid_t user : {AclReader, Outsider}) {
    SCOPED_TRACE(user == AclReader ? "a reader's run" : "the outsider's run");
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const std::string list = largeList();
    const std::string without = list.substr(EntryLines.size());
    const fs::path directory = sharedList(mount, 0777, list);
    const fs::path path = directory / "3rdparty.dat";
    ASSERT_TRUE(killWhileWriting(directory, mount.as(ListOwner), list, without));
    const std::string torn = readFile(path);
    const std::vector<std::string> left = toolNamesIn(directory);
    const ToolRun run = runTool(directory, mount.as(user));
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_TRUE(readFile(path) == torn) << run.out;
    EXPECT_TRUE(marked(path));
    EXPECT_EQ(toolNamesIn(directory), left);
    const ToolRun finished = runTool(directory, mount.as(ListOwner));
    EXPECT_EQ(finished.exitStatus, 0) << finished.out;
    EXPECT_TRUE(readFile(path) == without + EntryLines);
  }
}

// --- Names swapped at every call ------------------------------------------------------------

// A group member's run in place, in an open directory; after its k-th call,
// for every k counted from its lock on the list, the outsider swaps the
// list's name with their own file (which anyone may write). A run may still
// take the outsider's file for the list (it checks the name after the lock,
// and starts again on what it means), but never writes one file's bytes into
// the other nor leaves either half written; with the names swapped back the
// owner's run ends 0 with a whole list.
TEST(SwappedNames, AtEveryCallTheRunWritesOnlyTheListItLocked) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const std::string otherBytes = "other.exe\r\n";
  int swaps = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("swapped after call " + std::to_string(k));
    fs::remove_all(mount.root() / "shared");
    const fs::path directory = sharedList(mount, 0777, Without);
    const fs::path path = directory / "3rdparty.dat";
    const fs::path other = directory / "other.dat";
    writeFile(other, otherBytes);
    ASSERT_EQ(chown(other.c_str(), Outsider, Outsider), 0);
    ASSERT_EQ(chmod(other.c_str(), 0666), 0);
    const auto swap = [&] {
      return renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
    };
    // Counted from the run's lock on the list: before it, the name means
    // the outsider's file, which the run may then toggle as any list.
    int calls = 0;
    const auto [run, caught] = catchRun(
        directory, mount.as(GroupWriter, ListGroup),
        [&] { return runLocked(path) && ++calls == k; }, [&](RunningTool&) { return swap(); });
    if (!caught) break;  // the run ended before its k-th call
    ++swaps;
    // Each file holds its own bytes, or its own bytes toggled, and the run
    // toggled one of them at most: one that ended 0, exactly one.
    EXPECT_EQ(run.signal, 0);
    const std::string otherNow = readFile(path);
    const bool otherToggled = otherNow == otherBytes + EntryLines;
    EXPECT_TRUE(otherToggled || otherNow == otherBytes) << otherNow;
    ASSERT_TRUE(swap());
    const bool listToggled = readFile(path) == Without + EntryLines;
    EXPECT_FALSE(otherToggled && listToggled);
    EXPECT_TRUE(!otherToggled || readFile(path) == Without);
    EXPECT_TRUE(run.exitStatus != 0 || otherToggled || listToggled);
    const ToolRun next = runTool(directory, mount.as(ListOwner));
    EXPECT_EQ(next.exitStatus, 0) << next.out;
    const std::string now = readFile(path);
    EXPECT_TRUE(now == Without || now == Without + EntryLines);
    EXPECT_EQ(readFile(other), otherNow);
    EXPECT_FALSE(marked(path));
  }
  EXPECT_GT(swaps, 10);
}

// --- A dead run's copy, replaced ---------------------------------------------------------------

enum class Replacement { Fifo, LinkToZeros, SameBytesRewrittenOnceSummed };

// The owner's run killed while it writes in place, in a directory without
// the sticky bit; then a reader of the list (named by its ACL, who may write
// the directory) removes the copy and puts in its place a FIFO, a link to
// /dev/zero, or a file of their own with the copy's very bytes, which they
// rewrite once the owner's next run has read it for its digest. That run
// ends with 13 within bounds, the torn list as it was (nothing else can
// finish it), or finishes with the copy's bytes: never the reader's.
TEST(DeadRunsCopy, AReplacedCopyNeverPutsItsBytesIntoTheList) {
  const struct {
    const char* name;
    Replacement replacement;
  } cases[] = {
      {"a FIFO", Replacement::Fifo},
      {"a link to /dev/zero", Replacement::LinkToZeros},
      {"the same bytes, rewritten once summed", Replacement::SameBytesRewrittenOnceSummed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const std::string list = largeList();
    const std::string without = list.substr(EntryLines.size());
    const fs::path directory = sharedList(mount, 0777, list);
    const fs::path path = directory / "3rdparty.dat";
    ASSERT_TRUE(killWhileWriting(directory, mount.as(ListOwner), list, without));
    const std::string torn = readFile(path);
    const fs::path copy = copyIn(directory);
    const std::string bytes = readFile(copy);
    ASSERT_TRUE(userMay(AclReader, std::nullopt, copy, O_RDONLY));
    fs::remove(copy);
    int readersFile = -1;
    switch (c.replacement) {
      case Replacement::Fifo:
        ASSERT_EQ(mkfifo(copy.c_str(), 0666), 0);
        break;
      case Replacement::LinkToZeros:
        fs::create_symlink("/dev/zero", copy);
        break;
      case Replacement::SameBytesRewrittenOnceSummed:
        writeFile(copy, bytes);
        readersFile = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(readersFile, 0);
        break;
    }
    ASSERT_EQ(lchown(copy.c_str(), AclReader, AclReader), 0);
    // The reader's line, in the list the copy holds, where the dead run had
    // not yet written (so that a torn list there is still the old one's).
    std::size_t unwritten = 4096;
    while (unwritten < without.size() &&
           torn.compare(unwritten, 4096, without, unwritten, 4096) == 0)
      unwritten += 4096;
    ASSERT_LT(unwritten + 8192, without.size()) << "the dead run wrote the whole list";
    std::string payload = bytes;
    const std::string line = "evil.exe\r\n";
    payload.replace(unwritten + 4096, line.size(), line);
    std::uint64_t readBefore = 0;
    bool rewritten = false;
    const auto start = std::chrono::steady_clock::now();
    const auto [run, stopped] = catchRun(
        directory, mount.as(ListOwner),
        [&] {
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return true;
          if (readersFile < 0 || rewritten || !runHolds(copy)) return false;
          if (readBefore == 0) readBefore = bytesReadByRun();
          return bytesReadByRun() - readBefore >= bytes.size();
        },
        [&](RunningTool&) {
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return false;
          rewritten = pwrite(readersFile, payload.data(), payload.size(), 0) ==
                      static_cast<ssize_t>(payload.size());
          return true;
        });
    if (readersFile >= 0) close(readersFile);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the run did not end";
    if (c.replacement == Replacement::SameBytesRewrittenOnceSummed) {
      EXPECT_TRUE(rewritten) << "the run was never caught once it summed the copy";
    }
    const std::string now = readFile(path);
    EXPECT_EQ(now.find("evil.exe"), std::string::npos) << "the reader's line is in the list";
    if (run.exitStatus == 0) {
      EXPECT_TRUE(now == without + EntryLines);
    } else {
      expectFailure(run, 13, addon_list::CheckSite::OpenForReading);
      EXPECT_TRUE(now == torn);
    }
  }
}

// --- The disk filled mid-run -------------------------------------------------------------------

// Someone who may write the file system fills it while a run that grows the
// list is stopped: while its new list is written, and once the list is
// marked. The run ends 0 with the list toggled, or with a code and the list
// as it was; once the room is freed, the owner's run toggles.
TEST(FullDisk, FilledMidRunTheListIsWholeAndTheNextRunToggles) {
  enum class When { NewListBeingWritten, ListMarked };
  for (When when : {When::NewListBeingWritten, When::ListMarked}) {
    SCOPED_TRACE(when == When::ListMarked ? "once the list is marked"
                                          : "while the new list is written");
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const std::string list = listOfSize(8'000'000);
    const fs::path directory = sharedList(mount, 01777, list);
    const fs::path path = directory / "3rdparty.dat";
    const fs::path filler = directory / "filler";
    const auto ready = [&] {
      if (when == When::ListMarked) return marked(path);
      for (const std::string& name : toolNamesIn(directory)) {
        std::error_code ignored;
        if (fs::file_size(directory / name, ignored) > 0) return true;
      }
      return false;
    };
    const auto [run, caught] =
        catchRun(directory, mount.as(GroupWriter, ListGroup), ready, [&](RunningTool&) {
          const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          off_t end = 0;
          for (off_t step = off_t{1} << 26; fd >= 0 && step >= 4096; step /= 2)
            while (fallocate(fd, 0, end, step) == 0) end += step;
          if (fd >= 0) close(fd);
          return true;
        });
    ASSERT_TRUE(caught);
    const std::string now = readFile(path);
    if (run.exitStatus == 0) {
      EXPECT_TRUE(now == list + EntryLines);
    } else {
      EXPECT_EQ(run.signal, 0);
      EXPECT_TRUE(now == list) << run.out;
    }
    fs::remove(filler);
    const ToolRun next = runTool(directory, mount.as(ListOwner));
    EXPECT_EQ(next.exitStatus, 0) << next.out;
    EXPECT_TRUE(readFile(path) == reference::toggled(now));
    EXPECT_FALSE(marked(path));
  }
}

// --- Links and mounts under the tool's names ---------------------------------------------------

// A second name of the list itself under the copy's name, or under the name
// a run takes first for its new list, and another file bind-mounted under
// the copy's name (which no one may then rename over or remove): the
// owner's run ends 0 with the list toggled, and the list keeps its bytes
// under every name.
TEST(TheToolsNames, ALinkToTheListOrAMountThereChangesNothing) {
  enum class Under { LinkAsCopy, LinkAsFirstNewName, MountAsCopy };
  const struct {
    const char* name;
    Under under;
  } cases[] = {
      {"a link to the list under the copy's name", Under::LinkAsCopy},
      {"a link to the list under the first new name", Under::LinkAsFirstNewName},
      {"a file mounted under the copy's name", Under::MountAsCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path directory = sharedList(mount, 01777, Without);
    const fs::path path = directory / "3rdparty.dat";
    ToolOptions owner = mount.as(ListOwner);
    bool mounted = false;
    switch (c.under) {
      case Under::LinkAsCopy:
        fs::create_hard_link(path, directory / CopyName);
        break;
      case Under::LinkAsFirstNewName: {
        const auto drop = owner.inChild;
        owner.inChild = [directory, drop] {
          link((directory / "3rdparty.dat").c_str(),
               (directory / (Prefix + std::to_string(getpid()) + ".0")).c_str());
          drop();
        };
        break;
      }
      case Under::MountAsCopy:
        writeFile(directory / CopyName, "under the mount");
        writeFile(mount.root() / "mounted", "mounted");
        mounted = ::mount((mount.root() / "mounted").c_str(), (directory / CopyName).c_str(),
                          nullptr, MS_BIND, nullptr) == 0;
        ASSERT_TRUE(mounted);
        break;
    }
    const ToolRun run = runTool(directory, owner);
    if (mounted) umount2((directory / CopyName).c_str(), MNT_DETACH);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_TRUE(readFile(path) == Without + EntryLines);
    EXPECT_TRUE(readFile(directory / "links" / "3rdparty.dat") == Without + EntryLines);
    EXPECT_FALSE(marked(path));
    if (c.under == Under::MountAsCopy) {
      EXPECT_EQ(readFile(mount.root() / "mounted"), "mounted");
    }
  }
}

}  // namespace

// --- The list's name in another case ----------------------------------------------------------

// The list is 3RDPARTY.DAT, as a DOS program leaves it, in a sticky
// directory; the outsider, who may only create names there, adds
// 3rdparty.dat of their own (writable by all, or not). The owner's run
// cannot tell which of the two the host reads, and refuses both with code 52;
// it never ends 0 having toggled the outsider's file instead.
TEST(ListNameInAnotherCase, ANeighboursExactNameNeverTakesTheListsPlace) {
  for (mode_t mode : {0666, 0644}) {
    SCOPED_TRACE(mode == 0666 ? "the outsider's file writable by all" : "the outsider's file 0644");
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const fs::path directory = stickyDirectory(mount);
    const fs::path list = directory / "3RDPARTY.DAT";
    writeFile(list, Without);
    ASSERT_EQ(chown(list.c_str(), ListOwner, ListOwner), 0);
    const fs::path neighbours = directory / "3rdparty.dat";
    const std::string otherBytes = "other.exe\r\n";
    writeFile(neighbours, otherBytes);
    ASSERT_EQ(chown(neighbours.c_str(), Outsider, Outsider), 0);
    ASSERT_EQ(chmod(neighbours.c_str(), mode), 0);
    const ToolRun run = runTool(directory, mount.as(ListOwner));
    expectFailure(run, 52, addon_list::CheckSite::OpenForReading);
    EXPECT_EQ(readFile(neighbours), otherBytes);
    EXPECT_TRUE(readFile(list) == Without);
  }
}

// --- A dead run's list through a bind mount ---------------------------------------------------

// A group member's run killed while it writes in place; the owner reaches
// the directory through a bind mount of it, read-only or not. Through the
// writable one the owner's run finishes and toggles; through the read-only
// one it ends with a code and leaves list, mark and copy as they were, for
// the run through the writable one to finish.
TEST(BindMounts, ADeadRunsListIsFinishedThroughAnyWritableMount) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only bind mount" : "writable bind mount");
    ScratchDirectory scratch;
    SharedMount mount(scratch, false);
    SKIP_UNLESS_MOUNTED(mount);
    const std::string list = largeList();
    const std::string without = list.substr(EntryLines.size());
    const fs::path directory = sharedList(mount, 01777, list);
    const fs::path path = directory / "3rdparty.dat";
    ASSERT_TRUE(killWhileWriting(directory, mount.as(GroupWriter, ListGroup), list, without));
    const std::string torn = readFile(path);
    const fs::path elsewhere = mount.root() / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::mount(directory.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr), 0);
    if (readOnly) {
      ASSERT_EQ(
          ::mount(nullptr, elsewhere.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          0);
    }
    const ToolRun run = runTool(elsewhere, mount.as(ListOwner));
    umount2(elsewhere.c_str(), MNT_DETACH);
    if (readOnly) {
      EXPECT_NE(run.exitStatus, 0);
      EXPECT_TRUE(readFile(path) == torn) << run.out;
      EXPECT_TRUE(marked(path));
      const ToolRun finished = runTool(directory, mount.as(ListOwner));
      EXPECT_EQ(finished.exitStatus, 0) << finished.out;
    } else {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
    }
    EXPECT_TRUE(readFile(path) == without + EntryLines);
    EXPECT_FALSE(marked(path));
  }
}

// --- Many names of the tool's naming -----------------------------------------------------------

// The outsider fills a sticky directory with files under names of the
// tool's naming (the new lists of runs that never were), which no one else
// may remove: the owner's run passes them by, ends 0 and toggles, in a time
// that grows with the directory, not with what it reads of each.
TEST(JunkUnderTheToolsNames, ThousandsOfNamesNeitherStopNorHoldTheOwnersRun) {
  ScratchDirectory scratch;
  SharedMount mount(scratch, false);
  SKIP_UNLESS_MOUNTED(mount);
  const fs::path directory = sharedList(mount, 01777, Without);
  for (int i = 0; i < 20000; ++i) {
    const fs::path junk = directory / (Prefix + std::to_string(100000 + i) + ".0");
    const int fd = open(junk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, Outsider, Outsider), 0);
    ASSERT_TRUE(i % 2 != 0 || ftruncate(fd, off_t{1} << 40) == 0);
    close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = runTool(directory, mount.as(ListOwner));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_TRUE(readFile(directory / "3rdparty.dat") == Without + EntryLines);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(toolNamesIn(directory).size(), 20000u);
}
