// The tool's whole job, run as a separate process on a real list: each case
// is the list before, the list after one run, and, where it tells something,
// the list after a second run.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "reference_toggle.h"
#include "test_support.h"

namespace {

using namespace test_support;

const std::string Command = std::string(addon_list::EntryCommandLine);
const std::string Title = std::string(addon_list::EntryTitleLine);

std::string numberedLines(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) lines += "game" + std::to_string(i) + ".exe\r\n";
  return lines;
}

struct ToggleCase {
  const char* name;
  std::string before;
  std::string after;
  std::optional<std::string> afterSecondRun;
};

void PrintTo(const ToggleCase& c, std::ostream* out) { *out << c.name; }

const ToggleCase toggleCases[] = {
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
    {"case differs: no match", "ZARNU.EXE /N*\r\n", "ZARNU.EXE /N*\r\n" + EntryLines, std::nullopt},
    {"trailing blank: no match", Command + " \r\n", Command + " \r\n" + EntryLines, std::nullopt},
    {"empty lines go when the entry is added", "A\r\n\r\n\r\nB\r\n\r\n", "A\r\nB\r\n" + EntryLines,
     std::nullopt},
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
    {"31 lines are all kept", numberedLines(31), numberedLines(31) + EntryLines, numberedLines(31)},
    {"the entry is found past line 30", numberedLines(40) + EntryLines, numberedLines(40),
     std::nullopt},
    {"a 700-byte line is kept whole", std::string(700, 'w') + "\r\nB\r\n",
     std::string(700, 'w') + "\r\nB\r\n" + EntryLines, std::string(700, 'w') + "\r\nB\r\n"},
    {"an entry line after a long line is still found", std::string(300, 'w') + "\r\n" + EntryLines,
     std::string(300, 'w') + "\r\n", std::nullopt},
    {"a long line ending the text without line end", "A\r\n" + std::string(511, 'z'),
     "A\r\n" + std::string(511, 'z') + "\r\n" + EntryLines, std::nullopt},
};

class ToggleTest : public testing::TestWithParam<ToggleCase> {
 protected:
  std::string toggle(const std::string& before) {
    writeFile(directory.list(), before);
    const ToolRun run = runTool(directory.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
    return readFile(directory.list());
  }
  ScratchDirectory directory;
};

TEST_P(ToggleTest, ListAfterOneAndTwoRuns) {
  const ToggleCase& c = GetParam();
  const std::string after = toggle(c.before);
  EXPECT_EQ(after, c.after);
  if (c.afterSecondRun) {
    EXPECT_EQ(toggle(after), *c.afterSecondRun);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ToggleTest, testing::ValuesIn(toggleCases),
                         [](const testing::TestParamInfo<ToggleCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(ToggleArguments, ArgumentsAreIgnored) {
  ScratchDirectory directory;
  writeFile(directory.list(), "A\r\n");
  ToolOptions options;
  options.arguments = {"--help", "-r", "other.dat"};
  const ToolRun run = runTool(directory.path(), options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(directory.list()), "A\r\n" + EntryLines);
}

TEST(ToggleLargeList, HundredThousandLinesComeBackWhole) {
  ScratchDirectory directory;
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "line " + std::to_string(i) + "\r\n";
  writeFile(directory.list(), list + EntryLines);
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), list);
  EXPECT_EQ(runTool(directory.path()).exitStatus, 0);
  EXPECT_EQ(readFile(directory.list()), list + EntryLines);
}

}  // namespace

namespace {

// Lines of every kind, across many read and write buffers: where a line, its
// CR or its LF falls on a buffer boundary must make no difference.
TEST(ToggleLargeList, MixedLinesAcrossBuffersComeOutAsReadLineByLine) {
  std::mt19937 random(2026);
  const std::string pieces[] = {"game.exe", "",          " ",    std::string(700, 'L'), Command,
                                Title,      "zarnu.exe", "x\ny", std::string(255, 'M')};
  const std::string ends[] = {"\r\n", "\r\n", "\r\n", "\r", "\n"};
  for (const bool withEntry : {false, true}) {
    SCOPED_TRACE(withEntry ? "entry present" : "entry absent");
    std::string list;
    while (list.size() < 3'000'000) {
      const std::string& piece = pieces[random() % std::size(pieces)];
      if (!withEntry && (piece == Command || piece == Title)) continue;
      list += piece + ends[random() % std::size(ends)];
    }
    ScratchDirectory directory;
    writeFile(directory.list(), list);
    ASSERT_EQ(runTool(directory.path()).exitStatus, 0);
    const std::string after = readFile(directory.list());
    EXPECT_TRUE(after == reference::toggled(list)) << "lists differ";
  }
}

}  // namespace
