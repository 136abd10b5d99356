// Lists on Windows that are more than a plain file: one with a second name (a
// hard link), one with an access control list of its own or attributes, one
// that a dead run was writing in place, and what dead runs left beside it. All
// on real files, under wine as on Windows; only failing every call in turn on
// a hard-linked list goes through the faulty tool.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/models/reference_toggle.h"
#include "tests/support/forged_copy.h"
#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

const std::string CopyName = ".3rdparty.dat.addon-toggle.copy";
const std::string MarkStream = ":addon-toggle.copy";
constexpr int SharingViolation = 32;
constexpr int AmbiguousListName = 52;

// A second name for the list; false where the file system has no hard links.
bool hardLinked(const fs::path& list, const fs::path& secondName) {
  return CreateHardLinkW(secondName.c_str(), list.c_str(), nullptr) != FALSE;
}

BY_HANDLE_FILE_INFORMATION fileInformation(const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return info;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  const BY_HANDLE_FILE_INFORMATION x = fileInformation(a);
  const BY_HANDLE_FILE_INFORMATION y = fileInformation(b);
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The list's access control list as text, or "" where it cannot be read.
std::string daclOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  LPSTR text = nullptr;
  std::string dacl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    dacl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return dacl;
}

DWORD setDacl(const fs::path& path, const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = path.wstring();
  const DWORD error = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return error;
}

// Toggling a list with two names changes the one file both names mean: written
// in place, it keeps its second name, its file index and its link count. The
// table grows the list and shrinks it (the list is then cut).
struct LinkedCase {
  const char* name;
  std::string before;
  bool secondNameElsewhere;  // the second name in another directory
};

