// The tool's whole job, run as a separate process on a real list: each case
// is the list before, the list after one run, and, where it tells something,
// the list after a second run.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "tests/models/reference_toggle.h"
#include "tests/support/test_support.h"
#include "tests/support/toggle_cases.h"
#include "textio/list_file.h"

namespace {

using namespace test_support;

const std::string Command = std::string(addon_list::EntryCommandLine);
const std::string Title = std::string(addon_list::EntryTitleLine);

using toggle_cases::ToggleCase;

std::string testNameOf(const testing::TestParamInfo<ToggleCase>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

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

INSTANTIATE_TEST_SUITE_P(Lists, ToggleTest, testing::ValuesIn(toggle_cases::listCases()),
                         testNameOf);

// One test, not one each: the lists are as large as the read buffer.
TEST_F(ToggleTest, LinesOfEveryKindAtTheEndOfTheBuffer) {
  for (const ToggleCase& c : toggle_cases::bufferEdgeCases(textio::ReadBufferSize)) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(toggle(c.before) == c.after) << "lists differ";
  }
}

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

namespace {

// Lines longer than the read buffer go out straight from it, a buffer at a
// time: where their line end falls against a refill must make no difference.
TEST(ToggleLargeList, LinesLongerThanTheBufferComeBackWhole) {
  const std::size_t size = textio::ReadBufferSize;
  const struct {
    const char* name;
    std::string list;
  } cases[] = {
      {"CR the last byte of the first read", std::string(size - 1, 'a') + "\r\nB\r\n"},
      {"LF the first byte of the second read", std::string(size - 2, 'b') + "\r\nB\r\n"},
      {"CR the first byte of the second read", std::string(size, 'c') + "\r\nB\r\n"},
      {"CR alone after many buffers", std::string(3 * size + 7, 'd') + "\rB\r\n"},
      {"CR alone the last byte of the first read", std::string(size - 1, 'e') + "\rB\r\n"},
      {"the text ends inside the line", "A\r\n" + std::string(2 * size, 'f')},
      {"the text ends with CR as the last byte read", std::string(size - 1, 'g') + "\r"},
      {"Ctrl-Z ends it", std::string(2 * size + 5, 'h') + "\x1a" + Command + "\r\n"},
      {"Ctrl-Z the last byte of the first read", std::string(size - 1, 'i') + "\x1a" + "B\r\n"},
      {"the entry after it is found", std::string(size + 300, 'j') + "\r\n" + EntryLines},
      {"lines passed through before and after it", "A\r\nB\r\n" + std::string(size, 'k') +
                                                       "\r\nC\r\n\r\nD\r\n" +
                                                       std::string(size - 40, 'l') + "\r\nE\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    writeFile(directory.list(), c.list);
    ASSERT_EQ(runTool(directory.path()).exitStatus, 0);
    const std::string after = readFile(directory.list());
    EXPECT_TRUE(after == reference::toggled(c.list)) << "lists differ";
  }
}

}  // namespace
