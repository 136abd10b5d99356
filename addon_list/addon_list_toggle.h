#pragma once
// Installs or removes the add-on's entry in the host's list of add-ons,
// "3rdparty.dat" in the current directory: when no line of the list is one of
// the entry's two lines they are appended; otherwise every such line is
// removed. Empty lines are dropped and every line ends in CR LF afterwards.
//
// The build reads the entry's two lines and the check sites from this file
// for the shipped texts (packaging/shipped_text.cmake): each line stays one
// string literal without a quote in it, and each site one line of a
// textio::Location named and braced with two hexadecimal numbers, inside the
// namespace, whose closing brace keeps its comment.

#include <string_view>

#include "textio/failure_report.h"

namespace addon_list {

inline constexpr std::string_view ListFileName = "3rdparty.dat";
inline constexpr std::string_view EntryCommandLine = "zarnu.exe /n*";
inline constexpr std::string_view EntryTitleLine = "`1Quenvaral `2(`9by Ambrevoll & Tessivar`2)";

// Where each check stands, as the failure report gives it.
namespace CheckSite {
inline constexpr textio::Location OpenForReading{0x0000, 0x0010};
inline constexpr textio::Location OpenForWriting{0x0000, 0x0020};
inline constexpr textio::Location PassLines{0x0000, 0x0030};
inline constexpr textio::Location ReadLine{0x0000, 0x0040};
inline constexpr textio::Location PassLongLine{0x0000, 0x0044};
inline constexpr textio::Location EndOfText{0x0000, 0x0050};
inline constexpr textio::Location WriteLine{0x0000, 0x0060};
inline constexpr textio::Location WriteEntry{0x0000, 0x0070};
inline constexpr textio::Location Close{0x0000, 0x0080};
inline constexpr textio::Location MakeDurable{0x0000, 0x0090};  // the new list is in place

inline constexpr textio::Location All[] = {OpenForReading, OpenForWriting, PassLines, ReadLine,
                                           PassLongLine,   EndOfText,      WriteLine, WriteEntry,
                                           Close,          MakeDurable};

constexpr bool allDistinct() {
  for (const auto& a : All)
    for (const auto& b : All)
      if (&a != &b && a == b) return false;
  return true;
}
static_assert(allDistinct(), "a report must tell which check found the failure");
}  // namespace CheckSite

// Returns only when the new list is in place; a failed step ends the process
// with the failure report and the step's error code.
void AddonListToggle();

}  // namespace addon_list
