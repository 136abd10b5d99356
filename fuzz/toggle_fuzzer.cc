// Feeds arbitrary lists to the whole toggle, on a real file, and checks what
// must hold for every list afterwards.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addon_list/addon_list_toggle.h"
#include "tests/reference_toggle.h"

namespace {

namespace fs = std::filesystem;

std::string readList() {
  std::ifstream in(addon_list::ListFileName.data(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeList(const std::string& bytes) {
  std::ofstream(addon_list::ListFileName.data(), std::ios::binary | std::ios::trunc) << bytes;
}

std::string toggle(const std::string& list) {
  writeList(list);
  addon_list::AddonListToggle();
  return readList();
}

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// The tool works in the current directory: each toggle goes to a scratch
// directory and comes back, because libFuzzer reads corpus files by paths
// relative to where it was started.
class InScratchDirectory {
 public:
  InScratchDirectory() : home_(fs::current_path()) { fs::current_path(scratch()); }
  ~InScratchDirectory() { fs::current_path(home_); }

 private:
  static const fs::path& scratch() {
    // A memory file system where there is one: a sync there costs nothing.
    // libFuzzer ends the process without running exit handlers, so the
    // directory stays behind; whoever runs the fuzzer removes it.
    static const fs::path directory = [] {
      const fs::path base =
          fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      fs::path path = base / ("addon-toggle-fuzz-" + std::to_string(getpid()));
      fs::create_directories(path);
      return path;
    }();
    return directory;
  }
  fs::path home_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratchDirectory inScratch;
  const std::string before(reinterpret_cast<const char*>(data), size);
  const std::string after = toggle(before);

  require(after.find('\x1a') == std::string::npos, "no Ctrl-Z is written");
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] == '\r') require(i + 1 < after.size() && after[i + 1] == '\n', "CR LF only");
  }
  require(after.empty() || after.ends_with("\r\n"), "the last line has its line end");
  require(after.find("\r\n\r\n") == std::string::npos && !after.starts_with("\r\n"),
          "no empty line");

  // What the list held, less entry and empty lines, stays in order; the
  // entry is appended exactly when none of its lines was there.
  require(after == reference::toggled(before), "every other line kept, entry toggled");

  require(toggle(toggle(after)) == after, "two more runs give the list back");
  return 0;
}
