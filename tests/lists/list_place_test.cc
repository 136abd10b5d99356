// Lists that are not a plain local file of the runner's own: ACLs, attributes,
// second names, other owners, mounts, namespaces, links the system protects,
// deep directories, odd signals and descriptors, and the in-place rewrite they
// lead to, interrupted at every step and finished by the next run. Each case
// checks the list's bytes, what it carries, its names, what is left beside it,
// and the report and status.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

// Both ids differ from root's 0 and from each other, so an owner and group that a rewrite lost or
// swapped cannot compare equal by chance.
constexpr uid_t OtherUser = 4321;
constexpr gid_t OtherGroup = 8765;
const std::string List = "game.exe\r\nother.exe /x\r\n";
const std::string NewList = List + EntryLines;
const std::regex NewFileName(R"(\.[^/]*\.addon-toggle\.\d+\.\d+)");
const std::regex CopyName(R"(\.[^/]*\.addon-toggle\.copy)");

std::vector<std::string> justTheList() { return {"3rdparty.dat"}; }

bool installed(const char* program) { return access(program, X_OK) == 0; }

// Returns the raw wait status, not the exit code: a command that exits 1 gives 256. Callers
// therefore compare with 0 and read nothing else into the value.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Single quotes keep spaces and dollar signs from the shell. The path itself must hold no single
// quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Everything a file carries that a rewrite could lose.
struct Carried {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  std::map<std::string, std::string> attributes;  // ACLs are system.posix_acl_*
  // Equality includes the inode and the link count, so comparing two of these with == demands the
  // very same file, as after a rewrite in place. Where a rename is allowed, expectCarriedButInode
  // is used instead.
  bool operator==(const Carried&) const = default;
};

Carried carriedBy(const fs::path& path) {
  Carried carried;
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  carried.owner = info.st_uid;
  carried.group = info.st_gid;
  // Drops the file type and keeps the permission, set-id and sticky bits, so 0106754 is stored as
  // 06754.
  carried.mode = info.st_mode & 07777;
  carried.inode = info.st_ino;
  carried.links = info.st_nlink;
  char names[65536];
  const ssize_t size = listxattr(path.c_str(), names, sizeof names);
  // listxattr packs the names one after another, each ended by a zero byte. For user.a and user.b
  // it returns 14, and at goes 0, 7, 14. A negative size, as on a file system without attributes,
  // leaves the map empty.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[65536];
    const ssize_t length = getxattr(path.c_str(), names + at, value, sizeof value);
    // The length is passed on because ACL and capability values are binary and may hold zero
    // bytes. An attribute that is listed but may not be read is left out of the map.
    if (length >= 0) carried.attributes[names + at] = std::string(value, length);
  }
  return carried;
}

// The same as before, but a new file may have taken the list's place.
void expectCarriedButInode(Carried before, const Carried& after) {
  before.inode = after.inode;
  // The fields are compared one by one rather than with ==, so that a failure names the one that
  // changed.
  EXPECT_EQ(before.owner, after.owner);
  EXPECT_EQ(before.group, after.group);
  EXPECT_EQ(before.mode, after.mode);
  EXPECT_EQ(before.links, after.links);
  EXPECT_EQ(before.attributes, after.attributes);
}

std::string aclOf(const fs::path& path) {
  // The output is written beside the list and removed again before returning, so a later check of
  // the directory's names does not see it. With -c the header naming file and owner is left out,
  // and just the entries are compared.
  const fs::path out = path.parent_path() / "acl.out";
  shell("getfacl -cp " + quoted(path) + " >" + quoted(out) + " 2>/dev/null");
  const std::string text = readFile(out);
  fs::remove(out);
  return text;
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. Inside
// a loop over cases it ends the whole test, not one case.
#define NEEDS_ROOT(why) \
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to " << why << " (CI runs as root)"
#define NEEDS_PROGRAM(path, package) \
  if (!installed(path)) GTEST_SKIP() << "needs " << path << " (Debian package " << package << ")"

// A large list, so that a run spends long enough writing for a test to catch it.
std::string largeList() {
  std::string list;
  // The numbers make the lines differ, so a piece lost, repeated or moved changes the bytes. Whole
  // lines are added until the size reaches 8,000,000, so the list ends in CR LF and the entry can
  // be expected straight after it.
  for (int i = 0; list.size() < 8'000'000; ++i)
    list += "a game with a fairly long name, number " + std::to_string(i) + ".exe /x\r\n";
  return list;
}

// --- Processes ----------------------------------------------------------------

std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel lists the children as ids separated by spaces. When the process is gone the file
  // cannot be opened, and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (in >> child) children.push_back(child);
  return children;
}

char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is searched for. In "1234 (addon) S 1" it is at index 11, and the state letter at 13.
  const auto close = line.rfind(')');
  // A process that has vanished, or a line cut short, counts as a zombie. The loops that wait for
  // a state then end instead of spinning on a process that no longer exists.
  return close == std::string::npos || close + 2 >= line.size() ? 'Z' : line[close + 2];
}

// Whether the process is asleep in nanosleep, from the call it is in.
bool sleeping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  // The first field is the number of the call the process is blocked in. For a process on the CPU
  // the file says "running", the number cannot be read, and none of the calls below match.
  long call = -1;
  in >> call;
  // The tool waits for a signal or a moment to pass, whichever comes first.
  return stateOf(pid) == 'S' &&
         (call == SYS_nanosleep || call == SYS_clock_nanosleep || call == SYS_rt_sigtimedwait);
}

