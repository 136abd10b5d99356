// Feeds arbitrary lists to the whole toggle, in process on the file system in
// memory, and checks what must hold for every list afterwards.
//
// One run per input: its list is compared with what the toggle must make of
// any list, and the tool's own lists are inputs like any other, so a second
// and third run would check nothing the first run of some input does not.
// What such runs would add, the state the run leaves for the next one, is
// checked here directly: the list alone, with its owner and mode.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "tests/models/memory_file_system.h"
#include "tests/models/protocol_properties.h"

namespace {

using memory_fs::MemoryFileSystem;
using protocol_properties::ListName;

constexpr unsigned ListMode = 0644;
constexpr std::size_t PlainReferenceShare = 32;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reset rather than built for each input, for the room it keeps.
  static MemoryFileSystem fs;
  const std::string_view before(reinterpret_cast<const char*>(data), size);
  fs.reset();
  fs.addFile(ListName, before, memory_fs::Runner, ListMode);

  const memory_fs::RunResult run = memory_fs::runToggle(fs);
  require(run.exitStatus == 0 && run.output.empty(), "the run succeeds and prints nothing");
  require(fs.nameCount() == 1 && fs.isFile(ListName), "nothing is left beside the list");
  const MemoryFileSystem::Object& list = fs.object(fs.identityOf(ListName));
  require(list.owner == memory_fs::Runner && list.mode == ListMode,
          "the list keeps owner and mode");

  // What the list held, less entry and empty lines, stays in order; the
  // entry is appended exactly when none of its lines was there.
  static std::string expected;
  protocol_properties::toggledInto(before, expected);
  // The quick reference answers to the plain one for a fixed share of the
  // inputs, the same ones on every replay.
  if (std::hash<std::string_view>{}(before) % PlainReferenceShare == 0 || list.bytes != expected) {
    require(expected == protocol_properties::toggled(std::string(before)),
            "the quick reference agrees with the plain one");
  }
  if (list.bytes == expected) return 0;
  for (const auto& failure : protocol_properties::checkListForm(list.bytes))
    std::fprintf(stderr, "broken: %s\n", failure.c_str());
  require(false, "every other line kept, entry toggled");
  return 0;
}