const LinkedCase linkedCases[] = {
    {"adding the entry, second name beside it", SampleList, false},
    {"removing the entry, second name beside it", SampleList + EntryLines + "last\r\n", false},
    {"adding the entry, second name in another directory", SampleList, true},
    {"removing a long list's entry", std::string(200'000, 'x') + "\r\n" + EntryLines, false},
};

TEST(HardLinkedList, IsWrittenInPlaceAndBothNamesSeeTheNewList) {
  for (const LinkedCase& c : linkedCases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    ScratchDirectory elsewhere;
    const fs::path secondName =
        (c.secondNameElsewhere ? elsewhere.path() : directory.path()) / "host.lst";
    writeFile(directory.list(), c.before);
    if (!hardLinked(directory.list(), secondName))
      GTEST_SKIP() << "cannot create hard links here: error " << GetLastError();
    const std::vector<std::string> names = directory.names();

    std::string expected = c.before;
    for (int number = 1; number <= 2; ++number) {
      SCOPED_TRACE("run " + std::to_string(number));
      expected = reference::toggled(expected);
      const ToolRun run = runTool(directory.path());
      ASSERT_EQ(run.exitStatus, 0) << run.out;
      EXPECT_EQ(readFile(directory.list()), expected);
      EXPECT_EQ(readFile(secondName), expected);
      EXPECT_TRUE(sameFile(directory.list(), secondName)) << "the names were parted";
      EXPECT_EQ(fileInformation(directory.list()).nNumberOfLinks, 2u);
      EXPECT_EQ(directory.names(), names);
    }
  }
}

// A copy beside the list is written into it only when its record proves it
// whole and made for this list as it stands. Anything else under its name is
// refused, and the list and the copy stay as they are for someone to look at.
TEST(InterruptedInPlace, ACopyThatIsNotWholeIsNeverWrittenIntoTheList) {
  const std::string newList = SampleList + EntryLines;
  struct Case {
    const char* name;
    std::string copy;
  };
  const Case cases[] = {
      {"a copy with no record", newList},
      {"an empty copy", ""},
      {"a copy cut short", newList.substr(0, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    const fs::path secondName = directory.path() / "host.lst";
    writeFile(directory.list(), SampleList);
    const bool linked = hardLinked(directory.list(), secondName);
    writeFile(directory.path() / CopyName, c.copy);

    const ToolRun run = runTool(directory.path());
    EXPECT_EQ(run.exitStatus, 13);
    EXPECT_EQ(run.out, reportFor(13, CheckSite::OpenForReading));
    EXPECT_EQ(readFile(directory.list()), SampleList);
    if (linked) {
      EXPECT_TRUE(sameFile(directory.list(), secondName));
    }
    EXPECT_EQ(readFile(directory.path() / CopyName), c.copy);
  }
}

// Windows matches names without regard to case: a list a DOS program named
// in upper case, or someone in mixed case, is found and keeps its own name,
// and a second name of it is written in place under that name too.
TEST(ListName, AnyCaseIsFoundAndKept) {
  for (const char* name : {"3RDPARTY.DAT", "3rdParty.Dat"}) {
    SCOPED_TRACE(name);
    ScratchDirectory directory;
    writeFile(directory.path() / name, SampleList);
    ToolRun run = runTool(directory.path());
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(directory.names(), std::vector<std::string>{name});
    EXPECT_EQ(readFile(directory.path() / name), reference::toggled(SampleList));
    const fs::path secondName = directory.path() / "host.lst";
    if (!hardLinked(directory.path() / name, secondName)) continue;
    run = runTool(directory.path());
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{name, "host.lst"}));
    EXPECT_EQ(readFile(secondName), SampleList);
  }
}

// Windows XP and Server 2003 have no GetFinalPathNameByHandleW; there the
// list's place is found from its name. The faulty tool, told to run as there,
// shows that a list in any case keeps its name, that one with a second name is
// written in place under both, and that a failure while finding the place
// leaves the list as it was and nothing beside it.
TEST(BeforeVista, TheListIsFoundByItsNameAndKeepsIt) {
  ScratchDirectory logs;
  int runs = 0;
  const auto runAsBeforeVista = [&](const fs::path& directory, const std::string& fault) {
    const fs::path log = logs.path() / ("log" + std::to_string(runs++));
    ToolOptions options;
    options.program = ADDON_TOGGLE_FAULTY_PATH;
    options.environment = {"ADDON_TOGGLE_BEFORE_VISTA=1", "ADDON_TOGGLE_FAULT_LOG=" + log.string()};
    if (!fault.empty()) options.environment.push_back("ADDON_TOGGLE_FAULT=" + fault);
    const ToolRun run = runTool(directory, options);
    return std::pair{run, readLog(log)};
  };
  for (const char* name : {"3rdparty.dat", "3RDPARTY.DAT", "3rdParty.Dat"}) {
    SCOPED_TRACE(name);
    ScratchDirectory directory;
    writeFile(directory.path() / name, SampleList);
    auto [run, calls] = runAsBeforeVista(directory.path(), "");
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(directory.names(), std::vector<std::string>{name});
    EXPECT_EQ(readFile(directory.path() / name), reference::toggled(SampleList));
    // The new list is named after the list as the disk holds its name (which
    // wine keeps in any case when moving over it; Windows takes the new name).
    std::set<std::string> called;
    bool namedAfterTheList = false;
    for (const LoggedCall& call : calls) {
      called.insert(call.name);
      if (call.file == "new" &&
          call.path.find("\\." + std::string(name) + ".addon-toggle.") != std::string::npos)
        namedAfterTheList = true;
    }
    EXPECT_TRUE(called.count("GetFullPathNameW"));
    EXPECT_FALSE(called.count("GetFinalPathNameByHandleW"));
    EXPECT_TRUE(namedAfterTheList);
    const fs::path secondName = directory.path() / "host.lst";
    if (!hardLinked(directory.path() / name, secondName)) continue;
    std::tie(run, calls) = runAsBeforeVista(directory.path(), "");
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{name, "host.lst"}));
    EXPECT_TRUE(sameFile(directory.path() / name, secondName));
    EXPECT_EQ(readFile(secondName), SampleList);
  }
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  const auto [run, calls] = runAsBeforeVista(directory.path(), "");
  ASSERT_EQ(run.exitStatus, 0) << run.out;
  for (const LoggedCall& call : calls) {
    // The calls that find the place: up to the first that opens the list's
    // directory for listing (the search for a dead run's leftovers).
    if (call.name == "FindFirstFileW" && call.path.ends_with("*")) break;
    if (call.name != "GetFullPathNameW" && call.name != "FindFirstFileW") continue;
    for (const char* error : {"EIO", "EACCES"}) {
      SCOPED_TRACE(call.name + " fails with " + error);
      writeFile(directory.list(), SampleList);
      const ToolRun failed =
          runAsBeforeVista(directory.path(), std::to_string(call.number) + " " + error + " once")
              .first;
      // A search refused in a directory that may not be listed keeps the name as given.
      if (call.name == "FindFirstFileW" && std::string(error) == "EACCES") {
        EXPECT_EQ(failed.exitStatus, 0) << failed.out;
        EXPECT_EQ(readFile(directory.list()), reference::toggled(SampleList));
        continue;
      }
      EXPECT_NE(failed.exitStatus, 0);
      EXPECT_EQ(failed.out, reportFor(failed.exitStatus, CheckSite::OpenForReading));
      EXPECT_EQ(readFile(directory.list()), SampleList);
      EXPECT_EQ(directory.names(), justTheList());
    }
  }
}