bool anyNameMatches(const fs::path& directory, const std::regex& pattern) {
  // With an error code, a directory that cannot be opened gives an empty listing, and so no match,
  // instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error))
    if (std::regex_match(entry.path().filename().string(), pattern)) return true;
  return false;
}

// Stops the process while a file of pattern lies beside the list; false if it
// ended first.
bool stopWhileBeside(pid_t pid, const fs::path& directory, const std::regex& pattern) {
  // Polls without a pause, because the file may lie there for a short moment. On true the process
  // is left stopped, and the caller has to continue or kill it before waiting for it.
  for (;;) {
    const char state = stateOf(pid);
    // An ended tool stays a zombie until the test waits for it, so this is seen reliably. A pid of
    // -1 from toolStartedLast also ends up here, because /proc has no such entry.
    if (state == 'Z' || state == 'X') return false;
    if (!anyNameMatches(directory, pattern)) continue;
    // The stop takes effect some time after the name was seen, and the tool may have removed or
    // renamed the file by then. Hence the wait for state T and the second look at the directory;
    // if the file is gone, the tool is let go and the search goes on.
    kill(pid, SIGSTOP);
    while (stateOf(pid) != 'T' && stateOf(pid) != 'Z') std::this_thread::yield();
    if (stateOf(pid) == 'T' && anyNameMatches(directory, pattern)) return true;
    kill(pid, SIGCONT);
  }
}

// The tool's process id, once it has been started by RunningTool from here.
pid_t toolStartedLast() {
  const std::vector<pid_t> children = childrenOf(getpid());
  // Takes the last child listed, so it must be called right after the RunningTool is made and
  // before another process is started. To kill, -1 would mean all processes; the tests signal this
  // pid directly only after stopWhileBeside has returned true for it.
  return children.empty() ? -1 : children.back();
}

// --- Keeping what the list carries ---------------------------------------------

TEST(WhatTheListCarries, AclAndAttributesStayWithTheList) {
  NEEDS_PROGRAM("/usr/bin/setfacl", "acl");
  NEEDS_PROGRAM("/usr/bin/setfattr", "attr");
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chmod(directory.list().c_str(), 0640), 0);
  // From here on the mode reads 0660, not 0640: the mask is the union of the group's r-- and
  // nobody's rw-, and stat shows it in place of the group's bits. A rewrite that kept the mode but
  // lost the ACL would give the group real write access.
  ASSERT_EQ(shell("setfacl -m u:nobody:rw " + quoted(directory.list())), 0);
  ASSERT_EQ(shell("setfattr -n user.origin -v host " + quoted(directory.list())), 0);
  // Setting attributes in the security and trusted namespaces takes privilege, so an ordinary user
  // runs the test with the ACL and the user attribute alone.
  if (runningAsRoot()) {
    ASSERT_EQ(shell("setfattr -n security.addon-test -v labelled " + quoted(directory.list())), 0);
    ASSERT_EQ(shell("setfattr -n trusted.addon-test -v kept " + quoted(directory.list())), 0);
    // Writing a file clears its capabilities: they must be set after the last byte.
    ASSERT_EQ(shell("setfattr -n security.capability -v "
                    "0x0100000200200000000000000000000000000000 " +
                    quoted(directory.list())),
              0);
  }
  const Carried before = carriedBy(directory.list());
  const std::string acl = aclOf(directory.list());
  // Makes sure the ACL was really stored. Otherwise the list would have nothing to lose and the
  // comparisons below would pass for no reason.
  ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;

  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(directory.list()), NewList);
  expectCarriedButInode(before, carriedBy(directory.list()));
  // The mode's group bits are the ACL's mask: the group gains nothing.
  EXPECT_EQ(aclOf(directory.list()), acl);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(WhatTheListCarries, NamedUserOfTheAclMayRunTheToolAndTheListStaysTheOwners) {
  NEEDS_ROOT("run the tool as a user the ACL names");
  NEEDS_PROGRAM("/usr/bin/setfacl", "acl");
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chmod(directory.list().c_str(), 0640), 0);
  ASSERT_EQ(shell("setfacl -m u:nobody:rw " + quoted(directory.list())), 0);
  // Nobody also gets write access to the directory, so creating a file beside the list is allowed
  // and the owner is what stands in the way of a replacement.
  ASSERT_EQ(shell("setfacl -m u:nobody:rwx " + quoted(directory.path())), 0);
  const Carried before = carriedBy(directory.list());
  const ToolOptions options = asNobody();
  SKIP_UNLESS_THE_USER_CAN_RUN(options, directory.path());

  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), NewList);
  // Nobody cannot give a file to root: the list itself was rewritten.
  EXPECT_EQ(carriedBy(directory.list()), before);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(WhatTheListCarries, SetIdBitsOfTheRunnersOwnListStay) {
  NEEDS_ROOT("run as an ordinary user, whose writes clear set-id bits");
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chown(directory.list().c_str(), NobodyId, NobodyId), 0);
  ASSERT_EQ(chown(directory.path().c_str(), NobodyId, NobodyId), 0);
  // The mode is set after the owner because chown clears the set-id bits of a regular file. In the
  // other order the list would start without them and the test would prove nothing.
  ASSERT_EQ(chmod(directory.list().c_str(), 06754), 0);
  const Carried before = carriedBy(directory.list());
  const ToolOptions options = asNobody();
  SKIP_UNLESS_THE_USER_CAN_RUN(options, directory.path());
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), NewList);
  expectCarriedButInode(before, carriedBy(directory.list()));
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(WhatTheListCarries, DirectoryDefaultAclDoesNotReachTheList) {
  NEEDS_PROGRAM("/usr/bin/setfacl", "acl");
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chmod(directory.list().c_str(), 0600), 0);
  ASSERT_EQ(shell("setfacl -d -m u:nobody:rwx " + quoted(directory.path())), 0);
  const Carried before = carriedBy(directory.list());
  // The list was created before the default ACL was set, so it has no access ACL. A new file does
  // inherit one from the directory, and if that stayed it would show up as an extra attribute in
  // the comparison below.
  ASSERT_EQ(before.attributes.count("system.posix_acl_access"), 0u);

  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), NewList);
  expectCarriedButInode(before, carriedBy(directory.list()));
  EXPECT_EQ(directory.names(), justTheList());
}

