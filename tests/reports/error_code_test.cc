// Every code this system's table of errors can give is explained where a user
// looks it up: in the manual page, and in the text shipped beside the program.
// The codes come from the table itself, handed every error the system can
// report, so that a code added to the table without a text fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/documented_codes.h"
#ifdef _WIN32
#include "win32/win32_errors.h"
#else
#include "posix/posix_errors.h"
#endif

namespace {

std::set<int> codesTheTableGives() {
  std::set<int> codes;
#ifdef _WIN32
  // Windows' error numbers are below 16000; HRESULTs and NTSTATUS values
  // never come from GetLastError.
  for (DWORD error = 0; error <= 0xFFFF; ++error) codes.insert(win32::codeFor(error));
#else
  for (int error = 0; error < 4096; ++error) {
    codes.insert(posix::codeFor(error, posix::Direction::Reading));
    codes.insert(posix::codeFor(error, posix::Direction::Writing));
  }
#endif
  return codes;
}

TEST(ErrorCodes, EveryCodeTheTableGivesIsInTheManualInOrder) {
  const std::vector<int> listed = documented_codes::inManual(ADDON_TOGGLE_MANUAL);
  ASSERT_GT(listed.size(), 10u) << "no list of codes found in " << ADDON_TOGGLE_MANUAL;
  EXPECT_EQ(documented_codes::absent(codesTheTableGives(), listed), "");
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()) &&
              std::adjacent_find(listed.begin(), listed.end()) == listed.end());
}

// The shipped text has an entry for every code the tool names (its build sees
// to that); this holds it to the table, and the manual to the text.
TEST(ErrorCodes, EveryCodeOfTheShippedTextAndTheTableIsInTheText) {
  const std::vector<int> listed = documented_codes::inShippedText(ADDON_TOGGLE_SHIPPED_TEXT);
  ASSERT_GT(listed.size(), 10u) << "no codes found in " << ADDON_TOGGLE_SHIPPED_TEXT;
  EXPECT_EQ(documented_codes::absent(codesTheTableGives(), listed), "");
  const std::set<int> shipped(listed.begin(), listed.end());
  EXPECT_EQ(documented_codes::absent(shipped, documented_codes::inManual(ADDON_TOGGLE_MANUAL)), "")
      << "in the shipped text but not in the manual";
}

}  // namespace
