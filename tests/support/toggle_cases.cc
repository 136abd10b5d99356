/*
 * Builds list texts paired with the text a toggle must turn them into. Results in listCases() are
 * spelled out beside their inputs, while bufferEdgeCases() takes its own from reference::toggled,
 * because its texts depend on the buffer size passed in. Both use the entry strings defined first,
 * and filler() supplies ordinary lines of an exact total length, which lets a chosen feature start
 * on a chosen byte.
 */
#include "tests/support/toggle_cases.h"

#include "addon_list/addon_list_toggle.h"
#include "tests/models/reference_toggle.h"

namespace toggle_cases {
namespace {

// Globals in one file are initialised in the order they are declared, so Command and Title must
// stay above EntryLines, which is built from them.
const std::string Command = std::string(addon_list::EntryCommandLine);
const std::string Title = std::string(addon_list::EntryTitleLine);
const std::string EntryLines = Command + "\r\n" + Title + "\r\n";

std::string numberedLines(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) lines += "game" + std::to_string(i) + ".exe\r\n";
  return lines;
}

// Ordinary lines filling exactly size bytes, each ending in CR LF.
std::string filler(std::size_t size) {
  // 40 bytes are added only while more than 40 remain, so the unsigned subtraction cannot wrap.
  // For size 100, two full lines leave 20 bytes, filled by 18 letters and CR LF.
  std::string lines;
  while (size - lines.size() > 40) lines += std::string(38, 'f') + "\r\n";
  const std::size_t left = size - lines.size();
  // Two bytes left would make a bare CR LF, an empty line that toggling drops, and one byte has no
  // room for a line end. Size 82 therefore ends in "hh" with no line end.
  if (left >= 3)
    lines += std::string(left - 2, 'g') + "\r\n";
  else
    lines += std::string(left, 'h');  // joins the line that follows
  return lines;
}

}  // namespace

const std::vector<ToggleCase>& listCases() {
  // Built on the first call, which must come after the globals above are initialised. A second run
  // need not restore the input: "A\r\nB" gains a line end on the first run and keeps it when the
  // entry goes again. "\x1a" and "D" stand in separate literals because a hex escape takes in the
  // hex digits that follow it. The upper-case row spells out its command line, so it has to follow
  // a change of the entry.
  static const std::vector<ToggleCase> cases = {
      {"zero bytes takes the entry", "", EntryLines, ""},
      {"a lone Ctrl-Z takes the entry", "\x1a", EntryLines, ""},
      {"entry goes after the last line", "A\r\nB\r\n", "A\r\nB\r\n" + EntryLines, "A\r\nB\r\n"},
      {"entry in the middle is removed and the lines close up", "A\r\n" + EntryLines + "B\r\n",
       "A\r\nB\r\n", "A\r\nB\r\n" + EntryLines},
      {"title line alone is removed", "X\r\n" + Title + "\r\n", "X\r\n", std::nullopt},
      {"command line alone is removed", Command + "\r\nY\r\n", "Y\r\n", std::nullopt},
      {"every copy is removed", EntryLines + "A\r\n" + EntryLines, "A\r\n", std::nullopt},
      {"lines apart and in reverse order are each removed", Title + "\r\nA\r\n" + Command + "\r\n",
       "A\r\n", std::nullopt},
      {"case differs: no match", "ZARNU.EXE /N*\r\n", "ZARNU.EXE /N*\r\n" + EntryLines,
       std::nullopt},
      {"trailing blank: no match", Command + " \r\n", Command + " \r\n" + EntryLines, std::nullopt},
      {"empty lines go when the entry is added", "A\r\n\r\n\r\nB\r\n\r\n",
       "A\r\nB\r\n" + EntryLines, std::nullopt},
      {"empty lines go when the entry is removed", "\r\n" + EntryLines + "\r\nA\r\n\r\n", "A\r\n",
       std::nullopt},
      {"last line without line end is kept", "A\r\nB", "A\r\nB\r\n" + EntryLines, "A\r\nB\r\n"},
      {"a line of blanks is not empty", "   \r\n", "   \r\n" + EntryLines, std::nullopt},
      {"nothing but the entry leaves zero bytes", "\r\n" + EntryLines + "\r\n", "", EntryLines},
      {"CR alone ends lines", "A\rB\r", "A\r\nB\r\n" + EntryLines, std::nullopt},
      {"LF-only lines are one line, kept whole", "A\nB\nC\n", "A\nB\nC\n\r\n" + EntryLines,
       "A\nB\nC\n\r\n"},
      {"nothing after Ctrl-Z is read",
       "A\r\n\x1a"
       "D\r\n",
       "A\r\n" + EntryLines, std::nullopt},
      {"an entry after Ctrl-Z is not seen", "A\r\n\x1a" + EntryLines, "A\r\n" + EntryLines,
       std::nullopt},
      {"bytes are not converted", "\xe9t\xe9\x01\r\n", "\xe9t\xe9\x01\r\n" + EntryLines,
       std::nullopt},
      {"28 lines take the entry as lines 29 and 30", numberedLines(28),
       numberedLines(28) + EntryLines, numberedLines(28)},
      {"29 lines take the entry", numberedLines(29), numberedLines(29) + EntryLines,
       numberedLines(29)},
      {"30 lines take the entry", numberedLines(30), numberedLines(30) + EntryLines,
       numberedLines(30)},
      {"31 lines are all kept", numberedLines(31), numberedLines(31) + EntryLines,
       numberedLines(31)},
      {"the entry is found past line 30", numberedLines(40) + EntryLines, numberedLines(40),
       std::nullopt},
      {"a 255-byte line is one line", std::string(255, 'v') + "\r\n",
       std::string(255, 'v') + "\r\n" + EntryLines, std::nullopt},
      {"a 256-byte line is kept whole", std::string(256, 'u') + "\r\n",
       std::string(256, 'u') + "\r\n" + EntryLines, std::nullopt},
      {"a 700-byte line is kept whole", std::string(700, 'w') + "\r\nB\r\n",
       std::string(700, 'w') + "\r\nB\r\n" + EntryLines, std::string(700, 'w') + "\r\nB\r\n"},
      {"an entry line after a long line is still found",
       std::string(300, 'w') + "\r\n" + EntryLines, std::string(300, 'w') + "\r\n", std::nullopt},
      {"a long line ending the text without line end", "A\r\n" + std::string(511, 'z'),
       "A\r\n" + std::string(511, 'z') + "\r\n" + EntryLines, std::nullopt},
      {"entry lines ended by CR alone are found", Command + "\r" + Title + "\r", "", std::nullopt},
  };
  return cases;
}