// --- Lists that are written in place -------------------------------------------

TEST(InPlace, ListWithASecondNameStaysOneFile) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  const fs::path other = directory.path() / "backup.dat";
  fs::create_hard_link(directory.list(), other);
  const Carried before = carriedBy(directory.list());
  for (const std::string& expected : {NewList, List}) {
    const ToolRun run = runTool(directory.path());
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(readFile(directory.list()), expected);
    // Read through the second name: a rename would have left this name on the old inode with the
    // old bytes, while the list's own name looked right.
    EXPECT_EQ(readFile(other), expected);
    // Here the link count is 2 and the inode is compared too, so both names must still lead to the
    // original file after both runs.
    EXPECT_EQ(carriedBy(directory.list()), before);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
  }
}

TEST(InPlace, RunsAtOnceTakeTurns) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  fs::create_hard_link(directory.list(), directory.path() / "backup.dat");
  int totalRuns = 0;
  for (int runsAtOnce : {2, 9, 16}) {
    SCOPED_TRACE(runsAtOnce);
    std::vector<std::unique_ptr<RunningTool>> tools;
    // All the tools are started before the first is waited for, so that they compete for the list.
    for (int i = 0; i < runsAtOnce; ++i)
      tools.push_back(std::make_unique<RunningTool>(directory.path(), ToolOptions{}));
    for (auto& tool : tools) {
      const ToolRun run = tool->wait();
      EXPECT_EQ(run.exitStatus, 0) << run.out;
    }
    totalRuns += runsAtOnce;
    // The runs add up to 2, 11 and 27 over the three rounds, so the list should hold the entry
    // after the second and the third. One toggle lost to a race, or applied twice, would give the
    // opposite list.
    EXPECT_EQ(readFile(directory.list()), totalRuns % 2 ? NewList : List);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
  }
}

// A signal while the list is rewritten waits until the list is synced; by
// then the list is replaced, and the run ends 0 to say so.
TEST(InPlace, SignalWhileWritingInPlaceWaitsUntilTheListIsSyncedAndIsOutlasted) {
  ScratchDirectory directory;
  const std::string big = largeList();
  writeFile(directory.list(), big);
  fs::create_hard_link(directory.list(), directory.path() / "backup.dat");
  RunningTool tool(directory.path(), {});
  const pid_t pid = toolStartedLast();
  ASSERT_TRUE(stopWhileBeside(pid, directory.path(), CopyName));
  // A stopped process keeps the signal pending, so sending it before SIGCONT makes sure it arrives
  // while the copy still lies beside the list. The other way round the tool might finish first.
  tool.sendSignal(SIGTERM);
  kill(pid, SIGCONT);
  const ToolRun run = tool.wait();
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print two lists of eight megabytes on a
  // failure.
  EXPECT_TRUE(readFile(directory.list()) == big + EntryLines);
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
}

TEST(InPlace, AnotherUsersListRunByAnOrdinaryUserStaysTheirs) {
  NEEDS_ROOT("give the list to another user and run as nobody");
  // In the first case nobody may create and rename files but cannot give a new one to the list's
  // owner. In the second the sticky bit also forbids replacing a file that belongs to someone
  // else. Both have to end with the original inode rewritten.
  struct Case {
    const char* name;
    uid_t directoryOwner;
    mode_t directoryMode;
  } const cases[] = {
      {"directory of the runner's", NobodyId, 0755},
      {"sticky directory of someone else's", 0, 01777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), List);
    ASSERT_EQ(chown(directory.list().c_str(), OtherUser, OtherGroup), 0);
    // Write permission for everybody is what lets nobody rewrite the list in place; neither the
    // owner nor the group would give it that right.
    ASSERT_EQ(chmod(directory.list().c_str(), 0666), 0);
    ASSERT_EQ(chown(directory.path().c_str(), c.directoryOwner, c.directoryOwner), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), c.directoryMode), 0);
    const Carried before = carriedBy(directory.list());
    const ToolOptions options = asNobody();
    SKIP_UNLESS_THE_USER_CAN_RUN(options, directory.path());
    const ToolRun run = runTool(directory.path(), options);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(directory.list()), NewList);
    EXPECT_EQ(carriedBy(directory.list()), before);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(InPlace, ListBindMountedAsASingleFile) {
  NEEDS_ROOT("bind-mount a file");
  ScratchDirectory directory;
  const fs::path volume = directory.path() / "volume.dat";
  const fs::path work = directory.path() / "work";
  fs::create_directory(work);
  writeFile(volume, List);
  // This file is hidden under the mount. It must come out unchanged at the end, which shows that
  // the tool wrote to the mounted file and not to the directory entry below it.
  writeFile(work / "3rdparty.dat", "not the list\r\n");
  ASSERT_EQ(mount(volume.c_str(), (work / "3rdparty.dat").c_str(), nullptr, MS_BIND, nullptr), 0);
  const Carried before = carriedBy(volume);
  const ToolRun run = runTool(work);
  // What the tool's user sees is read while the mount is still there. The unmount then comes
  // before the checks, so that the hidden file can be read and the scratch directory removed;
  // MNT_DETACH makes it work even if something still has the file open.
  const std::string seen = readFile(work / "3rdparty.dat");
  umount2((work / "3rdparty.dat").c_str(), MNT_DETACH);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(seen, NewList);
  EXPECT_EQ(readFile(volume), NewList);
  EXPECT_EQ(carriedBy(volume), before);
  EXPECT_EQ(readFile(work / "3rdparty.dat"), "not the list\r\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, justTheList());
}

TEST(InPlace, ListOfAnUnmappedOwnerInAUserNamespace) {
  NEEDS_ROOT("own the list by a user the namespace does not map");
  NEEDS_PROGRAM("/usr/bin/unshare", "util-linux");
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chown(directory.list().c_str(), OtherUser, OtherGroup), 0);
  // Root inside the namespace has no power over a file whose owner is not mapped there, so the
  // write has to be allowed by the mode itself.
  ASSERT_EQ(chmod(directory.list().c_str(), 0666), 0);
  const Carried before = carriedBy(directory.list());
  ToolOptions options;
  options.program = "/usr/bin/unshare";
  // This maps the runner's own id to 0 and no other. User 4321 has no number inside the namespace,
  // so the tool can neither see the real owner nor give a new file to it.
  options.arguments = {"--user", "--map-root-user", ADDON_TOGGLE_PATH};
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(directory.list()), NewList);
  EXPECT_EQ(carriedBy(directory.list()), before);
  EXPECT_EQ(directory.names(), justTheList());
}

