// The replacement protocol in process, on the file system in memory
// (memory_file_system.h): every way a list is replaced, on POSIX's rules and
// on Windows', with every primitive call failed in turn, on odd file
// systems, with power lost at every point, and with copies beside the list
// that must never get into it. protocol_properties.h says what must hold.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "replacement/copy_record.h"
#include "tests/models/memory_file_system.h"
#include "tests/models/protocol_properties.h"
#include "tests/models/reference_toggle.h"
#include "textio/error_codes.h"
#include "textio/failure_report.h"

namespace {

using namespace memory_fs;
using namespace protocol_properties;
namespace ErrorCode = textio::ErrorCode;

const std::string EntryLines = std::string(addon_list::EntryCommandLine) + "\r\n" +
                               std::string(addon_list::EntryTitleLine) + "\r\n";
const std::string SecondName = "3rdparty.bak";

// --- Ways and lists ---------------------------------------------------------------

struct Way {
  const char* name;
  System system;
  bool secondName;
  bool propertiesNotCarried;
  bool renameRefused;
  bool inPlace;  // the list keeps its identity
};

const Way ways[] = {
    {"Rename", System::Posix, false, false, false, false},
    {"InPlaceForASecondName", System::Posix, true, false, false, true},
    {"InPlaceForPropertiesNotCarried", System::Posix, false, true, false, true},
    {"InPlaceForARefusedRename", System::Posix, false, false, true, true},
    {"WindowsRename", System::Windows, false, false, false, false},
    {"WindowsInPlaceForASecondName", System::Windows, true, false, false, true},
    {"WindowsInPlaceForPropertiesNotCarried", System::Windows, false, true, false, true},
    {"WindowsInPlaceForARefusedRename", System::Windows, false, false, true, true},
};

std::string numberedLines(std::size_t size) {
  std::string list;
  for (int i = 0; list.size() < size; ++i) list += "game number " + std::to_string(i) + "\r\n";
  return list;
}

struct ListCase {
  const char* name;
  std::string bytes;
};

const ListCase lists[] = {
    {"Adds", "A\r\nB\r\n"},
    {"Removes", "A\r\n" + EntryLines + "B\r\n"},
    // Past the 64 KiB pieces a list is written in place in; taking the entry
    // from the front moves every byte after it.
    {"RemovesFromALargeList", EntryLines + numberedLines(70'000)},
};

// Lists of a few pieces of the old list's sums, where sweeping every byte
// of room stays quick.
const ListCase smallLists[] = {
    lists[0],
    lists[1],
    {"RemovesFromAListOfManySums", EntryLines + numberedLines(3'000)},
};

MemoryFileSystem directoryFor(const Way& way, const std::string& list) {
  MemoryFileSystem fs;
  fs.addFile(ListName, {list, Runner, 0640});
  if (way.secondName) fs.addName(SecondName, ListName);
  fs.knobs.system = way.system;
  fs.knobs.propertiesNotCarried = way.propertiesNotCarried;
  fs.knobs.renameRefused = way.renameRefused;
  return fs;
}

std::string join(const Failures& failures, std::size_t shown = 12) {
  std::string text;
  for (std::size_t i = 0; i < failures.size() && i < shown; ++i) text += failures[i] + "\n";
  if (failures.size() > shown) text += std::to_string(failures.size() - shown) + " more\n";
  return text;
}

void add(Failures& into, const std::string& where, const Failures& found) {
  for (const auto& failure : found) into.push_back(where + ": " + failure);
}

struct WayAndList {
  Way way;
  ListCase list;
};

std::vector<WayAndList> everyWayAndList() {
  std::vector<WayAndList> all;
  for (const Way& way : ways)
    for (const ListCase& list : lists) all.push_back({way, list});
  return all;
}

std::string nameOf(const ::testing::TestParamInfo<WayAndList>& info) {
  return std::string(info.param.way.name) + "_" + info.param.list.name;
}

std::string nameOfWay(const ::testing::TestParamInfo<Way>& info) { return info.param.name; }

// --- Good runs --------------------------------------------------------------------

class EveryWay : public ::testing::TestWithParam<WayAndList> {};

TEST_P(EveryWay, TogglesTheListWholeAndLeavesNothingBeside) {
  const auto& [way, list] = GetParam();
  MemoryFileSystem fs = directoryFor(way, list.bytes);
  const std::uint64_t identity = fs.identityOf(ListName);
  for (int run = 1; run <= 2; ++run) {
    const Before start = before(fs);
    const RunResult result = runToggle(fs);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(join(checkRun(start, fs, result)), "") << "run " << run;
  }
  EXPECT_EQ(fs.bytesOf(ListName), reference::toggled(reference::toggled(list.bytes)));
  // Only a list written in place keeps its identity.
  EXPECT_EQ(fs.identityOf(ListName) == identity, way.inPlace);
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryWay, ::testing::ValuesIn(everyWayAndList()), nameOf);

// --- Every call failed in turn ------------------------------------------------------

// The calls a clean run of the way makes.
std::vector<Call> callsOf(const Way& way, const std::string& list) {
  MemoryFileSystem fs = directoryFor(way, list);
  const RunResult result = runToggle(fs);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  return fs.calls();
}

class EveryCallFailed : public ::testing::TestWithParam<Way> {};

TEST_P(EveryCallFailed, LeavesWhatTheReportSaysAndTheNextRunCompletes) {
  const Way& way = GetParam();
  Failures failures;
  std::size_t inPlaceReports = 0;
  for (const ListCase& list : lists) {
    const std::vector<Call> calls = callsOf(way, list.bytes);
    // A large list is summed and compared in many calls of the same kind:
    // the first and the last of each such run stand for the rest.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (list.bytes.size() < 4096 || i == 0 || i + 1 == calls.size() || calls[i] != calls[i - 1] ||
          calls[i] != calls[i + 1])
        chosen.push_back(i + 1);
    }
    for (const int code : {ErrorCode::DiskWriteError, ErrorCode::ReadFault}) {
      for (const bool onward : {false, true}) {
        // Where room cannot be taken ahead, the list grows before it changes.
        const bool reserveUnsupported = onward && code == ErrorCode::ReadFault;
        for (const std::size_t call : chosen) {
          MemoryFileSystem fs = directoryFor(way, list.bytes);
          fs.knobs.failCall = call;
          fs.knobs.failCode = code;
          fs.knobs.failOnward = onward;
          fs.knobs.reserveUnsupported = reserveUnsupported;
          const Before start = before(fs);
          const RunResult result = runToggle(fs);
          const std::string where = std::string(list.name) + ", call " + std::to_string(call) +
                                    " (" + nameOf(calls[call - 1]) + ") failing with " +
                                    std::to_string(code) + (onward ? " and every one after" : "") +
                                    (reserveUnsupported ? ", reserving unsupported" : "");
          add(failures, where, checkRun(start, fs, result, onward));
          if (result.output ==
              textio::failureReport(code, addon_list::CheckSite::MakeDurable).text())
            ++inPlaceReports;
          fs.knobs = Knobs{};
          fs.knobs.system = way.system;
          fs.knobs.propertiesNotCarried = way.propertiesNotCarried;
          fs.knobs.renameRefused = way.renameRefused;
          add(failures, where, checkNextRun(start, fs));
        }
      }
    }
  }
  EXPECT_EQ(join(failures, 400), "") << failures.size() << " failures";
  // The sweep reaches the steps after the list began to change.
  EXPECT_GT(inPlaceReports, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryCallFailed, ::testing::ValuesIn(ways), nameOfWay);

// --- Odd file systems -----------------------------------------------------------------

struct OddFileSystem {
  const char* name;
  std::function<void(Knobs&)> setUp;
};

// Runs every way on every list with the knobs set, then a next run on a
// plain file system.
Failures runOnOddFileSystem(const std::function<void(Knobs&)>& setUp, bool inPlaceOnly,
                            std::size_t& exitedZero, bool fromTheStartOnly = false) {
  Failures failures;
  for (const Way& way : ways) {
    if (inPlaceOnly && !way.inPlace) continue;
    if (fromTheStartOnly && !way.secondName) continue;
    for (const ListCase& list : lists) {
      MemoryFileSystem fs = directoryFor(way, list.bytes);
      setUp(fs.knobs);
      const Before start = before(fs);
      const RunResult result = runToggle(fs);
      if (result.exitStatus == 0) ++exitedZero;
      const std::string where = std::string(way.name) + ", " + list.name;
      add(failures, where, checkRun(start, fs, result));
      fs.knobs = Knobs{};
      fs.knobs.system = way.system;
      add(failures, where, checkNextRun(start, fs));
    }
  }
  return failures;
}

TEST(OddFileSystems, AnOffsetIgnoredOnAHandleThatWasReadFromChangesNothing) {
  std::size_t exitedZero = 0;
  const Failures failures = runOnOddFileSystem(
      [](Knobs& knobs) { knobs.offsetIgnoredAfterRead = true; }, false, exitedZero);
  EXPECT_EQ(join(failures), "");
  // FAT through FUSE takes the in-place way, and the list must come out whole.
  EXPECT_EQ(exitedZero, std::size(ways) * std::size(lists));
}

TEST(OddFileSystems, AWriteThatKeepsNothingIsNeverTakenForTheNewList) {
  // Only what is written in place from the start is summed as it is written
  // and read back against that sum (summing every list would cost every
  // run): a rename, or writing in place decided only at the commit, trusts
  // what the file system says it wrote as the rename way does, and checks
  // only its length. So the ways tried are those in place from the start.
  Failures failures;
  for (std::size_t write = 1; write <= 8; ++write) {
    std::size_t exitedZero = 0;
    add(failures, "write " + std::to_string(write) + " kept nothing",
        runOnOddFileSystem([write](Knobs& knobs) { knobs.dropWrite = write; }, true, exitedZero,
                           /*fromTheStartOnly=*/true));
  }
  EXPECT_EQ(join(failures), "");
}

TEST(OddFileSystems, RoomThatRunsOutLeavesTheListWholeAndTheReportTrue) {
  struct Disk {
    const char* name;
    bool reserveUnsupported, copyOnWrite, silent;
  };
  const Disk disks[] = {
      {"reserving", false, false, false},    {"without reserving", true, false, false},
      {"copy-on-write", false, true, false}, {"copy-on-write without reserving", true, true, false},
      {"silently full", false, false, true}, {"silently full without reserving", true, false, true},
  };
  Failures failures;
  std::size_t untouchedReports = 0;
  for (const Disk& disk : disks) {
    for (const Way& way : ways) {
      // A full disk that says nothing can only be caught where bytes are read back.
      if (disk.silent && !way.inPlace) continue;
      for (const ListCase& list : smallLists) {
        const std::size_t used = list.bytes.size();
        // From no room at all to room for the copy, its record and the list
        // grown, in steps that land on every stage.
        const std::size_t most = 2 * used + 4 * used / 64 + 4096;
        const std::size_t step = most / 97 + 1;
        for (std::size_t room = 0; room <= most; room += step) {
          MemoryFileSystem fs = directoryFor(way, list.bytes);
          fs.knobs.capacity = used + room;
          fs.knobs.reserveUnsupported = disk.reserveUnsupported;
          fs.knobs.copyOnWrite = disk.copyOnWrite;
          fs.knobs.fullDiskSilent = disk.silent;
          const Before start = before(fs);
          const RunResult result = runToggle(fs);
          if (result.output ==
              textio::failureReport(ErrorCode::DiskWriteError, addon_list::CheckSite::Close).text())
            ++untouchedReports;
          const std::string where = std::string(disk.name) + ", " + way.name + ", " + list.name +
                                    ", room for " + std::to_string(room) + " bytes";
          add(failures, where, checkRun(start, fs, result));
          fs.knobs = Knobs{};
          fs.knobs.system = way.system;
          fs.knobs.propertiesNotCarried = way.propertiesNotCarried;
          fs.knobs.renameRefused = way.renameRefused;
          add(failures, where, checkNextRun(start, fs));
        }
      }
    }
  }
  EXPECT_EQ(join(failures), "") << failures.size() << " failures";
  EXPECT_GT(untouchedReports, 0u);
}

// Room for the copy but not for the list to grow, where room cannot be
// taken ahead: the list must not change, and the report must say so.
TEST(OddFileSystems, RoomForTheCopyButNotForTheListToGrowIsReportedBeforeTheListChanges) {
  for (const bool reserveUnsupported : {false, true}) {
    const std::string list = "A\r\nB\r\n";
    MemoryFileSystem fs = directoryFor(ways[1], list);
    const std::string after = reference::toggled(list);
    // The copy is the new list, one sum and the trailer.
    fs.knobs.capacity = list.size() + after.size() + 4 + 64 + (after.size() - list.size()) - 1;
    fs.knobs.reserveUnsupported = reserveUnsupported;
    const RunResult result = runToggle(fs);
    EXPECT_EQ(
        result.output,
        textio::failureReport(ErrorCode::DiskWriteError, addon_list::CheckSite::Close).text());
    EXPECT_EQ(fs.bytesOf(ListName), list);
    EXPECT_EQ(fs.names(), (std::vector<std::string>{SecondName, ListName}));
  }
}

// --- Power loss -----------------------------------------------------------------------

class PowerLoss : public ::testing::TestWithParam<WayAndList> {};

// Power lost at every point of a run on fs, and every state the model
// allows there, checked and followed by a next run.
Failures powerLossFailures(MemoryFileSystem fs, std::size_t& states) {
  const Before start = before(fs);
  const Knobs sound = [&] {
    Knobs knobs;
    knobs.system = fs.knobs.system;
    return knobs;
  }();
  fs.startRecording();
  const RunResult result = runToggle(fs);
  PowerLossPoints points(fs);
  Failures failures;
  for (std::size_t point = 0; point < points.count(); ++point) {
    const bool exitedZero = result.exitStatus == 0 && point + 1 == points.count();
    for (const auto& state : points.statesAt(point)) {
      ++states;
      MemoryFileSystem after = MemoryFileSystem::fromState(state);
      after.knobs = sound;
      const std::string where =
          "power lost after change " + std::to_string(point) + ":" + state.description;
      const Failures found = checkPowerLossState(start, after, exitedZero);
      add(failures, where, found);
      if (found.empty()) add(failures, where, checkNextRun(start, after));
    }
  }
  return failures;
}

TEST_P(PowerLoss, AtEveryPointLeavesAWholeListTheNextRunCompletes) {
  const auto& [way, list] = GetParam();
  MemoryFileSystem fs = directoryFor(way, list.bytes);
  {
    MemoryFileSystem trial = fs;
    const RunResult result = runToggle(trial);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
  }
  std::size_t states = 0;
  const Failures failures = powerLossFailures(fs, states);
  std::cout << way.name << ", " << list.name << ": " << states << " states\n";
  EXPECT_EQ(join(failures), "") << failures.size() << " failures";
}

INSTANTIATE_TEST_SUITE_P(Ways, PowerLoss, ::testing::ValuesIn(everyWayAndList()), nameOf);

// A write the file system said it kept and did not, then the power fails:
// what the run left before it found out must still be whole.
TEST(PowerLossAfterAWriteThatKeptNothing, LeavesAWholeListTheNextRunCompletes) {
  Failures failures;
  for (const Way& way : ways) {
    if (!way.inPlace) continue;
    for (std::size_t write = 1; write <= 4; ++write) {
      MemoryFileSystem fs = directoryFor(way, lists[0].bytes);
      fs.knobs.dropWrite = write;
      std::size_t states = 0;
      add(failures, std::string(way.name) + ", write " + std::to_string(write) + " kept nothing",
          powerLossFailures(fs, states));
    }
  }
  EXPECT_EQ(join(failures), "") << failures.size() << " failures";
}

// The model keeps its teeth: a run whose syncs the file system drops is
// caught at the states that show why each is needed.
TEST(PowerLossModel, CatchesARunWithoutItsSyncs) {
  for (const Way& way : {ways[0], ways[1]}) {
    MemoryFileSystem fs = directoryFor(way, lists[0].bytes);
    const Before start = before(fs);
    fs.startRecording();
    ASSERT_EQ(runToggle(fs).exitStatus, 0);
    std::vector<Change> changes = fs.changes();
    std::erase_if(changes, [](const Change& change) {
      return change.kind == Change::Kind::SyncFile || change.kind == Change::Kind::SyncDirectory;
    });
    MemoryFileSystem unsynced = fs;
    unsynced.changes_ = changes;
    PowerLossPoints points(unsynced);
    std::size_t caught = 0;
    for (std::size_t point = 0; point < points.count(); ++point)
      for (const auto& state : points.statesAt(point))
        if (!checkPowerLossState(start, MemoryFileSystem::fromState(state),
                                 point + 1 == points.count())
                 .empty())
          ++caught;
    EXPECT_GT(caught, 0u) << way.name;
  }
}

// --- Copies beside the list --------------------------------------------------------------

// The directory as a run on fs leaves it when it dies (the power fails) just
// after it marked the list with its copy for writing in place: the list as
// it was, the copy complete, the mark on the disk.
MemoryFileSystem diedOnceTheListWasMarked(MemoryFileSystem fs) {
  fs.startRecording();
  const RunResult result = runToggle(fs);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::vector<Change>& changes = fs.changes();
  const std::string list = MemoryFileSystem::idOf(fs.identityOf(ListName));
  std::size_t point = 0;
  bool marked = false;
  for (std::size_t i = 0; i < changes.size() && point == 0; ++i) {
    if (changes[i].kind == Change::Kind::File && changes[i].object == list &&
        changes[i].file.kind == persistence_model::FileChange::Kind::SetAttribute &&
        changes[i].file.key == "mark") {
      marked = true;
    } else if (marked && changes[i].kind == Change::Kind::SyncFile && changes[i].object == list) {
      point = i + 1;
    }
  }
  EXPECT_NE(point, 0u) << "the list was never marked";
  PowerLossPoints points(fs);
  // The first state is the one where nothing more than is synced has reached the disk.
  return MemoryFileSystem::fromState(points.statesAt(point).front());
}

// A list with a second name, written in place, and what a run that died
// there left of it.
struct DeadRun {
  std::string before = "A\r\n" + EntryLines + numberedLines(400);
  std::string after = reference::toggled(before);
  std::string copy;
  std::string mark;
};

DeadRun deadRun() {
  DeadRun dead;
  const MemoryFileSystem left = diedOnceTheListWasMarked(directoryFor(ways[1], dead.before));
  EXPECT_EQ(left.bytesOf(ListName), dead.before);
  dead.copy = left.bytesOf(CopyName);
  EXPECT_EQ(contentOfCopy(dead.copy), dead.after);
  dead.mark = left.infoOf(ListName).mark.value_or("");
  EXPECT_FALSE(dead.mark.empty());
  return dead;
}

enum class ListLeft { Old, Torn, New, Changed, EditedInOnePiece, OlderState, OfAnotherIdentity };

struct CopyCase {
  const char* name;
  ListLeft list;
  std::function<std::string(const std::string&)> copy;  // from the real copy
  // The list's mark, from the real one; nothing for none.
  std::function<std::optional<std::string>(const std::string&)> mark;
  unsigned copyOwner;
  int status;     // 0, or the code at 0010 with the list and the copy untouched
  bool finished;  // exit 0 having toggled the copy's new list, else the list's
};

std::string asIs(const std::string& copy) { return copy; }
std::optional<std::string> asLeft(const std::string& mark) { return mark; }
std::optional<std::string> none(const std::string&) { return std::nullopt; }

// Another new list than the dead run's, with a record as whole as a run
// makes: what anyone who may read the list can forge, with no mark.
std::string forgedCopy(const std::string& copy) {
  std::string forged = copy;
  forged.replace(0, 3, "X\r\n");
  // The record's sum of the new list, at its place in the trailer.
  const std::size_t trailer = forged.size() - replacement::TrailerSize;
  const std::size_t newSize = contentOfCopy(copy)->size();
  const std::uint32_t sum = replacement::crc32(0, forged.data(), newSize);
  for (int i = 0; i < 4; ++i) forged[trailer + 48 + i] = static_cast<char>(sum >> (8 * i));
  std::uint32_t table = replacement::crc32(0, forged.data() + newSize, trailer - newSize);
  table = replacement::crc32(table, forged.data() + trailer, replacement::TrailerSize - 4);
  for (int i = 0; i < 4; ++i) forged[forged.size() - 4 + i] = static_cast<char>(table >> (8 * i));
  return forged;
}

const CopyCase copyCases[] = {
    {"BesideTheUntouchedListIsDropped", ListLeft::Old, asIs, asLeft, Runner, 0, false},
    {"BesideATornListIsFinished", ListLeft::Torn, asIs, asLeft, Runner, 0, true},
    {"BesideTheListItHoldsIsDropped", ListLeft::New, asIs, asLeft, Runner, 0, true},
    // The mark vouches for the copy, whoever made the file.
    {"ByRootIsFinished", ListLeft::Torn, asIs, asLeft, Root, 0, true},
    {"ByAnotherUserIsFinished", ListLeft::Torn, asIs, asLeft, OtherUser, 0, true},
    // No mark: nobody who may write the list made it for this list.
    {"UnmarkedIsPassedBy", ListLeft::Torn, asIs, none, Runner, 0, false},
    {"ForgedAndUnmarkedIsPassedBy", ListLeft::Torn, forgedCopy, none, OtherUser, 0, false},
    {"ForgedUnderTheMarkedNameIsRefused", ListLeft::Torn, forgedCopy, asLeft, OtherUser,
     ErrorCode::InvalidData, false},
    {"EmptyIsRefused", ListLeft::Old, [](const std::string&) { return std::string(); }, asLeft,
     Root, ErrorCode::InvalidData, false},
    {"CutByOneByteIsRefused", ListLeft::Torn,
     [](const std::string& copy) { return copy.substr(0, copy.size() - 1); }, asLeft, Runner,
     ErrorCode::InvalidData, false},
    {"CutInHalfIsRefused", ListLeft::Torn,
     [](const std::string& copy) { return copy.substr(0, copy.size() / 2); }, asLeft, Runner,
     ErrorCode::InvalidData, false},
    {"WithAByteOfItsListChangedIsRefused", ListLeft::Torn,
     [](const std::string& copy) {
       std::string changed = copy;
       changed[200] ^= 1;
       return changed;
     },
     asLeft, Runner, ErrorCode::InvalidData, false},
    {"UnderAMarkThatIsNotOursIsRefused", ListLeft::Torn, asIs,
     [](const std::string&) -> std::optional<std::string> { return "not a mark"; }, Runner,
     ErrorCode::InvalidData, false},
    // The mark is on this very file: where its number has changed, the copy
    // is still its own.
    {"OfAListRenumberedIsStillDropped", ListLeft::OfAnotherIdentity, asIs, asLeft, Runner, 0,
     false},
    {"BesideAListChangedSinceIsRefused", ListLeft::Changed, asIs, asLeft, Runner,
     ErrorCode::InvalidData, false},
    {"BesideAListEditedInOnePieceIsRefused", ListLeft::EditedInOnePiece, asIs, asLeft, Runner,
     ErrorCode::InvalidData, false},
    {"BesideAListRestoredFromAnOlderStateIsRefused", ListLeft::OlderState, asIs, asLeft, Runner,
     ErrorCode::InvalidData, false},
};

class CopyLeftBeside : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyLeftBeside, IsFinishedOnlyIntoItsOwnListAsItWas) {
  static const DeadRun dead = deadRun();
  const CopyCase& c = GetParam();
  std::string list;
  switch (c.list) {
    case ListLeft::Old:
    case ListLeft::OfAnotherIdentity:
      list = dead.before;
      break;
    case ListLeft::Torn:
      // The first two 64-byte pieces written, the rest still old.
      list = dead.after.substr(0, 128) + dead.before.substr(128);
      break;
    case ListLeft::New:
      list = dead.after;
      break;
    case ListLeft::Changed:
      list = dead.before + "host.exe\r\n";
      break;
    case ListLeft::EditedInOnePiece:
      // One byte of the old list changed, as a person may: storage tears
      // whole sectors, never one byte of a piece.
      list = dead.before;
      list[70] = list[70] == 'x' ? 'y' : 'x';
      break;
    case ListLeft::OlderState:
      list = "A\r\n" + EntryLines + numberedLines(300);
      break;
  }
  MemoryFileSystem fs;
  if (c.list == ListLeft::OfAnotherIdentity) fs.skipIdentity();
  fs.addFile(ListName, {list, Runner, 0640, Runner, c.mark(dead.mark)});
  fs.addName(SecondName, ListName);
  const std::string copy = c.copy(dead.copy);
  fs.addFile(CopyName, {copy, c.copyOwner, 0644});
  const RunResult result = runToggle(fs);
  if (c.status != 0) {
    EXPECT_EQ(result.output,
              textio::failureReport(c.status, addon_list::CheckSite::OpenForReading).text());
    EXPECT_EQ(fs.bytesOf(ListName), list);
    EXPECT_EQ(fs.bytesOf(CopyName), copy);
    return;
  }
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(fs.bytesOf(ListName), reference::toggled(c.finished ? dead.after : list));
  EXPECT_EQ(fs.names(), (std::vector<std::string>{SecondName, ListName}));
  EXPECT_FALSE(fs.infoOf(ListName).mark);
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyLeftBeside, ::testing::ValuesIn(copyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return std::string(info.param.name);
                         });

// A list of 6 MiB, whose table of old pieces is longer than any part read
// at once, torn by a dead run after its first sectors: storage tears whole
// sectors, so one byte changed inside one sector, in what is still old or in
// what the copy already wrote, is a person's edit, refused with 13 however
// long the list.
TEST(CopyLeftBeside, BesideALargeListEditedInsideOneSectorIsRefused) {
  DeadRun dead;
  dead.before = "A\r\n" + EntryLines + numberedLines(6 << 20);
  dead.after = reference::toggled(dead.before);
  const MemoryFileSystem left = diedOnceTheListWasMarked(directoryFor(ways[1], dead.before));
  dead.copy = left.bytesOf(CopyName);
  dead.mark = left.infoOf(ListName).mark.value_or("");
  ASSERT_FALSE(dead.mark.empty());
  const std::size_t written = 4 * replacement::WholeSector;
  const std::string torn = dead.after.substr(0, written) + dead.before.substr(written);
  ASSERT_NE(torn, dead.before);
  struct Case {
    const char* name;
    std::size_t edited;  // the byte changed, or npos for none
    int status;
  } const cases[] = {
      {"torn only", std::string::npos, 0},
      {"edited in an old sector", 5'000'000 + 700, ErrorCode::InvalidData},
      {"edited in a sector the copy wrote", replacement::WholeSector + 100, ErrorCode::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list = torn;
    if (c.edited != std::string::npos) list[c.edited] = list[c.edited] == 'x' ? 'y' : 'x';
    MemoryFileSystem fs;
    fs.addFile(ListName, {list, Runner, 0640, Runner, dead.mark});
    fs.addName(SecondName, ListName);
    fs.addFile(CopyName, {dead.copy, Runner, 0600});
    const RunResult result = runToggle(fs);
    if (c.status != 0) {
      EXPECT_EQ(result.output,
                textio::failureReport(c.status, addon_list::CheckSite::OpenForReading).text());
      EXPECT_TRUE(fs.bytesOf(ListName) == list);
      EXPECT_TRUE(fs.bytesOf(CopyName) == dead.copy);
      continue;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(fs.bytesOf(ListName) == reference::toggled(dead.after));
    EXPECT_EQ(fs.names(), (std::vector<std::string>{SecondName, ListName}));
  }
}

// Most runs learn from one listing that nothing of a dead run's is there; a
// directory that may be searched but not listed must still be asked for the
// copy by its name.
TEST(CopyLeftBeside, ADirectoryThatCannotBeListedIsAskedForItByName) {
  static const DeadRun dead = deadRun();
  const std::string torn = dead.after.substr(0, 128) + dead.before.substr(128);
  MemoryFileSystem fs;
  fs.knobs.directoryUnlisted = true;
  fs.addFile(ListName, {torn, Runner, 0640, Runner, dead.mark});
  fs.addName(SecondName, ListName);
  fs.addFile(CopyName, {dead.copy, Runner, 0600});
  const RunResult result = runToggle(fs);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(fs.bytesOf(ListName), reference::toggled(dead.after));
  EXPECT_EQ(fs.names(), (std::vector<std::string>{SecondName, ListName}));
}

// A shared sticky directory: another user who may write the list dies
// writing it in place, and leaves a copy the list's owner may not remove.
// The owner must still be able to toggle the list, again and again: a copy
// the owner may not remove is only ever finished from, and where it holds
// the copy's name the owner's own copy keeps its new list's name.
TEST(SharedDirectory, AnotherUsersDeadRunDoesNotLockTheOwnerOut) {
  for (const bool secondName : {true, false}) {
    MemoryFileSystem fs;
    fs.addFile(ListName, {"A\r\nB\r\n", Runner, 0666});
    if (secondName) fs.addName(SecondName, ListName);
    fs.knobs.stickyDirectory = true;
    fs.knobs.runner = OtherUser;
    // The other user's run: in place (it may not give the new list the
    // owner's owner), dying once its copy has its name.
    fs = diedOnceTheListWasMarked(fs);
    ASSERT_TRUE(fs.exists(CopyName));
    fs.knobs = Knobs{};
    fs.knobs.stickyDirectory = true;
    std::string expected = "A\r\nB\r\n";
    for (int run = 1; run <= 3; ++run) {
      const RunResult result = runToggle(fs);
      expected = reference::toggled(expected);
      EXPECT_EQ(result.exitStatus, 0)
          << (secondName ? "with" : "without") << " a second name, the owner's run " << run << ": "
          << result.output;
      EXPECT_EQ(fs.bytesOf(ListName), expected);
    }
  }
}

// --- What the list's mark holds ----------------------------------------------------

std::string hexOf(const replacement::Digest& digest) {
  constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : digest.bytes) {
    text += Digits[c >> 4];
    text += Digits[c & 15];
  }
  return text;
}

// The digest a mark holds is SHA-256, by the examples of its definition,
// fed at once and in pieces that cross its 64-byte blocks.
TEST(ListMark, DigestIsSha256) {
  const struct {
    std::string message;
    const char* digest;
  } examples[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& example : examples) {
    replacement::Sha256 whole;
    whole.add(example.message.data(), example.message.size());
    EXPECT_EQ(hexOf(whole.finish()), example.digest) << example.message.size() << " bytes";
    replacement::Sha256 pieces;
    for (std::size_t at = 0; at < example.message.size(); at += 37)
      pieces.add(example.message.data() + at,
                 std::min<std::size_t>(37, example.message.size() - at));
    EXPECT_EQ(hexOf(pieces.finish()), example.digest)
        << example.message.size() << " bytes in pieces";
  }
}

// A mark gives back what went in, and nothing that is not one of this
// tool's, or names more than one name of the directory, passes for one.
TEST(ListMark, DecodesOnlyWhatEncodingMade) {
  replacement::ListMark mark{};
  mark.copySize = 0x0102030405060708;
  for (int i = 0; i < 32; ++i) mark.copyDigest.bytes[i] = static_cast<unsigned char>(i * 7);
  std::snprintf(mark.copyName, sizeof mark.copyName, "%s", CopyName.c_str());
  char bytes[replacement::MaxMark];
  const std::size_t size = replacement::encodeMark(mark, bytes);
  ASSERT_GT(size, 0u);
  replacement::ListMark back{};
  ASSERT_TRUE(replacement::decodeMark(bytes, size, back));
  EXPECT_EQ(back.copySize, mark.copySize);
  EXPECT_TRUE(back.copyDigest == mark.copyDigest);
  EXPECT_EQ(std::string(back.copyName), CopyName);
  EXPECT_FALSE(replacement::decodeMark(bytes, 56, back)) << "no name";
  std::string other(bytes, size);
  other[3] ^= 1;
  EXPECT_FALSE(replacement::decodeMark(other.data(), other.size(), back)) << "another magic";
  for (const char separator : {'/', '\\', '\0'}) {
    std::string path(bytes, size);
    path[size - 2] = separator;
    EXPECT_FALSE(replacement::decodeMark(path.data(), path.size(), back)) << separator;
  }
}

// --- Neighbours in the directory ----------------------------------------------------------

// Somebody who may rename in the directory swaps the list's name with that
// of another file while a run holds the list: the run writes no other file,
// and the other file keeps its bytes; the list is untouched or toggled.
TEST(SharedDirectory, AListWhoseNameIsSwappedIsNeitherWrittenNorTakenForAnother) {
  for (const Way& way : ways) {
    if (!way.inPlace) continue;
    SCOPED_TRACE(way.name);
    MemoryFileSystem fs = directoryFor(way, "A\r\nB\r\n");
    fs.addFile("decoy.dat", {"decoy\r\n", Runner, 0640});
    const std::uint64_t list = fs.identityOf(ListName);
    fs.knobs.swapNames = {ListName, "decoy.dat"};
    const RunResult result = runToggle(fs);
    // The list is now under the decoy's name, the decoy under the list's.
    EXPECT_EQ(fs.identityOf("decoy.dat"), list);
    EXPECT_EQ(fs.bytesOf(ListName), "decoy\r\n");
    EXPECT_EQ(fs.bytesOf("decoy.dat"), "A\r\nB\r\n");
    EXPECT_EQ(
        result.output,
        textio::failureReport(ErrorCode::SharingViolation, addon_list::CheckSite::Close).text());
    for (const auto& name : fs.names()) EXPECT_NE(name.rfind(ToolPrefix, 0), 0u) << name;
    EXPECT_FALSE(fs.infoOf("decoy.dat").mark);
  }
}

// The same swap while the run settles a dead run's copy beside a torn list:
// the run reads the mark and the list through the descriptor it locked, and
// finishes only through the list's name proven to mean it. Refused with 32
// at 0010, the other file untouched and the list torn with its mark and
// copy; with the names swapped back, the next run finishes and toggles.
TEST(SharedDirectory, AListSwappedWhileADeadRunIsSettledIsNeitherWrittenNorLeftUnfinished) {
  static const DeadRun dead = deadRun();
  const std::string torn = dead.after.substr(0, 128) + dead.before.substr(128);
  MemoryFileSystem fs;
  fs.addFile(ListName, {torn, Runner, 0640, Runner, dead.mark});
  fs.addName(SecondName, ListName);
  fs.addFile(CopyName, {dead.copy, Runner, 0600});
  fs.addFile("decoy.dat", {"decoy\r\n", Runner, 0640});
  const std::uint64_t list = fs.identityOf(SecondName);
  const std::uint64_t decoy = fs.identityOf("decoy.dat");
  fs.knobs.swapNames = {ListName, "decoy.dat"};
  const RunResult result = runToggle(fs);
  EXPECT_EQ(result.output, textio::failureReport(ErrorCode::SharingViolation,
                                                 addon_list::CheckSite::OpenForReading)
                               .text());
  EXPECT_EQ(fs.identityOf("decoy.dat"), list);
  EXPECT_EQ(fs.bytesOf(ListName), "decoy\r\n");
  EXPECT_FALSE(fs.infoOf(ListName).mark);
  EXPECT_TRUE(fs.bytesOf("decoy.dat") == torn);
  EXPECT_TRUE(fs.infoOf("decoy.dat").mark);
  EXPECT_TRUE(fs.bytesOf(CopyName) == dead.copy);
  fs.knobs = Knobs{};
  fs.names_.set(ListName, list);
  fs.names_.set("decoy.dat", decoy);
  const RunResult finished = runToggle(fs);
  EXPECT_EQ(finished.exitStatus, 0) << finished.output;
  EXPECT_TRUE(fs.bytesOf(ListName) == reference::toggled(dead.after));
  EXPECT_EQ(fs.bytesOf("decoy.dat"), "decoy\r\n");
  EXPECT_FALSE(fs.exists(CopyName));
}

// Somebody who may rename in a directory without the sticky bit swaps one
// of the names a run writing in place gives its own files with a file of
// theirs, a copy as whole as a run makes: the run reads and writes its own
// files through what it holds, or through a name proven to mean them, and
// never takes the neighbour's for its own. Swapped before the run reads its
// new list back, that is refused (code 32 at 0080) with the list untouched;
// swapped once the copy has its name, the run goes on from the copy it
// holds and toggles the list.
TEST(SharedDirectory, ARunsOwnNameSwappedNeverBringsTheNeighboursBytesIn) {
  static const DeadRun dead = deadRun();
  const std::string planted = forgedCopy(dead.copy);
  ASSERT_TRUE(contentOfCopy(planted));
  const std::string list = "A\r\nB\r\n";
  const struct {
    const char* name;
    std::string swapped;
    bool toggles;
  } cases[] = {
      {"the new list's name", ToolPrefix + "4242.0", false},
      {"the copy's name", CopyName, true},
  };
  for (const auto& c : cases) {
    for (const Way& way : ways) {
      if (!way.inPlace) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      MemoryFileSystem fs = directoryFor(way, list);
      fs.addFile("planted", {planted, OtherUser, 0666});
      fs.knobs.swapNames = {c.swapped, "planted"};
      const RunResult result = runToggle(fs);
      EXPECT_NE(fs.bytesOf(ListName), *contentOfCopy(planted));
      EXPECT_TRUE(fs.knobs.swapNames.name.empty()) << "never swapped";
      if (c.toggles) {
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        EXPECT_EQ(fs.bytesOf(ListName), reference::toggled(list));
      } else {
        EXPECT_EQ(result.output,
                  textio::failureReport(ErrorCode::SharingViolation, addon_list::CheckSite::Close)
                      .text());
        EXPECT_EQ(fs.bytesOf(ListName), list);
      }
      EXPECT_FALSE(fs.infoOf(ListName).mark);
    }
  }
}

// A neighbour who guesses a run's process number takes every name of the
// tool's that number gives, and the copy's, in a sticky directory where the
// run may not remove them: the run still toggles, by rename and in place,
// under a name nobody could take beforehand, and leaves the neighbour's
// files as they are. (Under Windows rules, with no mark, a copy is known by
// the copy's name alone: there the run writing in place fails, code 80.)
TEST(SharedDirectory, ANeighbourWhoTakesTheNamesOfARunsNumberDoesNotStopIt) {
  for (const Way& way : ways) {
    if (way.system == System::Windows && way.inPlace) continue;
    SCOPED_TRACE(way.name);
    MemoryFileSystem fs = directoryFor(way, "A\r\nB\r\n");
    fs.knobs.stickyDirectory = true;
    std::vector<std::string> taken;
    for (int attempt = 0; attempt < 100; ++attempt) {
      taken.push_back(ToolPrefix + std::to_string(fs.knobs.processNumber) + "." +
                      std::to_string(attempt));
      fs.addFile(taken.back(), {"not yours\r\n", OtherUser, 0644});
    }
    fs.addFile(CopyName, {"not yours\r\n", OtherUser, 0644});
    taken.push_back(CopyName);
    const RunResult result = runToggle(fs);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(fs.bytesOf(ListName), reference::toggled("A\r\nB\r\n"));
    for (const auto& name : taken) EXPECT_EQ(fs.bytesOf(name), "not yours\r\n") << name;
    EXPECT_EQ(fs.nameCount(), taken.size() + (way.secondName ? 2 : 1));
  }
}

// Where no mark is kept (Windows rules), a damaged file under the copy's
// name is refused only where its owner could have written the list, as it
// may be all that finishes a torn list; a neighbour's junk there is removed
// and the run toggles, where it used to end every owner's run with 13.
TEST(SharedDirectory, ANeighboursJunkUnderTheCopysNameDoesNotStopAnUnmarkedRun) {
  const struct {
    unsigned owner;
    int status;
  } cases[] = {{OtherUser, 0}, {Runner, ErrorCode::InvalidData}};
  for (const auto& c : cases) {
    for (const Way& way : ways) {
      if (way.system != System::Windows) continue;
      SCOPED_TRACE(std::string(way.name) + ", owner " + std::to_string(c.owner));
      MemoryFileSystem fs = directoryFor(way, "A\r\nB\r\n");
      fs.addFile(CopyName, {NeighbourLine, c.owner, 0644, c.owner});
      const RunResult result = runToggle(fs);
      EXPECT_EQ(result.exitStatus, c.status) << result.output;
      EXPECT_EQ(fs.bytesOf(ListName),
                c.status == 0 ? reference::toggled("A\r\nB\r\n") : std::string("A\r\nB\r\n"));
      EXPECT_EQ(fs.exists(CopyName), c.status != 0);
    }
  }
}

// A list that can hold no mark (a file system without user attributes) is
// not written in place, where a copy beside it could prove nothing: refused
// at 0080 with code 1, the list untouched, nothing left. Under Windows
// rules, whose files hold no stream under wine, the copy's owner vouches.
TEST(SharedDirectory, AListThatCanHoldNoMarkIsNotWrittenInPlace) {
  for (const Way& way : ways) {
    if (!way.inPlace) continue;
    SCOPED_TRACE(way.name);
    MemoryFileSystem fs = directoryFor(way, "A\r\nB\r\n");
    fs.knobs.marksUnsupported = true;
    const RunResult result = runToggle(fs);
    if (way.system == System::Windows) {
      EXPECT_EQ(result.exitStatus, 0) << result.output;
      EXPECT_EQ(fs.bytesOf(ListName), reference::toggled("A\r\nB\r\n"));
    } else {
      EXPECT_EQ(result.output,
                textio::failureReport(ErrorCode::UnsupportedOperation, addon_list::CheckSite::Close)
                    .text());
      EXPECT_EQ(fs.bytesOf(ListName), "A\r\nB\r\n");
    }
    for (const auto& name : fs.names()) EXPECT_NE(name.rfind(ToolPrefix, 0), 0u) << name;
  }
}

// A writer who reaches the list through a group the owner is not in dies
// writing it in place: its copy shows the list to the list's group and to
// no one the list excludes, and the owner, who may read it through the
// list's other bits, finishes the list and toggles on.
TEST(SharedDirectory, AGroupWritersDeadRunIsFinishedByTheOwnerAndExposesNothing) {
  constexpr unsigned SharedGroup = 2000;
  MemoryFileSystem fs;
  fs.addFile(ListName, {"A\r\n" + EntryLines + numberedLines(4000), Runner, 0664, SharedGroup});
  fs.addName(SecondName, ListName);
  fs.knobs.stickyDirectory = true;
  fs.knobs.runner = OtherUser;
  fs.knobs.runnerGroups = {OtherUser, SharedGroup};
  fs = diedOnceTheListWasMarked(fs);
  ASSERT_TRUE(fs.exists(CopyName));
  const FileInfo copy = fs.infoOf(CopyName);
  EXPECT_EQ(copy.owner, OtherUser);
  EXPECT_EQ(copy.group, SharedGroup);
  EXPECT_EQ(copy.mode, 0664u);
  fs.knobs = Knobs{};
  fs.knobs.stickyDirectory = true;
  fs.knobs.runnerGroups = {Runner};
  const std::string before = fs.bytesOf(ListName);
  for (int run = 1; run <= 2; ++run) {
    const RunResult result = runToggle(fs);
    EXPECT_EQ(result.exitStatus, 0) << "run " << run << ": " << result.output;
  }
  EXPECT_EQ(fs.bytesOf(ListName), reference::toggled(reference::toggled(before)));
}

}  // namespace
