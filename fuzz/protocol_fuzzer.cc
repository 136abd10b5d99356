// The replacement protocol under faults chosen by the input: the way the
// list is replaced, which primitive call fails and how, an odd file system,
// the room on the disk, and where the power is cut and what of the run's
// changes reached the disk then. After the run, the state the power loss
// left, and a next run on a sound disk, the properties of the protocol test
// (protocol_properties.h) must hold.
//
// The input: eight bytes of choices, then three of what a neighbour does,
// then the list. The odd file system's byte also chooses a list that holds
// no mark, and a list shared with a group whose other member runs the tool
// in a sticky directory. The neighbour swaps the list's name, or one of the
// run's own, with a file of theirs at a chosen call; lays forged copies and
// junk under the tool's names; runs the tool without being a writer; or a
// writer's run is killed at a chosen call. Whoever runs next (the owner,
// the group's other member, root) must then finish the list, and no
// neighbour's line may ever reach it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "addon_list/addon_list_toggle.h"
#include "tests/models/memory_file_system.h"
#include "tests/models/protocol_properties.h"
#include "textio/failure_report.h"

namespace {

using memory_fs::Knobs;
using memory_fs::MemoryFileSystem;
using namespace protocol_properties;
namespace ErrorCode = textio::ErrorCode;

constexpr std::size_t ChoiceBytes = 11;

constexpr int FailureCodes[] = {ErrorCode::DiskWriteError, ErrorCode::ReadFault,
                                ErrorCode::AccessDenied,   ErrorCode::InvalidAccess,
                                ErrorCode::FileNotFound,   ErrorCode::SharingViolation,
                                ErrorCode::WriteFault,     ErrorCode::UnsupportedOperation};

// The calls of the first run, for whoever replays a failing input.
std::string firstRunCalls;

void report(const char* stage, const Failures& failures) {
  if (failures.empty()) return;
  std::fprintf(stderr, "broken %s:\n", stage);
  for (const auto& failure : failures) std::fprintf(stderr, "  %s\n", failure.c_str());
  std::fprintf(stderr, "the first run's calls:%s\n", firstRunCalls.c_str());
  std::abort();
}

// The group a shared list belongs to, which the other user is in.
constexpr unsigned SharedGroup = 2000;
// Whoever lays junk and swaps names: in none of the list's groups, and
// never the runner.
constexpr unsigned Stranger = 1002;

// What a neighbour does, the low bits of its first byte.
enum class Neighbour {
  None,
  SwapsTheList,     // the list's name with a file of theirs
  SwapsTheNewList,  // the run's new list's name with a forged copy of theirs
  SwapsTheCopy,     // the copy's name with a forged copy of theirs
  KillsTheRun,      // the run dies at a chosen call (a writer's, killed)
  RunsTheTool,      // a reader who may not write the list runs the tool
};

enum class NextRunner { AsBefore, Owner, GroupMember, Root };

// The knobs of a system that works as it should, on the same rules, for the
// next runner. After another user's run in a shared sticky directory,
// root's run comes next unless the input chose another writer.
Knobs soundKnobs(const Knobs& knobs, NextRunner next, bool shared) {
  Knobs sound;
  sound.system = knobs.system;
  sound.propertiesNotCarried = knobs.propertiesNotCarried;
  sound.renameRefused = knobs.renameRefused;
  // A list that can hold no mark is never written in place (code 1 at
  // 0080, which the first run's check holds it to): the next run is given
  // one that can, to see that what the first left is settled.
  sound.stickyDirectory = knobs.stickyDirectory;
  if (next == NextRunner::AsBefore && shared) next = NextRunner::Root;
  if (next == NextRunner::GroupMember && !shared) next = NextRunner::Owner;
  switch (next) {
    case NextRunner::AsBefore:
    case NextRunner::Owner:
      break;
    case NextRunner::GroupMember:
      sound.runner = memory_fs::OtherUser;
      sound.runnerGroups = {memory_fs::OtherUser, SharedGroup};
      break;
    case NextRunner::Root:
      sound.runner = memory_fs::Root;
      sound.runnerGroups = {memory_fs::Root};
      break;
  }
  return sound;
}

// A neighbour's files: the decoy a swap puts under the list's name, and
// what lies under the tool's names.
const std::string DecoyName = "decoy.dat";
const std::string PlantedName = "planted";

// Junk under the tool's names, chosen by how: which names, and what they
// hold (a forged copy for this list, a line of the neighbour's, nothing).
void layJunk(MemoryFileSystem& fs, std::uint8_t how, const std::string& forged) {
  // Under Windows rules with no mark, a stranger's whole copy for this list
  // beside a list it does not fit is refused (code 5 or 13), as the manual
  // says: only damaged ones and junk are laid there.
  const bool whole = fs.knobs.system != memory_fs::System::Windows;
  const std::string contents[] = {whole ? forged : NeighbourLine, NeighbourLine, "",
                                  forged.substr(0, forged.size() / 2)};
  const std::string& content = contents[(how >> 2) % std::size(contents)];
  const std::string names[] = {CopyName, ToolPrefix + "4242.0", ToolPrefix + "4242.1",
                               ToolPrefix + "17.0"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    if ((how & (1u << i)) != 0 || i == (how >> 4) % std::size(names))
      fs.addFile(names[i], {content, Stranger, 0644u, Stranger});
}

const std::string lostCopyReport{
    textio::failureReport(ErrorCode::InvalidData, addon_list::CheckSite::OpenForReading).text()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ChoiceBytes) return 0;
  const std::uint8_t way = data[0], failCall = data[1], failHow = data[2], room = data[3],
                     powerCut = data[4], statePick = data[5], dropWrite = data[6], odd = data[7],
                     acts = data[8], actAt = data[9], actHow = data[10];
  const std::string_view list(reinterpret_cast<const char*>(data + ChoiceBytes),
                              size - ChoiceBytes);

  // Reset rather than built for each input, for the room it keeps.
  static MemoryFileSystem fs;
  fs.reset();
  // Shared: the list in a sticky directory, its group's to write, toggled
  // by another user of that group. POSIX rules only: under Windows' no mark
  // vouches for a group writer's copy (the manual says so).
  const bool shared = (odd & 0x20) != 0 && (way & 8) == 0;
  const unsigned sharedMode = (acts & 0x40) != 0 ? 0660u : 0664u;
  fs.addFile(ListName, {std::string(list), memory_fs::Runner, shared ? sharedMode : 0640u,
                        shared ? SharedGroup : memory_fs::Runner});
  if ((way & 1) != 0) fs.addName("3rdparty.bak", ListName);
  const std::uint64_t listFile = fs.identityOf(ListName);
  Knobs& knobs = fs.knobs;
  knobs.system = (way & 8) != 0 ? memory_fs::System::Windows : memory_fs::System::Posix;
  // Sticky only under POSIX rules: a Windows run writing in place without a
  // mark needs the copy's name, which a neighbour's file there may hold
  // (code 80, which the manual says).
  knobs.stickyDirectory = shared || ((acts & 0x80) != 0 && (way & 8) == 0);
  if (shared) {
    knobs.runner = memory_fs::OtherUser;
    knobs.runnerGroups = {memory_fs::OtherUser, SharedGroup};
  }
  // A neighbour in a sticky directory renames only their own files; the new
  // list's name swapped as the run renames it over the list is what the
  // neighbour could do alone (the design notes say so), so that swap is
  // made only where the run writes in place.
  Neighbour neighbour = static_cast<Neighbour>((acts & 7) % 6);
  bool swaps = neighbour == Neighbour::SwapsTheList || neighbour == Neighbour::SwapsTheNewList ||
               neighbour == Neighbour::SwapsTheCopy;
  const bool renameWay = (way & 1) == 0 && (way & 2) == 0 && (way & 4) == 0 && !shared;
  if ((swaps && knobs.stickyDirectory) || (neighbour == Neighbour::SwapsTheNewList && renameWay))
    neighbour = Neighbour::None;
  swaps = swaps && neighbour != Neighbour::None;
  const std::string listText(list);
  const std::string forged = forgedCopy(listText, NeighbourLine + toggled(listText), listFile);
  if ((acts & 8) != 0) layJunk(fs, actHow, forged);
  std::optional<std::uint64_t> neighbours;  // the file a swap gives a run's name
  const std::size_t at = std::size_t{actAt} + 1;
  switch (neighbour) {
    case Neighbour::None:
      break;
    case Neighbour::SwapsTheList:
      fs.addFile(DecoyName, {NeighbourLine, Stranger, 0666u, Stranger});
      neighbours = fs.identityOf(DecoyName);
      knobs.swapNames = {ListName, DecoyName, at};
      break;
    case Neighbour::SwapsTheNewList:
    case Neighbour::SwapsTheCopy:
      fs.addFile(PlantedName, {forged, Stranger, 0666u, Stranger});
      neighbours = fs.identityOf(PlantedName);
      knobs.swapNames = {neighbour == Neighbour::SwapsTheCopy ? CopyName : ToolPrefix + "4242.0",
                         PlantedName, at};
      break;
    case Neighbour::KillsTheRun:
      knobs.killAtCall = at;
      break;
    case Neighbour::RunsTheTool:
      knobs.runner = memory_fs::OtherUser;
      knobs.runnerGroups = {memory_fs::OtherUser};
      break;
  }
  const std::string neighboursBytes = neighbours ? fs.object(*neighbours).bytes : "";
  knobs.marksUnsupported = (odd & 0x10) != 0;
  knobs.propertiesNotCarried = (way & 2) != 0;
  knobs.renameRefused = (way & 4) != 0;
  knobs.failCall = failCall;
  knobs.failCode = FailureCodes[failHow % std::size(FailureCodes)];
  knobs.failOnward = (failHow & 0x80) != 0;
  knobs.reserveUnsupported = (odd & 1) != 0;
  knobs.copyOnWrite = (odd & 2) != 0;
  knobs.offsetIgnoredAfterRead = (odd & 4) != 0;
  if (room != 0xFF) knobs.capacity = list.size() + std::uint64_t{room} * 16;
  // Only what is written in place from the start (a second name) is summed
  // as it is written and read back against it: a write that keeps nothing
  // and says otherwise is a fault for that way alone. A rename, and writing
  // in place decided only at the commit, trust the file system's word as
  // the rename way does.
  const bool inPlaceFromTheStart = (way & 1) != 0;
  if (inPlaceFromTheStart) {
    knobs.dropWrite = dropWrite % 16;
    knobs.fullDiskSilent = (odd & 8) != 0;
  }

  const Before start = before(fs);
  const Knobs::NameSwap swap = knobs.swapNames;
  // A neighbour's swap is no change of the run's, which the power-loss
  // states are built from: no power is cut where names are swapped.
  const bool cut = powerCut != 0 && !swaps;
  if (cut) fs.startRecording();
  const memory_fs::RunResult run = memory_fs::runToggle(fs);
  // A run that may not remove what it made leaves it for the next run.
  const auto& calls = fs.calls();
  firstRunCalls.clear();
  for (const memory_fs::Call call : calls) firstRunCalls += std::string(" ") + nameOf(call);
  firstRunCalls += "; " + run.output;
  // So does one that could not take the list's mark away, on the disk: the
  // copy the mark may still name stays with it.
  const auto failedCall = [&](memory_fs::Call call, std::size_t before = 0) {
    return knobs.failCall > before && knobs.failCall <= calls.size() &&
           calls[knobs.failCall - 1 - before] == call;
  };
  const bool removalFailed =
      failedCall(memory_fs::Call::Remove) || failedCall(memory_fs::Call::RemoveListMark) ||
      (failedCall(memory_fs::Call::Sync) && failedCall(memory_fs::Call::RemoveListMark, 1));
  // Where a failed call follows a write that kept nothing, the run may not
  // be able to read back whether the list began to change: 0090 may then
  // stand for a list still as it was, which the next run keeps.
  const bool failed = knobs.failCall > 0 && knobs.failCall <= calls.size();
  const bool writeLost =
      (knobs.dropWrite > 0 && fs.writes_ >= knobs.dropWrite) || knobs.fullDiskSilent;
  // The run writes no file of the neighbour's, wherever its name went.
  if (neighbours && fs.object(*neighbours).live && fs.object(*neighbours).bytes != neighboursBytes)
    report("by the run", {"the neighbour's file was written"});
  // The neighbour swaps the names back where theirs still holds their file,
  // so that the list and the run's own files are judged under their names:
  // a neighbour who may rename there may as well remove a dead run's copy,
  // which no run can prevent. Where the run renamed or removed by the name
  // meanwhile, the names stay as the run left them.
  const bool swapped = swaps && knobs.swapNames.name.empty();
  const bool swappedBack = swapped && fs.exists(swap.name) && fs.exists(swap.with) &&
                           fs.identityOf(swap.name) == *neighbours;
  if (swappedBack) {
    fs.names_.set(swap.name, fs.identityOf(swap.with));
    fs.names_.set(swap.with, *neighbours);
  }
  report("by the run", checkNoNeighbourBytes(start, fs, listFile));
  // A run's own file renamed by a swapped name (the new list's to the
  // copy's) took the neighbour's there: a failed run's copy is then lost,
  // as if the neighbour had removed it, and the next run may only say so.
  const bool ownNameLost = swapped && !swappedBack && neighbour != Neighbour::SwapsTheList;
  const bool killed = run.exitStatus == memory_fs::KilledStatus && knobs.killAtCall != 0;
  if (killed) {
    report("by the kill", checkPowerLossState(start, fs, false));
  } else if (!ownNameLost || run.exitStatus == 0) {
    report("by the run",
           checkRun(start, fs, run, knobs.failOnward || removalFailed || (failed && writeLost)));
  }

  const Knobs sound = soundKnobs(knobs, static_cast<NextRunner>(acts >> 4 & 3), shared);
  if (cut) {
    memory_fs::PowerLossPoints points(fs);
    const std::size_t point = powerCut % points.count();
    const auto states = points.statesAt(point);
    fs.loadState(states[statePick % states.size()]);
    fs.knobs.system = sound.system;  // knobs, fs.knobs, are reset with the state
    const bool exitedZero = run.exitStatus == 0 && point + 1 == points.count();
    report("by the power loss", checkPowerLossState(start, fs, exitedZero));
  }
  fs.knobs = sound;
  if (ownNameLost && run.exitStatus != 0) {
    const std::string left = fs.bytesOf(ListName);
    const memory_fs::RunResult next = memory_fs::runToggle(fs);
    if (next.exitStatus != 0 && (next.output != lostCopyReport || fs.bytesOf(ListName) != left))
      report("by the next run", {"a lost copy's list: " + next.output});
    report("by the next run", checkNoNeighbourBytes(start, fs, listFile));
    return 0;
  }
  report("by the next run", checkNextRun(start, fs));
  return 0;
}