#ifdef ADDON_TOGGLE_FAULTY_PATH
// Calls of a run of the faulty program, by name, in order.
std::vector<std::string> callsOf(const fs::path& directory, const fs::path& log,
                                 const std::string& fault, ToolRun& run) {
  // Removed first so that the calls returned are those of this run alone. An element at index i is
  // call number i + 1 in the numbering the fault setting uses.
  fs::remove(log);
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  if (!fault.empty()) options.environment.push_back("ADDON_TOGGLE_FAULT=" + fault);
  run = runTool(directory, options);
  std::vector<std::string> names;
  for (const LoggedCall& call : readLog(log)) names.push_back(call.name);
  return names;
}

TEST(InPlace, OwnerThatCannotBeSetLeadsToWritingInPlace) {
  // A FAT file system through FUSE answers ENOSYS, a user namespace EINVAL,
  // an ordinary user EPERM: whatever the refusal, the list keeps its owner.
  NEEDS_ROOT("give the list to another user");
  ScratchDirectory logs;
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chown(directory.list().c_str(), OtherUser, OtherGroup), 0);
  ToolRun run;
  // The first run has no fault and serves to find out which call sets the owner. The second
  // repeats it with that call failing, which works because both runs make the same calls up to
  // that point.
  const auto calls = callsOf(directory.path(), logs.path() / "log", "", run);
  ASSERT_EQ(run.exitStatus, 0);
  writeFile(directory.list(), List);
  const auto fchown = std::find(calls.begin(), calls.end(), "fchown");
  ASSERT_NE(fchown, calls.end());
  const Carried before = carriedBy(directory.list());
  // Calls are counted from 1: an fchown at index 11 gives "12 EACCES once". The error is none of
  // those named above, so the test does not depend on the tool knowing a particular code.
  const std::string fault = std::to_string(fchown - calls.begin() + 1) + " EACCES once";
  callsOf(directory.path(), logs.path() / "log", fault, run);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), NewList);
  EXPECT_EQ(carriedBy(directory.list()), before);
  EXPECT_EQ(directory.names(), justTheList());
}

// What the list holds once the next run has finished what a run left: a
// complete copy beside a list that has begun to change is the new list; a
// copy beside the old list whole is dropped; otherwise the list must be
// whole.
std::string recovered(const std::string& now, bool copyLeft, const std::string& before,
                      const std::string& after) {
  // A list that is already wholly new while its copy is still there also gives after, since it
  // differs from before. When no copy is left, nothing can repair the list, so it must be whole as
  // it stands.
  if (copyLeft && now != before) return after;
  EXPECT_TRUE(now == before || now == after) << "list neither old nor new, " << now.size();
  return now;
}

std::string toggled(const std::string& list, const std::string& a, const std::string& b) {
  // Whatever is not a counts as b, so callers must pass a list already known to be one of the two,
  // such as the result of recovered.
  return list == a ? b : a;
}

