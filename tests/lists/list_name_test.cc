// The list under the name a DOS program gave it: DOS and Windows ignore case,
// so a host run in DOSBox on a directory of this system (which writes names
// in upper case), or a list copied from such a disk, leaves 3RDPARTY.DAT or
// 3rdParty.Dat. The list is found under any case of its name, toggled under
// that name, and every file of the run beside it follows the name; two such
// names without the exact one are refused before anything is created. Also:
// whatever stands under a name the tool would open, if it is not a regular
// file, is refused with code 5.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

constexpr int AmbiguousListName = 52;
const std::string List = "game.exe\r\nother.exe /x\r\n";
const std::string OtherList = "another.exe\r\n";

// What a directory holds: each name and its bytes (a link by its target).
std::map<std::string, std::string> contentsOf(const fs::path& directory) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      contents[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      contents[name] = readFile(entry.path());
    else
      contents[name] = "(not a file)";
  }
  return contents;
}

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST(ListName, AnyCaseOfTheNameIsTheListAndKeepsItsName) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;  // after one run; a second gives before back
  } const cases[] = {
      {"upper case, as DOSBox writes it",
       {{"3RDPARTY.DAT", List}},
       {{"3RDPARTY.DAT", List + EntryLines}}},
      {"mixed case", {{"3rdParty.Dat", List}}, {{"3rdParty.Dat", List + EntryLines}}},
      {"the exact name beside another case: the exact one is the list",
       {{"3rdparty.dat", List}, {"3RDPARTY.DAT", OtherList}},
       {{"3rdparty.dat", List + EntryLines}, {"3RDPARTY.DAT", OtherList}}},
      {"names that only look alike are not the list",
       {{"3RDPARTY.DAT", List},
        {"3rdparty.dat.bak", OtherList},
        {"x3rdparty.dat", OtherList},
        {"3rdparty.da", OtherList}},
       {{"3RDPARTY.DAT", List + EntryLines},
        {"3rdparty.dat.bak", OtherList},
        {"x3rdparty.dat", OtherList},
        {"3rdparty.da", OtherList}}},
      {"a dead run's new file of the found name goes, one of another name stays",
       {{"3RDPARTY.DAT", List},
        {".3RDPARTY.DAT.addon-toggle.99999.0", "half"},
        {".3rdparty.dat.addon-toggle.99999.0", OtherList}},
       {{"3RDPARTY.DAT", List + EntryLines}, {".3rdparty.dat.addon-toggle.99999.0", OtherList}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    for (const auto& [name, bytes] : c.before) writeFile(directory.path() / name, bytes);
    const ToolRun first = runTool(directory.path());
    EXPECT_EQ(first.exitStatus, 0) << first.out;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(contentsOf(directory.path()), c.after);
    const ToolRun second = runTool(directory.path());
    EXPECT_EQ(second.exitStatus, 0) << second.out;
    std::map<std::string, std::string> toggledBack = c.after;
    for (auto& [name, bytes] : toggledBack) {
      const auto before = c.before.find(name);
      if (before != c.before.end()) bytes = before->second;
    }
    EXPECT_EQ(contentsOf(directory.path()), toggledBack);
  }
}

TEST(ListName, TwoOtherCasesWithoutTheExactNameAreRefusedBeforeAnythingIsCreated) {
  const std::vector<std::vector<std::string>> cases = {
      {"3RDPARTY.DAT", "3rdParty.Dat"},
      {"3RDPARTY.DAT", "3rdparty.DAT", "3rdParty.dat"},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front() + " and " + names.back());
    ScratchDirectory directory;
    for (const std::string& name : names) writeFile(directory.path() / name, List);
    const auto before = contentsOf(directory.path());
    expectFailure(runTool(directory.path()), AmbiguousListName, CheckSite::OpenForReading);
    EXPECT_EQ(contentsOf(directory.path()), before);
  }
}

TEST(ListName, ExactNameThatLeadsNowhereIsTheMissingListNotAnotherCase) {
  ScratchDirectory directory;
  fs::create_symlink("gone.dat", directory.list());
  writeFile(directory.path() / "3RDPARTY.DAT", List);
  const auto before = contentsOf(directory.path());
  expectFailure(runTool(directory.path()), 2, CheckSite::OpenForReading);
  EXPECT_EQ(contentsOf(directory.path()), before);
}

