// The replacement protocol under faults chosen by the input: the way the
// list is replaced, which primitive call fails and how, an odd file system,
// the room on the disk, and where the power is cut and what of the run's
// changes reached the disk then. After the run, the state the power loss
// left, and a next run on a sound disk, the properties of the protocol test
// (protocol_properties.h) must hold.
//
// The input: eight bytes of choices, then the list. The odd file system's
// byte also chooses a list that holds no mark, and a list shared with a
// group whose other member runs the tool in a sticky directory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/models/memory_file_system.h"
#include "tests/models/protocol_properties.h"

namespace {

using memory_fs::Knobs;
using memory_fs::MemoryFileSystem;
using namespace protocol_properties;
namespace ErrorCode = textio::ErrorCode;

constexpr std::size_t ChoiceBytes = 8;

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

// The knobs of a system that works as it should, on the same rules. After
// another user's run in a shared sticky directory, root's run comes next:
// it may remove what that user left.
Knobs soundKnobs(const Knobs& knobs) {
  Knobs sound;
  sound.system = knobs.system;
  sound.propertiesNotCarried = knobs.propertiesNotCarried;
  sound.renameRefused = knobs.renameRefused;
  // A list that can hold no mark is never written in place (code 1 at
  // 0080, which the first run's check holds it to): the next run is given
  // one that can, to see that what the first left is settled.
  sound.stickyDirectory = knobs.stickyDirectory;
  if (knobs.stickyDirectory) sound.runner = memory_fs::Root;
  return sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ChoiceBytes) return 0;
  const std::uint8_t way = data[0], failCall = data[1], failHow = data[2], room = data[3],
                     powerCut = data[4], statePick = data[5], dropWrite = data[6], odd = data[7];
  const std::string_view list(reinterpret_cast<const char*>(data + ChoiceBytes),
                              size - ChoiceBytes);

  // Reset rather than built for each input, for the room it keeps.
  static MemoryFileSystem fs;
  fs.reset();
  // Shared: the list in a sticky directory, its group's to write, toggled
  // by another user of that group. POSIX rules only: under Windows' no mark
  // vouches for a group writer's copy (the manual says so).
  const bool shared = (odd & 0x20) != 0 && (way & 8) == 0;
  fs.addFile(ListName, {std::string(list), memory_fs::Runner, shared ? 0664u : 0640u,
                        shared ? SharedGroup : memory_fs::Runner});
  if ((way & 1) != 0) fs.addName("3rdparty.bak", ListName);
  Knobs& knobs = fs.knobs;
  if (shared) {
    knobs.stickyDirectory = true;
    knobs.runner = memory_fs::OtherUser;
    knobs.runnerGroups = {memory_fs::OtherUser, SharedGroup};
  }
  knobs.marksUnsupported = (odd & 0x10) != 0;
  knobs.propertiesNotCarried = (way & 2) != 0;
  knobs.renameRefused = (way & 4) != 0;
  knobs.system = (way & 8) != 0 ? memory_fs::System::Windows : memory_fs::System::Posix;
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
  const bool cut = powerCut != 0;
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
  report("by the run",
         checkRun(start, fs, run, knobs.failOnward || removalFailed || (failed && writeLost)));

  const Knobs sound = soundKnobs(knobs);
  if (cut) {
    memory_fs::PowerLossPoints points(fs);
    const std::size_t point = powerCut % points.count();
    const auto states = points.statesAt(point);
    fs.loadState(states[statePick % states.size()]);
    const bool exitedZero = run.exitStatus == 0 && point + 1 == points.count();
    report("by the power loss", checkPowerLossState(start, fs, exitedZero));
  }
  fs.knobs = sound;
  report("by the next run", checkNextRun(start, fs));
  return 0;
}