TEST(InPlace, RewriteFailedAtEveryCallIsFinishedByTheNextRun) {
  ScratchDirectory logs;
  const std::string before = List;
  const std::string after = NewList;
  int runs = 0;
  int copiesFinished = 0;
  for (const char* plan : {"EIO onward", "ENOSPC once", "EIO once", "EACCES onward"}) {
    // Fails call 1, then 2 and so on, each time on a fresh list. If a run makes 40 calls, k = 41
    // is never reached; that run is still checked as an ordinary one, and then ends the loop for
    // this plan.
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string("call ") + std::to_string(k) + " fails: " + plan);
      ScratchDirectory directory;
      writeFile(directory.list(), before);
      const fs::path other = directory.path() / "backup.dat";
      fs::create_hard_link(directory.list(), other);
      const Carried carried = carriedBy(directory.list());
      ToolRun run;
      const auto calls =
          callsOf(directory.path(), logs.path() / "log", std::to_string(k) + " " + plan, run);
      ++runs;
      EXPECT_EQ(run.signal, 0);
      const bool reached = static_cast<int>(calls.size()) >= k;
      // Must be looked up before the next run, which removes the copy. Together with the list's
      // bytes it decides what that run is expected to start from.
      const bool copyLeft = anyNameMatches(directory.path(), CopyName);
      std::string now = readFile(directory.list());
      if (run.exitStatus == 0) {
        EXPECT_EQ(now, after);
        EXPECT_FALSE(copyLeft);
      } else {
        EXPECT_EQ(run.out.substr(0, 14), "Runtime error ");
        // Adding 1000 and dropping the first digit pads the status to three: 5 becomes 1005 and
        // then "005", 161 becomes "161". The report must show the same code as the exit status.
        EXPECT_EQ(run.out.substr(14, 3), (std::to_string(1000 + run.exitStatus).substr(1)));
        EXPECT_TRUE(run.exitStatus == 5 || run.exitStatus == 101 || run.exitStatus == 160 ||
                    run.exitStatus == 161)
            << run.exitStatus;
        // Any report but 0090 says the old list was kept: a copy left then
        // would be written into the list by some later run. Only a removal
        // that failed too may leave it.
        if (run.out.find(" at 0000:0090.") == std::string::npos) {
          EXPECT_EQ(now, before) << run.out;
          // The list's mark goes before the copy: where taking it away
          // failed, the copy stays with it.
          const auto failedOnward = calls.begin() + std::min<std::size_t>(k - 1, calls.size());
          const bool removalFailed =
              std::string(plan).ends_with("onward") &&
              (std::find(failedOnward, calls.end(), "unlinkat") != calls.end() ||
               std::find(failedOnward, calls.end(), "fremovexattr") != calls.end());
          if (!removalFailed) {
            EXPECT_FALSE(copyLeft) << run.out;
          }
        }
      }
      const std::string expected = recovered(now, copyLeft, before, after);
      copiesFinished += copyLeft;
      // The next, unhindered run finishes or cleans up, then toggles.
      const ToolRun next = runTool(directory.path());
      EXPECT_EQ(next.exitStatus, 0) << next.out;
      // The second run does two things: it first settles the list to expected, then toggles it. If
      // a complete copy was left, the list becomes the new one and then goes back to the old one.
      EXPECT_EQ(readFile(directory.list()), toggled(expected, before, after));
      EXPECT_EQ(readFile(other), readFile(directory.list()));
      EXPECT_EQ(carriedBy(directory.list()), carried);
      EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
      if (!reached) break;
    }
  }
  std::cout << "in place: " << runs << " failed runs checked, " << copiesFinished
            << " left a copy the next run finished from\n";
  // Guards the test itself: if no failure point ever left a copy, the path that finishes an
  // interrupted rewrite was not exercised at all.
  EXPECT_GT(copiesFinished, 0);
}

TEST(Durability, DirectoryThatMayNotBeReadIsSyncedThroughItsFileSystem) {
  NEEDS_ROOT("run as a user whose directory it may not read");
  ScratchDirectory logs;
  // The tool runs as nobody and has to create its log in this directory, which belongs to root.
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  ASSERT_EQ(chown(directory.list().c_str(), NobodyId, NobodyId), 0);
  ASSERT_EQ(chown(directory.path().c_str(), NobodyId, NobodyId), 0);
  // Write and search without read: files can be created and renamed inside, but the directory
  // cannot be opened for reading to be synced.
  ASSERT_EQ(chmod(directory.path().c_str(), 0300), 0);
  ToolOptions options = asNobody(ADDON_TOGGLE_FAULTY_PATH);
  SKIP_UNLESS_THE_USER_CAN_RUN(options, directory.path());
  const fs::path log = logs.path() / "log";
  options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), NewList);
  const std::string calls = readFile(log);
  const auto renamed = calls.find(" renameat new ok ");
  ASSERT_NE(renamed, std::string::npos) << calls;
  // The search starts at the rename, so a sync made earlier does not count; only a later one can
  // make the new name durable.
  EXPECT_NE(calls.find(" syncfs list ok", renamed), std::string::npos) << calls;
  chmod(directory.path().c_str(), 0700);
  EXPECT_EQ(directory.names(), justTheList());
}
#endif

TEST(InPlace, RewriteKilledAtRandomMomentsIsFinishedByTheNextRun) {
  ScratchDirectory directory;
  const std::string big = largeList();
  writeFile(directory.list(), big);
  const fs::path other = directory.path() / "backup.dat";
  fs::create_hard_link(directory.list(), other);
  const Carried carried = carriedBy(directory.list());
  // A fixed seed gives the same delays in every execution. Where the kill lands in the rewrite
  // still depends on the machine.
  std::mt19937 random(2024);
  std::uniform_int_distribution<int> delay(0, 3000);
  int copiesFinished = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The rounds build on each other: the list may hold the entry or not, depending on how the
    // previous round ended, so old and new are worked out afresh.
    const std::string before = readFile(directory.list());
    const std::string after = before == big ? big + EntryLines : big;
    {
      RunningTool tool(directory.path(), {});
      const pid_t pid = toolStartedLast();
      // Killed while the copy is beside the list, at a random point of writing it in.
      if (stopWhileBeside(pid, directory.path(), CopyName)) {
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      }
      // Sent in both cases. If the tool had ended before its copy was seen, the signal changes
      // nothing and the round checks an ordinary run.
      tool.sendSignal(SIGKILL);
      // The process must be gone before the directory and the list are read, or it could still
      // change them in between.
      tool.wait();
    }
    const bool copyLeft = anyNameMatches(directory.path(), CopyName);
    copiesFinished += copyLeft;
    const std::string expected = recovered(readFile(directory.list()), copyLeft, before, after);
    ASSERT_EQ(runTool(directory.path()).exitStatus, 0);
    EXPECT_TRUE(readFile(directory.list()) == toggled(expected, big, big + EntryLines));
    EXPECT_EQ(carriedBy(directory.list()), carried);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
  }
  // The count is printed and not checked, since timing alone decides how many kills fall inside
  // the rewrite.
  std::cout << "killed in place: " << copiesFinished << " of 12 left a copy to finish from\n";
}