// Gives 99 cases, nine features at eleven offsets. bufferSize must be at least 260, or the lowest
// offset makes the filler length negative and its cast to std::size_t huge.
std::vector<ToggleCase> bufferEdgeCases(std::size_t bufferSize) {
  // What may go wrong where the buffer ends: a line end split in two, a line
  // of the longest length or one longer, an entry line, an empty line, a
  // Ctrl-Z with more than a buffer of text after it.
  const struct {
    const char* name;
    std::string text;
  } features[] = {
      {"CR LF", "a\r\n"},
      {"CR alone", "b\rc\r\n"},
      {"empty line", "\r\n"},
      {"255-byte line", std::string(255, 'm') + "\r\n"},
      {"256-byte line", std::string(256, 'n') + "\r\n"},
      {"long line", std::string(600, 'o') + "\r\n"},
      {"command line", Command + "\r\n"},
      {"title line", Title + "\r\n"},
      {"Ctrl-Z", "\x1a" + filler(bufferSize + 100) + Command + "\r\n"},
  };
  // Around the end of the first read, and where the reader, 258 bytes short
  // of that end, moves what is left to the front.
  const long offsets[] = {-260, -259, -258, -257, -256, -3, -2, -1, 0, 1, 2};
  std::vector<ToggleCase> cases;
  for (const auto& feature : features) {
    for (long offset : offsets) {
      // The feature starts at byte bufferSize + offset. For "a\r\n" at offset -2, the CR is the
      // last byte inside the buffer size and the LF the first beyond it.
      const std::string before =
          filler(static_cast<std::size_t>(static_cast<long>(bufferSize) + offset)) + feature.text +
          "tail\r\n";
      // The result is computed from the very bytes under test, so it also holds where the filler
      // has no line end and its last letters join the feature.
      cases.push_back({std::string(feature.name) + " at buffer end " + std::to_string(offset),
                       before, reference::toggled(before), std::nullopt});
    }
  }
  return cases;
}

}  // namespace toggle_cases
