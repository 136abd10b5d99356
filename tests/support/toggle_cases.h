#pragma once
// Lists before and after one run of the tool (and, where it tells something,
// a second run), shared by every program that must toggle byte for byte the
// same: the tool's own test and the DOS program's.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace toggle_cases {

struct ToggleCase {
  std::string name;
  std::string before;
  std::string after;
  std::optional<std::string> afterSecondRun;
};

// Test output names a case rather than dumping its bytes.
inline void PrintTo(const ToggleCase& c, std::ostream* out) { *out << c.name; }

// The cases written out by hand.
const std::vector<ToggleCase>& listCases();

// Lines of every kind put just before, on and after the places where a reader
// with bufferSize bytes of buffer refills it; their results come from the
// plain reference reading of the format.
std::vector<ToggleCase> bufferEdgeCases(std::size_t bufferSize);

}  // namespace toggle_cases