// --- Signals and descriptors --------------------------------------------------------

TEST(Signals, EveryTerminatingSignalRemovesTheNewList) {
  ScratchDirectory directory;
  const std::string big = largeList();
  writeFile(directory.list(), big);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signalNumber));
    // The list is carried over from signal to signal. A run that finished before its signal leaves
    // it toggled, so the starting point is read anew.
    const std::string before = readFile(directory.list());
    RunningTool tool(directory.path(), {});
    const pid_t pid = toolStartedLast();
    const bool stopped = stopWhileBeside(pid, directory.path(), NewFileName);
    tool.sendSignal(signalNumber);
    // Continued after the signal was sent, so that the signal is waiting when the tool wakes. If
    // it was not stopped, it had already ended and needs no SIGCONT.
    if (stopped) kill(pid, SIGCONT);
    const ToolRun run = tool.wait();
    EXPECT_EQ(run.out, "");
    // Ended by the signal, the run left the list as it was; a run that was
    // past its last write when stopped, or done before its new file was
    // seen, replaced the list and says so with 0.
    const std::string now = readFile(directory.list());
    if (run.signal != 0) {
      EXPECT_EQ(run.signal, signalNumber);
      EXPECT_TRUE(now == before);
    } else {
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_TRUE(now == toggled(before, big, big + EntryLines));
    }
    EXPECT_EQ(directory.names(), justTheList());
  }
}

// Runs the tool as PID 1 of a new PID namespace, as a container does; the
// process in between passes the tool's status on as a shell would.
ToolOptions asInitOfANamespace() {
  ToolOptions options;
  options.inChild = [] {
    // The new namespace applies to children made afterwards, not to the caller. That is why a fork
    // follows: its child is PID 1 there.
    if (unshare(CLONE_NEWPID) != 0) _exit(124);
    const pid_t init = fork();
    // The child returns from the hook and goes on to become the tool, while the parent stays
    // behind to wait for it.
    if (init == 0) return;
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
    }
    // A tool that exits 5 gives 5; one ended by SIGTERM, signal 15, gives 143. The test sees this
    // process, not the tool, and so gets an exit status in both cases.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  };
  return options;
}

pid_t initOf(pid_t parent) {
  // The process in between may not have forked yet, so this waits until a child appears. The id
  // returned is the one in the test's own namespace, which is what kill and /proc need here.
  for (;;) {
    const auto children = childrenOf(parent);
    if (!children.empty()) return children.front();
    std::this_thread::yield();
  }
}

