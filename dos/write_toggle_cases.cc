// Writes the shared toggle table out for the DOS tests (tools/test-dos): for
// case N, DIR/N/3rdparty.dat holds the list before, DIR/N.after the list after
// one run, and DIR/N.second, where the table has it, the list after a second.
//   write_toggle_cases DIR BUFFER_SIZE
// BUFFER_SIZE is the DOS program's read buffer, whose edges the table's
// buffer-edge cases straddle.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/toggle_cases.h"

namespace {

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR BUFFER_SIZE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto cases = toggle_cases::listCases();
  for (auto& edge : toggle_cases::bufferEdgeCases(std::strtoul(argv[2], nullptr, 10))) {
    cases.push_back(std::move(edge));
  }
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(++number);
    std::filesystem::create_directories(dir / name);
    writeFile(dir / name / "3rdparty.dat", c.before);
    writeFile(dir / (name + ".after"), c.after);
    if (c.afterSecondRun) writeFile(dir / (name + ".second"), *c.afterSecondRun);
    writeFile(dir / (name + ".name"), c.name + "\n");
  }
  return 0;
}
