// A large list on file systems that clone (xfs with reflink, btrfs), each on
// a loop image: the new list starts as a clone, only what changes is written,
// and what it keeps is what the run read, whatever a writer that ignores the
// lock does to the list meanwhile. Needs root and the images' tools, and
// skips with the reason without them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tests/models/reference_toggle.h"
#include "tests/support/test_support.h"

namespace {

using namespace test_support;

struct CloningKind {
  const char* name;
  const char* make;  // makes the image named last
};

void PrintTo(const CloningKind& kind, std::ostream* out) { *out << kind.name; }

const CloningKind CloningKinds[] = {
    {"xfs", "mkfs.xfs -q -f -m reflink=1"},
    // Data and metadata sharing their room, so that what it has free is what
    // a file can take.
    {"btrfs", "mkfs.btrfs -q -f --mixed"},
};

int shell(const std::string& command) { return std::system(command.c_str()); }

// An image of kind, loop-mounted below scratch; why() is why it is not.
class CloningImage {
 public:
  CloningImage(const ScratchDirectory& scratch, const CloningKind& kind)
      : root_(scratch.path() / "mnt") {
    if (!runningAsRoot()) {
      why_ = "needs root to mount a loop image (CI runs as root)";
      return;
    }
    const std::string image = (scratch.path() / "image").string();
    fs::create_directory(root_);
    if (shell("truncate -s 300M '" + image + "' && " + kind.make + " '" + image +
              "' >/dev/null 2>&1") != 0) {
      why_ = std::string("cannot make a ") + kind.name + " image (tools/setup core)";
      return;
    }
    mounted_ = shell("mount -o loop '" + image + "' '" + root_.string() + "' 2>/dev/null") == 0;
    if (!mounted_) why_ = std::string("cannot mount a ") + kind.name + " image";
  }
  ~CloningImage() {
    if (mounted_ && umount(root_.c_str()) != 0) umount2(root_.c_str(), MNT_DETACH);
  }
  CloningImage(const CloningImage&) = delete;
  CloningImage& operator=(const CloningImage&) = delete;