TEST(Signals, AsPid1ASignalStillEndsTheRunAfterCleaningUp) {
  NEEDS_ROOT("make a PID namespace");
  SKIP_UNDER_EMULATOR(
      "/proc/PID/syscall shows the emulator's own calls, by the build machine's numbers, so the "
      "test cannot see the tool as PID 1 wait for the lock");
  ScratchDirectory directory;
  {
    SCOPED_TRACE("while waiting for the lock");
    writeFile(directory.list(), List);
    const int held = open(directory.list().c_str(), O_RDONLY | O_CLOEXEC);
    // Taken through the test's own open file, so the tool's attempt conflicts with it. The lock is
    // held until the tool has ended, which keeps the tool from ever getting as far as writing.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunningTool tool(directory.path(), asInitOfANamespace());
    const pid_t init = initOf(toolStartedLast());
    // Waiting: the tool sleeps between tries.
    while (!sleeping(init)) std::this_thread::yield();
    // The kernel drops a SIGTERM sent to PID 1 unless the process handles or waits for it. The
    // default action cannot end the tool here, so it has to act on the signal and exit by itself.
    kill(init, SIGTERM);
    const ToolRun run = tool.wait();
    close(held);
    EXPECT_EQ(run.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(directory.list()), List);
    EXPECT_EQ(directory.names(), justTheList());
  }
  {
    SCOPED_TRACE("while writing the new list");
    const std::string big = largeList();
    writeFile(directory.list(), big);
    RunningTool tool(directory.path(), asInitOfANamespace());
    const pid_t init = initOf(toolStartedLast());
    // SIGSTOP from the parent namespace stops even PID 1, so the same way of catching the tool
    // works here.
    const bool stopped = stopWhileBeside(init, directory.path(), NewFileName);
    kill(init, SIGTERM);
    if (stopped) kill(init, SIGCONT);
    const ToolRun run = tool.wait();
    EXPECT_EQ(run.out, "");
    // On a busy machine the run may be past its last write when it is
    // stopped, or done before its new file is seen: the list is then
    // replaced, and the run says so with 0.
    const std::string now = readFile(directory.list());
    if (run.exitStatus == 0) {
      EXPECT_TRUE(now == big + EntryLines);
    } else {
      // A status other than 0 must come from the signal, and the signal can only have met a live
      // tool if it was stopped first. Otherwise the tool had already finished by itself.
      EXPECT_TRUE(stopped);
      EXPECT_EQ(run.exitStatus, 128 + SIGTERM);
      EXPECT_TRUE(now == big);
    }
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(Signals, OutputPipeWithoutReaderChangesNothingButTheReport) {
  ScratchDirectory directory;  // no list: code 2
  ToolOptions options;
  options.inChild = [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(124);
    // With no read end left, writing the report fails with EPIPE and raises SIGPIPE. The run must
    // not die of that signal, and must still return the code for the missing list.
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
  };
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 2);
}

TEST(StandardDescriptors, ClosedOnesNeverLeadToTheList) {
  NEEDS_ROOT("make an append-only directory");
  NEEDS_PROGRAM("/usr/bin/chattr", "e2fsprogs");
  struct Case {
    const char* name;
    bool appendOnlyDirectory;
    int status;
  } const cases[] = {{"a run that succeeds", false, 0}, {"a run that reports", true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), List);
    if (c.appendOnlyDirectory) {
      ASSERT_EQ(shell("chattr +a " + quoted(directory.path())), 0);
    }
    ToolOptions options;
    // New descriptors get the lowest free number, so with 0, 1 and 2 closed the list could be
    // opened as 1 or 2, and a report would be written into it. The second case forces a report for
    // that reason.
    options.inChild = [] {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    };
    const ToolRun run = runTool(directory.path(), options);
    // Taken off before the checks, since nothing in an append-only directory can be removed and
    // the scratch directory has to be cleaned up.
    if (c.appendOnlyDirectory) shell("chattr -a " + quoted(directory.path()));
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(readFile(directory.list()), c.status == 0 ? NewList : List);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

TEST(Limits, SmallStackIsEnough) {
  if (ADDON_TOGGLE_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs a stack of its own";
  for (const rlim_t stack : {512 * 1024, 128 * 1024}) {
    SCOPED_TRACE(stack);
    ScratchDirectory directory;
    std::string big = largeList();
    // Cuts the list after the first CR LF at or beyond byte 1,000,000, so it still ends with a
    // whole line and the entry follows directly.
    big.resize(big.find("\r\n", 1'000'000) + 2);
    writeFile(directory.list(), big);
    ToolOptions options;
    options.inChild = [stack] {
      // The soft and the hard limit are both lowered, so the tool cannot raise its stack again
      // unless it is privileged.
      const rlimit limit{stack, stack};
      setrlimit(RLIMIT_STACK, &limit);
    };
    const ToolRun run = runTool(directory.path(), options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(readFile(directory.list()) == big + EntryLines);
  }
}

// --- Leftovers -------------------------------------------------------------------

TEST(Leftovers, NewFilesOfDeadRunsAreRemovedAndNothingElse) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  // The first two names have the list's name and two numbers, and are to go. The third has no
  // numbers and the fourth belongs to another list, so both must stay with the list.
  for (const char* name : {".3rdparty.dat.addon-toggle.4242.0", ".3rdparty.dat.addon-toggle.17.3",
                           ".3rdparty.dat.addon-toggle.notes", ".other.dat.addon-toggle.1.1"})
    writeFile(directory.path() / name, "half a list");
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), NewList);
  EXPECT_EQ(directory.names(),
            (std::vector<std::string>{".3rdparty.dat.addon-toggle.notes",
                                      ".other.dat.addon-toggle.1.1", "3rdparty.dat"}));
}

TEST(Leftovers, KilledRunsNewFileIsRemovedByTheNextRun) {
  ScratchDirectory directory;
  const std::string big = largeList();
  writeFile(directory.list(), big);
  {
    RunningTool tool(directory.path(), {});
    ASSERT_TRUE(stopWhileBeside(toolStartedLast(), directory.path(), NewFileName));
    // SIGKILL ends a stopped process without a SIGCONT, so the tool gets no chance to go on or to
    // clean up.
    tool.sendSignal(SIGKILL);
    EXPECT_EQ(tool.wait().signal, SIGKILL);
  }
  // The list and the dead run's new file. This confirms that there really is something for the
  // next run to remove.
  EXPECT_EQ(directory.names().size(), 2u);
  EXPECT_TRUE(readFile(directory.list()) == big);
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_TRUE(readFile(directory.list()) == big + EntryLines);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(Leftovers, ListOrDirectoryThatKeepsFilesIsRefusedBeforeAnythingIsCreated) {
  NEEDS_ROOT("set file attributes");
  NEEDS_PROGRAM("/usr/bin/chattr", "e2fsprogs");
  struct Case {
    const char* name;
    const char* attribute;
    bool onDirectory;
  } const cases[] = {
      {"append-only directory", "a", true},
      {"append-only list", "a", false},
      {"immutable list", "i", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), List);
    const fs::path target = c.onDirectory ? directory.path() : directory.list();
    ASSERT_EQ(shell(std::string("chattr +") + c.attribute + " " + quoted(target)), 0);
    const ToolRun run = runTool(directory.path());
    // The names are taken while the attribute is still set. An append-only directory lets files be
    // created but not removed, so a file the tool had tried out there would be stuck and show up
    // here.
    const auto names = directory.names();
    shell(std::string("chattr -") + c.attribute + " " + quoted(target));
    expectFailure(run, 5, CheckSite::OpenForWriting);
    EXPECT_EQ(readFile(directory.list()), List);
    EXPECT_EQ(names, justTheList());
  }
}

// --- Names the system resolves ------------------------------------------------------

class ProtectedSymlinks {
 public:
  // The old value is read before the new one is set. The setting belongs to the whole system, so
  // the destructor puts it back even when an assertion ends the test early.
  ProtectedSymlinks() : before_(readFile("/proc/sys/fs/protected_symlinks")) {
    set_ = shell("sysctl -q -w fs.protected_symlinks=1") == 0;
  }
  ~ProtectedSymlinks() {
    // The first character is the value without the line end that the file in /proc adds. If the
    // setting could not be changed, there is nothing to restore.
    if (set_) shell("sysctl -q -w fs.protected_symlinks=" + before_.substr(0, 1));
  }
  bool set() const { return set_; }

 private:
  std::string before_;
  bool set_ = false;
};

TEST(Links, LinkTheSystemRefusesToFollowFailsAtOnce) {
  NEEDS_ROOT("set fs.protected_symlinks");
  ProtectedSymlinks protection;
  if (!protection.set()) GTEST_SKIP() << "cannot set fs.protected_symlinks here";
  ScratchDirectory directory;
  const fs::path target = directory.path() / "host.lst";
  writeFile(target, List);
  fs::create_symlink(target, directory.list());
  // lchown changes the link itself; chown would follow it and give away host.lst instead.
  ASSERT_EQ(lchown(directory.list().c_str(), OtherUser, OtherGroup), 0);
  // In a sticky directory that everybody may write to, the protection lets a link be followed if
  // it belongs to the follower or to the directory's owner. Here both are root and the link is
  // user 4321's, so even root is refused.
  ASSERT_EQ(chmod(directory.path().c_str(), 01777), 0);
  expectFailure(runTool(directory.path()), 5, CheckSite::OpenForReading);
  EXPECT_EQ(readFile(target), List);
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "host.lst"}));
}