// The Linux name wine gives a path; "" where this is not wine.
std::string linuxPathOf(const fs::path& path) {
  using ToLinux = char*(CDECL*)(LPCWSTR);
  const auto toLinux = reinterpret_cast<ToLinux>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = toLinux != nullptr ? toLinux(path.c_str()) : nullptr;
  if (name == nullptr) return "";
  const std::string linuxPath = name;
  HeapFree(GetProcessHeap(), 0, name);
  return linuxPath;
}

// Renames a file of directory on the Linux side, where case counts: Windows'
// own calls take a name in another case for the one that is there. Wine runs
// a Linux program as it runs its own, but its handle does not wait for the
// end: the name tells.
bool renameOnLinux(const fs::path& directory, const std::string& from, const std::string& to) {
  const std::string place = linuxPathOf(directory);
  if (place.empty()) return false;
  std::wstring command =
      fs::path("Z:\\bin\\mv \"" + place + "/" + from + "\" \"" + place + "/" + to + "\"").wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int wait = 0; wait < 300; ++wait, Sleep(100)) {
    const std::vector<std::string> names = namesIn(directory);
    if (std::find(names.begin(), names.end(), from) == names.end() &&
        std::find(names.begin(), names.end(), to) != names.end())
      return true;
  }
  return false;
}

// Wine on a Linux directory can hold the list's name in two cases, as Windows
// cannot make them: with the exact name there, it is the list; without it,
// which one the host reads cannot be told, and the run is refused.
TEST(ListName, TwoOtherCasesAreRefusedAndTheExactNameIsTheList) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // the first holds SampleList, the others OtherList
    int status;
  } const cases[] = {
      {"two other cases", {"3RDPARTY.DAT", "3rdParty.Dat"}, AmbiguousListName},
      {"three other cases", {"3RDPARTY.DAT", "3rdParty.Dat", "3rdparty.DAT"}, AmbiguousListName},
      {"the exact name beside another case", {"3rdparty.dat", "3RDPARTY.DAT"}, 0},
  };
  const std::string OtherList = "another.exe\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    std::map<std::string, std::string> before;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string& bytes = i == 0 ? SampleList : OtherList;
      writeFile(directory.path() / "made", bytes);
      if (!renameOnLinux(directory.path(), "made", c.names[i]))
        GTEST_SKIP() << "needs wine on a Linux directory, which can hold two cases of a name";
      before[c.names[i]] = bytes;
    }
    const ToolRun run = runTool(directory.path());
    std::map<std::string, std::string> after = before;
    if (c.status == 0) {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      after[c.names[0]] = reference::toggled(SampleList);
    } else {
      expectFailure(run, c.status, CheckSite::OpenForReading);
    }
    std::map<std::string, std::string> found;
    for (const std::string& name : directory.names())
      found[name] = readFile(directory.path() / name);
    EXPECT_EQ(found, after);
  }
}