  const std::string& why() const { return why_; }
  bool mounted() const { return mounted_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  bool mounted_ = false;
  std::string why_;
};

// Lines of 41 bytes, about size in all.
std::string plainLines(std::size_t size) {
  std::string lines;
  for (std::size_t i = 0; lines.size() < size; ++i) {
    std::string line = "game number " + std::to_string(i);
    line.resize(39, ' ');
    lines += line + "\r\n";
  }
  return lines;
}

ToolOptions logged(const fs::path& log) {
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  options.environment.push_back("ADDON_TOGGLE_FAULT_LOG=" + log.string());
  return options;
}

// Whether the run cloned the list into its new list: an ioctl on the new
// list after the unnamed clone was made (the ones before it ask its flags).
bool cloned(const std::vector<LoggedCall>& calls) {
  bool cloneMade = false;
  for (const LoggedCall& call : calls) {
    if (call.name == "openat" && call.file == "clone" && call.succeeded()) cloneMade = true;
    if (cloneMade && call.name == "ioctl" && call.file == "new" && call.succeeded()) return true;
  }
  return false;
}

bool readTheClone(const fs::path& log) {
  for (const LoggedCall& call : readLog(log))
    if (call.name == "read" && call.file == "clone") return true;
  return false;
}

// The list of one case, in directory "case" of the image.
fs::path placeList(const CloningImage& image, const std::string& list) {
  const fs::path directory = image.root() / "case";
  fs::remove_all(directory);
  fs::create_directory(directory);
  writeFile(directory / "3rdparty.dat", list);
  return directory;
}

class ClonedNewList : public testing::TestWithParam<CloningKind> {};

// Every way a list may differ from its new one, from its first byte to its
// last, where it gets longer as it goes (a CR alone gets its LF) and where it
// ends early (Ctrl-Z): the new list is what the reference toggle makes, and
// the run cloned it rather than write it whole.
TEST_P(ClonedNewList, HoldsTheToggledListWhereverItDiffers) {
  ScratchDirectory scratch;
  CloningImage image(scratch, GetParam());
  if (!image.mounted()) GTEST_SKIP() << image.why();
  const std::string body = plainLines(3'000'000);
  const std::string half = body.substr(0, body.size() / 2);
  std::string bareCarriageReturns = body;
  for (std::size_t at = bareCarriageReturns.size() / 3; at < bareCarriageReturns.size(); ++at)
    if (bareCarriageReturns[at] == '\n') bareCarriageReturns[at] = 'x';
  const struct {
    const char* what;
    std::string list;
  } cases[] = {
      {"no entry: appended", body},
      {"entry first", EntryLines + body},
      {"entry half way", half + EntryLines + body.substr(half.size())},
      {"entry last", body + EntryLines},
      {"no CR LF at the end", body + "last line"},
      {"CRs alone from a third on", bareCarriageReturns},
      {"Ctrl-Z half way", half + "\x1a" + body},
      {"empty lines half way", half + "\r\n\r\n" + body.substr(half.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path directory = placeList(image, c.list);
    const fs::path log = scratch.path() / "calls.log";
    fs::remove(log);
    const ToolRun run = runTool(directory, logged(log));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(readFile(directory / "3rdparty.dat") == reference::toggled(c.list));
    EXPECT_EQ(namesIn(directory), justTheList());
    EXPECT_TRUE(cloned(readLog(log))) << "the new list was not cloned";
  }
}

// Every call of a run that clones failing in turn, once, with EIO: a run
// that reports success (or a failure at 0090) has the new list, one that
// reports another failure the old list, and nothing is left beside it. The entry stands half way,
// so that the run both keeps and writes.
TEST_P(ClonedNewList, AnyCallFailingLeavesTheOldListOrGivesTheNewOne) {
  ScratchDirectory scratch;
  CloningImage image(scratch, GetParam());
  if (!image.mounted()) GTEST_SKIP() << image.why();
  const std::string body = plainLines(3'000'000);
  const std::string list = body.substr(0, 41 * 24'000) + EntryLines + body.substr(41 * 24'000);
  const fs::path log = scratch.path() / "calls.log";
  const fs::path directory = placeList(image, list);
  ASSERT_EQ(runTool(directory, logged(log)).exitStatus, 0);
  const std::vector<LoggedCall> clean = readLog(log);
  ASSERT_TRUE(cloned(clean));
  const int calls = static_cast<int>(clean.size());
  for (int failing = 1; failing <= calls; ++failing) {
    SCOPED_TRACE("call " + std::to_string(failing) + " fails");
    placeList(image, list);
    fs::remove(log);
    ToolOptions options = logged(log);
    options.environment.push_back("ADDON_TOGGLE_FAULT=" + std::to_string(failing) + " EIO once");
    const ToolRun run = runTool(directory, options);
    const std::string now = readFile(directory / "3rdparty.dat");
    // Reported at 0090, the new list is in place and only making that
    // durable failed.
    if (run.exitStatus == 0 || run.out.find(" at 0000:0090.") != std::string::npos) {
      EXPECT_TRUE(now == reference::toggled(list)) << run.out;
    } else {
      EXPECT_TRUE(now == list) << run.out;
    }
    EXPECT_EQ(namesIn(directory), justTheList()) << run.out;
  }
}

// A writer that ignores the lock changes the list right after the run
// cloned it, before it read a byte: the entry put in the middle, every byte
// of the end changed. The new list is the toggle of the list as the run
// cloned it, with none of those bytes.
TEST_P(ClonedNewList, KeepsNoByteWrittenIntoTheListAfterTheClone) {
  ScratchDirectory scratch;
  CloningImage image(scratch, GetParam());
  if (!image.mounted()) GTEST_SKIP() << image.why();
  const std::string list = plainLines(3'000'000);
  const fs::path directory = placeList(image, list);
  const fs::path path = directory / "3rdparty.dat";
  const fs::path log = scratch.path() / "calls.log";
  const auto [run, caught] = catchRun(
      directory, logged(log), [&] { return cloned(readLog(log)); },
      [&](RunningTool&) {
        const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string tail(list.size() / 2, 'z');
        EXPECT_EQ(pwrite(writer, EntryLines.data(), EntryLines.size(), 41 * 1000),
                  static_cast<ssize_t>(EntryLines.size()));
        EXPECT_EQ(pwrite(writer, tail.data(), tail.size(), static_cast<off_t>(list.size() / 2)),
                  static_cast<ssize_t>(tail.size()));
        close(writer);
        return true;
      });
  ASSERT_TRUE(caught) << "the run never cloned the list";
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_TRUE(readFile(path) == reference::toggled(list)) << "bytes read after the clone";
}

// SIGTERM while a cloned list is read whose change comes last, so that the
// new list keeps every byte it holds and writes none: the run still ends by
// the signal before the list is replaced, as it would after its next write,
// and leaves the list as it was with nothing beside it.
TEST_P(ClonedNewList, EndsByASignalThatCameWhileNothingWasWritten) {
  ScratchDirectory scratch;
  CloningImage image(scratch, GetParam());
  if (!image.mounted()) GTEST_SKIP() << image.why();
  const std::string list = plainLines(3'000'000) + EntryLines;
  const fs::path directory = placeList(image, list);
  const fs::path path = directory / "3rdparty.dat";
  const fs::path log = scratch.path() / "calls.log";
  const auto [run, caught] = catchRun(
      directory, logged(log), [&] { return readTheClone(log); },
      [](RunningTool& tool) {
        tool.sendSignal(SIGTERM);
        return true;
      });
  ASSERT_TRUE(caught) << "the run never read a clone";
  EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
  EXPECT_TRUE(readFile(path) == list);
  EXPECT_EQ(namesIn(directory), justTheList());
}

std::uint64_t freeBytes(const fs::path& directory) {
  struct statvfs info {};
  return statvfs(directory.c_str(), &info) == 0 ? std::uint64_t{info.f_bavail} * info.f_frsize : 0;
}

// Fills the file system of directory but for about room bytes (less than
// twice that), with smaller pieces where a file system takes less than it
// says is free.
bool leaveRoom(const fs::path& directory, std::uint64_t room) {
  const int filler = open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (filler < 0) return false;
  off_t end = 0;
  for (std::uint64_t piece = freeBytes(directory); piece >= 64 * 1024;) {
    const std::uint64_t free = freeBytes(directory);
    if (free <= room) break;
    piece = std::min(piece, free - room);
    if (fallocate(filler, 0, end, static_cast<off_t>(piece)) == 0) {
      end += static_cast<off_t>(piece);
    } else {
      piece /= 2;
    }
  }
  close(filler);
  return freeBytes(directory) < 2 * room;
}

// A list that cannot be renamed over once the run has cloned it (a mount on
// it) is written in place from the clone, which first takes blocks of its
// own: on xfs, whose overwrites take no new room otherwise, a copy sharing
// the list's blocks would make the list's own rewrite need room no one made,
// and with little room left it would fail half way, the list changed.
TEST_P(ClonedNewList, IsWrittenInPlaceWhenTheRenameIsRefusedAfterTheClone) {
  const struct {
    const char* what;
    bool scarce;  // room for less than the list once it is cloned
  } cases[] = {{"room enough", false}, {"room for less than the list", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    CloningImage image(scratch, GetParam());
    if (!image.mounted()) GTEST_SKIP() << image.why();
    const std::string list = EntryLines + plainLines(3'000'000);
    const fs::path directory = placeList(image, list);
    const fs::path path = directory / "3rdparty.dat";
    const fs::path log = scratch.path() / "calls.log";
    bool mounted = false;
    const ToolRun run = catchRun(
                            directory, logged(log), [&] { return cloned(readLog(log)); },
                            [&](RunningTool&) {
                              mounted =
                                  mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
                              EXPECT_TRUE(mounted) << "cannot bind-mount the list on itself";
                              if (c.scarce) {
                                EXPECT_TRUE(leaveRoom(image.root(), list.size() / 2))
                                    << freeBytes(image.root()) << " bytes free";
                              }
                              return true;
                            })
                            .first;
    if (mounted) umount(path.c_str());
    fs::remove(image.root() / "filler");
    bool wroteInPlace = false;
    for (const LoggedCall& call : readLog(log))
      if (call.name == "pwrite" && call.file == "list" && call.succeeded()) wroteInPlace = true;
    if (c.scarce) {
      // Refused before the list changed: never at 0090.
      EXPECT_NE(run.exitStatus, 0);
      EXPECT_EQ(run.out.find(" at 0000:0090."), std::string::npos) << run.out;
      EXPECT_FALSE(wroteInPlace) << run.out;
      EXPECT_TRUE(readFile(path) == list) << run.out << ": the list changed";
    } else {
      EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
      EXPECT_TRUE(readFile(path) == reference::toggled(list));
      EXPECT_TRUE(wroteInPlace) << "the list was not written in place";
    }
    EXPECT_EQ(namesIn(directory), justTheList());
  }
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, ClonedNewList, testing::ValuesIn(CloningKinds),
                         [](const testing::TestParamInfo<CloningKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