TEST(ListName, LinkNamedInAnotherCaseLeadsOnToTheFileItNames) {
  ScratchDirectory directory;
  fs::create_directory(directory.path() / "data");
  writeFile(directory.path() / "data" / "LIST.TXT", List);
  fs::create_symlink("data/LIST.TXT", directory.path() / "3RDPARTY.DAT");
  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_TRUE(fs::is_symlink(directory.path() / "3RDPARTY.DAT"));
  EXPECT_EQ(readFile(directory.path() / "data" / "LIST.TXT"), List + EntryLines);
  EXPECT_EQ(namesIn(directory.path() / "data"), std::vector<std::string>{"LIST.TXT"});
  EXPECT_EQ(directory.names(), std::vector<std::string>({"3RDPARTY.DAT", "data"}));
}

TEST(ListName, InPlaceRewriteOfAnUpperCaseListFollowsItsName) {
  ScratchDirectory directory;
  const fs::path list = directory.path() / "3RDPARTY.DAT";
  writeFile(list, List);
  fs::create_hard_link(list, directory.path() / "backup.dat");
  const ino_t inode = inodeOf(list);
  // A dead run's complete copy, left as the copy of the list under its own
  // name, would be finished first; one under the lower-case name is another
  // list's and must not be touched.
  writeFile(directory.path() / ".3rdparty.dat.addon-toggle.copy", OtherList);
  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(inodeOf(list), inode);
  EXPECT_EQ(readFile(directory.path() / "backup.dat"), List + EntryLines);
  EXPECT_EQ(directory.names(), std::vector<std::string>({".3rdparty.dat.addon-toggle.copy",
                                                         "3RDPARTY.DAT", "backup.dat"}));
}

// The directory is read once more only when the exact name is missing: a run
// on an ordinary list opens no more directories than it did.
TEST(ListName, DirectoryIsListedOnceMoreOnlyWhenTheExactNameIsMissing) {
  const auto listingsFor = [](const std::string& name) {
    ScratchDirectory directory;
    writeFile(directory.path() / name, List);
    const fs::path log =
        directory.path().parent_path() / (directory.path().filename().string() + ".log");
    ToolOptions options;
    options.program = ADDON_TOGGLE_FAULTY_PATH;
    options.environment = {"ADDON_TOGGLE_FAULT_LOG=" + log.string()};
    EXPECT_EQ(runTool(directory.path(), options).exitStatus, 0);
    const std::vector<LoggedCall> calls = readLog(log);
    fs::remove(log);
    // A listing is a run of getdents64 calls, read until one finds no more.
    std::size_t listings = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
      listings += calls[i].name == "getdents64" && (i == 0 || calls[i - 1].name != "getdents64");
    return listings;
  };
  const auto exact = listingsFor("3rdparty.dat");
  EXPECT_EQ(listingsFor("3RDPARTY.DAT"), exact + 1);
}

// --- Whatever is not a regular file -----------------------------------------

void makeSocket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound by a short relative name: a scratch path may be longer than sun_path.
  const fs::path here = fs::current_path();
  fs::current_path(path.parent_path());
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.filename().c_str());
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(here);
  close(fd);
  ASSERT_EQ(bound, 0) << path;
}

struct NotAFile {
  const char* what;
  std::function<void(const fs::path&)> make;
  bool needsRoot = false;
};

const std::vector<NotAFile>& notFiles() {
  static const std::vector<NotAFile> kinds = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"socket", makeSocket},
      {"link to a file", [](const fs::path& p) { fs::create_symlink("elsewhere.dat", p); }},
      {"link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
      {"device without a driver",
       [](const fs::path& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0644, makedev(240, 77)), 0); },
       true},
  };
  return kinds;
}