// A host may hold its list open while it runs. Where it lets others write the
// list, the run toggles it, in place where the list cannot be moved over (held
// without delete sharing), so that the host sees the new list through its own
// handle; where it does not, the run is refused with 32 before anything is
// created.
TEST(ListHeldOpen, IsToggledWhereItsSharingAllowsAndRefusedWith32WhereNot) {
  const DWORD ReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    const char* what;
    DWORD access;
    DWORD share;
    int status;
    textio::Location site;
    bool inPlace;
  } const cases[] = {
      {"reading, sharing reading and writing", GENERIC_READ, ReadWrite, 0, {}, true},
      {"writing, sharing reading and writing",
       GENERIC_READ | GENERIC_WRITE,
       ReadWrite,
       0,
       {},
       true},
      {"writing, sharing everything",
       GENERIC_READ | GENERIC_WRITE,
       ReadWrite | FILE_SHARE_DELETE,
       0,
       {},
       false},
      {"reading, sharing reading only", GENERIC_READ, FILE_SHARE_READ, SharingViolation,
       CheckSite::OpenForWriting, false},
      {"reading, sharing nothing", GENERIC_READ, 0, SharingViolation, CheckSite::OpenForReading,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    writeFile(directory.list(), SampleList);
    const HANDLE host = CreateFileW(directory.list().c_str(), c.access, c.share, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(host, INVALID_HANDLE_VALUE) << GetLastError();
    const ToolRun run = runTool(directory.path());
    std::string seenByHost(4096, '\0');
    DWORD got = 0;
    ReadFile(host, seenByHost.data(), static_cast<DWORD>(seenByHost.size()), &got, nullptr);
    seenByHost.resize(got);
    CloseHandle(host);
    const std::string expected = c.status == 0 ? reference::toggled(SampleList) : SampleList;
    if (c.status == 0)
      EXPECT_EQ(run.exitStatus, 0) << run.out;
    else
      expectFailure(run, c.status, c.site);
    EXPECT_EQ(readFile(directory.list()), expected);
    EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
    if (c.inPlace) {
      EXPECT_EQ(seenByHost, expected);
    }
  }
}

// Runs take turns, so new lists of this tool's naming beside the list are a
// dead run's: they go. What is not of its naming, or not a plain file, stays.
TEST(DeadRunsLeftovers, AreRemovedAndNothingElse) {
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  for (const char* name : {".3rdparty.dat.addon-toggle.4242.0", ".3rdparty.dat.addon-toggle.7.13"})
    writeFile(directory.path() / name, "half a list");
  const std::vector<std::string> kept = {".3rdparty.dat.addon-toggle.12x.0",
                                         ".3rdparty.dat.addon-toggle.99", "3rdparty.dat",
                                         "3rdparty.dat.addon-toggle.5.0", "other.addon-toggle.5.0"};
  for (const std::string& name : kept)
    if (name != "3rdparty.dat") writeFile(directory.path() / name, "not ours");
  fs::create_directory(directory.path() / ".3rdparty.dat.addon-toggle.55.1");

  const ToolRun run = runTool(directory.path());
  ASSERT_EQ(run.exitStatus, 0) << run.out;
  std::vector<std::string> expected = kept;
  expected.push_back(".3rdparty.dat.addon-toggle.55.1");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(directory.names(), expected);
  EXPECT_EQ(readFile(directory.list()), SampleList + EntryLines);
}

// Windows keeps no mark, so a file under the copy's name with a whole
// record is read for it: one larger than any copy for this list (a sparse
// 1 TiB file whose record claims all of it) is passed by unread and goes,
// and the run toggles at once rather than read it for hours, holding the lock.
TEST(DeadRunsLeftovers, ACopyLargerThanTheListCanNeedIsNotRead) {
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  constexpr std::uint64_t Size = std::uint64_t{1} << 40;
  const std::string record = forged_copy::recordOf(
      Size - forged_copy::recordOf(0, 0, SampleList.size()).size(), 0, SampleList.size());
  const HANDLE file = CreateFileW((directory.path() / CopyName).wstring().c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(Size - record.size());
  DWORD written = 0;
  const bool placed =
      DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &written, nullptr) &&
      SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
      WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
      written == record.size();
  CloseHandle(file);
  if (!placed) GTEST_SKIP() << "the file system here holds no sparse file of 1 TiB";
  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(readFile(directory.list()), SampleList + EntryLines);
  EXPECT_EQ(directory.names(), justTheList());
}

// The new list takes the list's place with the list's own access control list,
// not the one the directory would give a new file, and with its attributes.
TEST(WhatTheListCarries, AccessControlListAndAttributesAreKept) {
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  writeFile(directory.path() / "fresh", "");
  const std::string freshDacl = daclOf(directory.path() / "fresh");
  fs::remove(directory.path() / "fresh");
  // Everyone may change the list: a new file would not allow that.
  ASSERT_EQ(setDacl(directory.list(), "D:P(A;;FA;;;WD)(A;;FA;;;SY)"), DWORD{ERROR_SUCCESS});
  const std::string listDacl = daclOf(directory.list());
  ASSERT_NE(listDacl, "");
  ASSERT_NE(listDacl, freshDacl) << "this file system gives every file the same ACL";
  ASSERT_TRUE(
      SetFileAttributesW(directory.list().c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  for (const std::string& expected : {SampleList + EntryLines, SampleList}) {
    const ToolRun run = runTool(directory.path());
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(readFile(directory.list()), expected);
    EXPECT_EQ(daclOf(directory.list()), listDacl);
    EXPECT_EQ(GetFileAttributesW(directory.list().c_str()) &
                  (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
    EXPECT_EQ(directory.names(), justTheList());
  }
}

// The location a report names.
textio::Location locationIn(const std::string& report) {
  unsigned segment = 0xFFFF;
  unsigned offset = 0xFFFF;
  std::sscanf(report.c_str(), "Runtime error %*d at %4X:%4X", &segment, &offset);
  return {static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset)};
}

int callsIn(const fs::path& log) {
  std::istringstream lines(readFile(log));
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  return count;
}

// The NTFS volume tools/test-windows mounts as root (ntfs-3g, which keeps
// named streams and gives "list:stream" to the stream); empty without one.
fs::path ntfsVolume() {
  const char* volume = std::getenv("ADDON_TOGGLE_NTFS_DIRECTORY");
  return volume != nullptr ? fs::path(volume) : fs::path();
}

bool onCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The mark in the list's stream; nothing where the stream is not there.
std::optional<std::string> markOf(const fs::path& list) {
  const std::wstring stream = list.wstring() + fs::path(MarkStream).wstring();
  const HANDLE file = CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes(4096, '\0');
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

void setMark(const fs::path& list, const std::string& bytes) {
  writeFile(list.wstring() + fs::path(MarkStream).wstring(), bytes);
}

// How the runs of a test reach their list: the volume, and whether the
// faulty tool tells them that it keeps named streams (wine never says so).
struct Volume {
  fs::path directory;  // where the test's directories go; empty: the temporary directory
  bool namedStreams;
};

ToolOptions optionsOn(const Volume& volume, std::vector<std::string> environment) {
  ToolOptions options;
  options.program = ADDON_TOGGLE_FAULTY_PATH;
  if (volume.namedStreams) environment.push_back("ADDON_TOGGLE_NAMED_STREAMS=1");
  options.environment = environment;
  return options;
}

// Every call of a run on a hard-linked list failed in turn. A run that reports
// success has put the new list under both names; one that fails before the
// list began to change (0000:0080 and before) leaves it as it was and nothing
// beside it; one that fails once it began (0000:0090) leaves the complete copy
// beside it, from which the next run finishes, and then toggles (where the
// list kept every old byte, the next run drops the copy). Where the volume
// keeps named streams, the copy is vouched for by the list's mark alone, and
// no run that ends leaves the mark behind but one that failed in place.
void failEveryCallInTurn(const Volume& volume) {
  const std::string before = SampleList + std::string(70'000, 'x') + "\r\n";
  const std::string after = reference::toggled(before);
  ScratchDirectory logs;
  std::map<std::string, int> outcomes;
  int runs = 0;
  for (const char* fault : {"ENOSPC once", "EIO once", "EACCES once", "EIO onward"}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("call " + std::to_string(k) + " fails with " + fault);
      ScratchDirectory directory(volume.directory);
      const fs::path secondName = directory.path() / "host.lst";
      writeFile(directory.list(), before);
      if (!hardLinked(directory.list(), secondName))
        GTEST_SKIP() << "cannot create hard links here: error " << GetLastError();
      const fs::path log = logs.path() / ("log" + std::to_string(runs++));
      const ToolRun run =
          runTool(directory.path(),
                  optionsOn(volume, {"ADDON_TOGGLE_FAULT_LOG=" + log.string(),
                                     "ADDON_TOGGLE_FAULT=" + std::to_string(k) + " " + fault}));
      EXPECT_EQ(run.err, "");
      const std::vector<std::string> bothNames = {"3rdparty.dat", "host.lst"};
      if (callsIn(log) < k) {
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(readFile(directory.list()), after);
        break;
      }
      EXPECT_TRUE(sameFile(directory.list(), secondName)) << "the names were parted";
      EXPECT_EQ(readFile(secondName), readFile(directory.list()));
      const std::optional<std::string> mark = markOf(directory.list());
      if (run.exitStatus == 0) {
        ++outcomes["succeeded"];
        EXPECT_EQ(readFile(directory.list()), after);
        EXPECT_EQ(directory.names(), bothNames);
        EXPECT_EQ(mark.value_or(""), "");
        continue;
      }
      EXPECT_EQ(run.out, reportFor(run.exitStatus, locationIn(run.out)));
      const textio::Location location = locationIn(run.out);
      if (location.offset != CheckSite::MakeDurable.offset) {
        ++outcomes["failed with the old list"];
        EXPECT_EQ(readFile(directory.list()), before);
        // A new list that could not be removed because every call fails.
        if (std::string(fault).find("onward") == std::string::npos) {
          EXPECT_EQ(directory.names(), bothNames);
          EXPECT_EQ(mark.value_or(""), "");
        }
        continue;
      }
      ++outcomes["failed while writing in place"];
      if (mark.value_or("") != "") ++outcomes["left its mark"];
      if (!volume.namedStreams) {
        EXPECT_FALSE(mark) << "a stream where wine keeps none";
      }
      ASSERT_TRUE(fs::exists(directory.path() / CopyName)) << "the copy is gone";
      EXPECT_EQ(readFile(directory.path() / CopyName).substr(0, after.size()), after);
      // Beside a list that kept every old byte the copy is dropped; beside
      // one that began to change, it is finished.
      const std::string held = readFile(directory.list()) == before ? before : after;
      const ToolRun next =
          runTool(directory.path(), volume.namedStreams ? optionsOn(volume, {}) : ToolOptions{});
      ASSERT_EQ(next.exitStatus, 0) << next.out;
      EXPECT_EQ(readFile(directory.list()), reference::toggled(held));
      EXPECT_EQ(readFile(secondName), reference::toggled(held));
      EXPECT_EQ(directory.names(), bothNames);
      EXPECT_EQ(markOf(directory.list()).value_or(""), "");
    }
  }
  std::cout << "hard-linked list: " << runs << " runs;";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
  std::cout << "\n";
  EXPECT_GT(outcomes["failed while writing in place"], 0);
  EXPECT_GT(outcomes["failed with the old list"], 0);
  if (volume.namedStreams) {
    EXPECT_GT(outcomes["left its mark"], 0);
  }
}

TEST(HardLinkedList, EveryCallFailedInTurnLeavesTheListOrTheCopyWhole) {
  failEveryCallInTurn({fs::path(), false});
}

#define NEEDS_NTFS(volume)                                                              \
  if ((volume).empty()) {                                                               \
    ASSERT_FALSE(onCi()) << "CI must run this: tools/test-windows mounts NTFS as root"; \
    GTEST_SKIP() << "no NTFS volume: tools/test-windows mounts one when run as root";   \
  }

// The same on NTFS, where the list's mark is a named stream of the list.
TEST(NamedStreams, EveryCallFailedInTurnLeavesTheListOrItsMarkedCopyWhole) {
  const fs::path volume = ntfsVolume();
  NEEDS_NTFS(volume);
  failEveryCallInTurn({volume, true});
}

// On NTFS what stands in the list's stream is the mark: one that is not the
// tool's, or longer than any of its marks, is refused with code 13 and left
// with the list for a human; an empty stream is no mark.
TEST(NamedStreams, AMarkThatIsNotTheToolsIsRefusedAndLeft) {
  const fs::path volume = ntfsVolume();
  NEEDS_NTFS(volume);
  struct Case {
    const char* name;
    std::string mark;
    int exitStatus;
  };
  const Case cases[] = {
      {"a mark of junk", "not a mark of this tool's", 13},
      {"a mark longer than any", std::string(1000, 'm'), 13},
      {"an empty stream", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory(volume);
    writeFile(directory.list(), SampleList);
    setMark(directory.list(), c.mark);
    const ToolRun run = runTool(directory.path(), optionsOn({volume, true}, {}));
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
    if (c.exitStatus == 0) {
      EXPECT_EQ(readFile(directory.list()), reference::toggled(SampleList));
    } else {
      EXPECT_EQ(run.out, reportFor(c.exitStatus, CheckSite::OpenForReading));
      EXPECT_EQ(readFile(directory.list()), SampleList);
      EXPECT_EQ(markOf(directory.list()), c.mark);
    }
    EXPECT_EQ(directory.names(), justTheList());
  }
}

}  // namespace
