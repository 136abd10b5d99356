// Feeds arbitrary lists to the whole toggle, in process on the file system in
// memory, and checks what must hold for every list afterwards.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "addon_list/addon_list_toggle.h"
#include "memory_file_system.h"
#include "protocol_properties.h"

namespace {

using memory_fs::MemoryFileSystem;
using protocol_properties::ListName;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

std::string toggle(MemoryFileSystem& fs) {
  const memory_fs::RunResult run = memory_fs::runToggle(fs);
  require(run.exitStatus == 0 && run.output.empty(), "the run succeeds and prints nothing");
  require(fs.names_.size() == 1, "nothing is left beside the list");
  return fs.bytesOf(ListName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem fs;
  fs.addFile(ListName, {before, memory_fs::Runner, 0644});
  const std::string after = toggle(fs);

  for (const auto& failure : protocol_properties::checkListForm(after))
    require(false, failure.c_str());
  // What the list held, less entry and empty lines, stays in order; the
  // entry is appended exactly when none of its lines was there.
  require(after == protocol_properties::toggled(before), "every other line kept, entry toggled");

  toggle(fs);
  require(toggle(fs) == after, "two more runs give the list back");
  return 0;
}