// Directories nested deeper than any path may be long, walked one name at a time.
class DeepDirectory {
 public:
  // 48 names of 100 letters with their slashes make 4848 bytes, more than the 4096 a path may have
  // on Linux.
  static constexpr int Depth = 48;
  explicit DeepDirectory(const fs::path& top) : top_(top) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < Depth; ++level) {
      mkdirat(fd, Name.c_str(), 0755);
      const int next = openat(fd, Name.c_str(), O_RDONLY | O_DIRECTORY);
      // Each level is opened relative to the one above, which is then closed, so one descriptor is
      // enough for the whole descent. The last one is kept as deepest_ and stays open as long as
      // the object does.
      close(fd);
      fd = next;
    }
    deepest_ = fd;
  }
  ~DeepDirectory() {
    close(deepest_);
    // Removal starts again from the top. The object must be declared after the ScratchDirectory it
    // stands in, so that it is destroyed first and leaves that directory without the deep tree.
    removeBelow(open(top_.c_str(), O_RDONLY | O_DIRECTORY), 0);
  }
  int fd() const { return deepest_; }
  static void enter() {
    // Runs in the child before the tool starts and expects to be in the top directory. It goes
    // down one short name at a time, since a single chdir with the whole path would be refused as
    // too long.
    for (int level = 0; level < Depth; ++level)
      if (chdir(Name.c_str()) != 0) _exit(126);
  }
  std::string read(const char* name) const {
    const int fd = openat(deepest_, name, O_RDONLY);
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    close(fd);
    return bytes;
  }
  void write(const char* name, const std::string& bytes) const {
    const int fd = openat(deepest_, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    // Opens the directory afresh, because closedir also closes the descriptor it was given and
    // deepest_ has to stay usable. It also starts the listing at the first entry.
    DIR* listing = fdopendir(openat(deepest_, ".", O_RDONLY | O_DIRECTORY));
    // Names that begin with a dot are left out up to two characters long, which covers "." and
    // "..". The tool's own hidden files are longer, so leftovers are still reported.
    while (const dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.' || std::strlen(entry->d_name) > 2) names.push_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static void removeBelow(int fd, int level) {
    DIR* listing = fdopendir(fd);
    // The names are collected before anything is removed, so that the deletions do not disturb the
    // listing in progress.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    // A nested directory is emptied first and then removed with AT_REMOVEDIR, which fails on one
    // that still holds something. The listing owns fd, so it stays open until the work below it is
    // done.
    for (const auto& name : names) {
      if (name == Name && level < Depth)
        removeBelow(openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY), level + 1);
      unlinkat(dirfd(listing), name.c_str(), name == Name ? AT_REMOVEDIR : 0);
    }
    closedir(listing);
  }
  static inline const std::string Name = std::string(100, 'd');
  fs::path top_;
  int deepest_ = -1;
};

TEST(Links, LinkedListDeeperThanAnyPath) {
  ScratchDirectory directory;
  DeepDirectory deep(directory.path());
  deep.write("host.lst", List);
  // The link is relative, so it has to be resolved from the directory it stands in. No absolute
  // path to its target could be passed to the system in one piece.
  ASSERT_EQ(symlinkat("host.lst", deep.fd(), "3rdparty.dat"), 0);
  ToolOptions options;
  options.inChild = DeepDirectory::enter;
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(deep.read("host.lst"), NewList);
  char target[64] = {};
  // readlinkat adds no zero byte. The array starts zeroed and one byte is held back, so target is
  // a proper string for the comparison, which shows the link itself was not replaced by a file.
  EXPECT_GT(readlinkat(deep.fd(), "3rdparty.dat", target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "host.lst");
  EXPECT_EQ(deep.names(), (std::vector<std::string>{"3rdparty.dat", "host.lst"}));
}

}  // namespace
