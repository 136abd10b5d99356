#pragma once
// What the tool must make of a list, written out plainly and independently of
// the tool, for tests and the fuzzer to compare against: CR ends a line, an
// LF right after it belongs to the line end, Ctrl-Z ends the text; entry
// lines and empty lines go, the entry is appended when none of its lines was
// there, every line ends in CR LF.

#include <string>
#include <vector>

#include "addon_list/addon_list_toggle.h"

namespace reference {

inline std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines{""};
  for (std::size_t i = 0; i < bytes.size() && bytes[i] != '\x1a'; ++i) {
    if (bytes[i] != '\r') {
      lines.back() += bytes[i];
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    if (i + 1 < bytes.size() && bytes[i + 1] != '\x1a') lines.emplace_back();
  }
  return lines;
}

inline std::string toggled(const std::string& before) {
  std::string after;
  bool entryFound = false;
  for (const auto& line : linesOf(before)) {
    if (line == addon_list::EntryCommandLine || line == addon_list::EntryTitleLine) {
      entryFound = true;
    } else if (!line.empty()) {
      after += line + "\r\n";
    }
  }
  if (!entryFound) {
    after += std::string(addon_list::EntryCommandLine) + "\r\n" +
             std::string(addon_list::EntryTitleLine) + "\r\n";
  }
  return after;
}

}  // namespace reference