// Anything but a file under a name the tool uses is nobody's copy: it is
// passed by, unopened, and every run toggles, by rename and in place (a
// second name), whether it stands under the copy's name or a dead run's.
TEST(NotARegularFile, UnderTheToolsNamesIsPassedByAndLeftAlone) {
  for (const char* name : {".3rdparty.dat.addon-toggle.copy", ".3rdparty.dat.addon-toggle.1.0"}) {
    for (const bool secondName : {false, true}) {
      for (const NotAFile& kind : notFiles()) {
        SCOPED_TRACE(std::string(kind.what) + " under " + name +
                     (secondName ? ", in place" : ", by rename"));
        if (kind.needsRoot && !runningAsRoot()) continue;
        ScratchDirectory directory;
        writeFile(directory.list(), List);
        if (secondName) fs::create_hard_link(directory.list(), directory.path() / "backup.dat");
        writeFile(directory.path() / "elsewhere.dat", OtherList);
        kind.make(directory.path() / name);
        auto expected = contentsOf(directory.path());
        for (const std::string& list : {List + EntryLines, List}) {
          const ToolRun run = runTool(directory.path());
          EXPECT_EQ(run.exitStatus, 0) << run.out;
          expected["3rdparty.dat"] = list;
          if (secondName) expected["backup.dat"] = list;
          EXPECT_EQ(contentsOf(directory.path()), expected);
        }
      }
    }
  }
}

// A file of a tebibyte (sparse) under the copy's name, with no mark on the
// list, is nobody's copy: it is removed unread, and the run toggles (reading
// it would outlast the test's time limit by hours).
TEST(NotARegularFile, AHugeFileUnderTheCopysNameIsRemovedUnread) {
  ScratchDirectory directory;
  writeFile(directory.list(), List);
  fs::create_hard_link(directory.list(), directory.path() / "backup.dat");
  const fs::path huge = directory.path() / ".3rdparty.dat.addon-toggle.copy";
  writeFile(huge, "");
  std::error_code error;
  fs::resize_file(huge, std::uintmax_t{1} << 40, error);
  if (error) GTEST_SKIP() << "no file of a tebibyte here: " << error.message();
  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), List + EntryLines);
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "backup.dat"}));
}

TEST(NotARegularFile, UnderTheListsNameIsRefusedWithCode5) {
  for (const NotAFile& kind : notFiles()) {
    if (std::string(kind.what).rfind("link", 0) == 0) continue;  // links lead on
    SCOPED_TRACE(kind.what);
    if (kind.needsRoot && !runningAsRoot()) continue;
    ScratchDirectory directory;
    kind.make(directory.list());
    expectFailure(runTool(directory.path()), 5, CheckSite::OpenForReading);
    EXPECT_EQ(directory.names(), justTheList());
  }
}

// --- A list DOSBox made --------------------------------------------------------

// One start of DOSBox, without a display, with the directory as drive C:,
// running the commands there.
bool runInDosbox(const fs::path& drive, const std::vector<std::string>& commands) {
  const fs::path work = drive.parent_path() / (drive.filename().string() + ".dosbox");
  fs::create_directories(work);
  std::string conf =
      "[sdl]\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncore=normal\ncycles=max\n"
      "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
      "[midi]\nmpu401=none\n[autoexec]\nmount c \"" +
      drive.string() + "\"\nc:\n";
  for (const std::string& command : commands) conf += command + "\n";
  conf += "exit\n";
  writeFile(work / "dosbox.conf", conf);
  const std::string command =
      "cd '" + work.string() + "' && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME='" +
      work.string() + "' timeout 60 dosbox -conf dosbox.conf -exit " + ">dosbox.log 2>&1";
  const int status = std::system(command.c_str());
  fs::remove_all(work);
  return status == 0;
}

TEST(ListName, ListMadeByDosboxIsToggledAndReadBackThere) {
  if (access("/usr/bin/dosbox", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/dosbox (Debian package dosbox)";
  ScratchDirectory directory;
  const fs::path drive = directory.path() / "c";
  fs::create_directory(drive);
  ASSERT_TRUE(
      runInDosbox(drive, {"echo game.exe> 3rdparty.dat", "echo other.exe /x>> 3rdparty.dat"}));
  ASSERT_EQ(namesIn(drive), std::vector<std::string>{"3RDPARTY.DAT"});
  ASSERT_EQ(readFile(drive / "3RDPARTY.DAT"), List);

  const ToolRun run = runTool(drive);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(namesIn(drive), std::vector<std::string>{"3RDPARTY.DAT"});

  // Read back by DOS under the name it knows: what it sees is the new list.
  ASSERT_TRUE(runInDosbox(drive, {"copy 3rdparty.dat seen.txt"}));
  EXPECT_EQ(readFile(drive / "SEEN.TXT"), List + EntryLines);
  EXPECT_EQ(readFile(drive / "3RDPARTY.DAT"), List + EntryLines);
}

}  // namespace
