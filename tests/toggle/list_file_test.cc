// The list file layer on its own: what a line is, where the text ends, and
// what a written line looks like, on real files.

#include "textio/list_file.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "textio/error_codes.h"
#include "textio/io_status.h"
#include "textio/platform.h"

namespace {

using test_support::readFile;
using test_support::ScratchDirectory;
using test_support::writeFile;
using textio::IoStatus;
using textio::ListFile;
using textio::ListLine;
namespace fs = std::filesystem;

// Reads the whole text the way the tool does and returns its lines; a line
// longer than MaxLineLength comes back as its pieces joined with '|'.
std::vector<std::string> linesOf(const std::string& path) {
  ListFile file;
  file.bind(path);
  file.openForReading();
  std::vector<std::string> lines;
  do {
    ListLine piece = file.readLine();
    std::string text(piece.text);
    while (!piece.complete) {
      piece = file.readLine();
      text += '|';
      text += piece.text;
    }
    lines.push_back(text);
  } while (!file.atEndOfText() && IoStatus == 0);
  textio::platform::releaseList();
  return lines;
}

// The files are bound by their names in the scratch directory, made the
// current one, as the tool binds its list: ListFile keeps only a name's first
// 79 characters, and a path below a long TMPDIR would be cut short.
class ListFileTest : public testing::Test {
 protected:
  void SetUp() override {
    IoStatus = 0;
    fs::current_path(directory.path());
  }
  void TearDown() override {
    IoStatus = 0;
    fs::current_path(startedIn);
  }
  const fs::path startedIn = fs::current_path();
  ScratchDirectory directory;
  const std::string listName = directory.list().filename().string();
};

TEST_F(ListFileTest, LineEndsAndEndOfText) {
  const std::string long255(255, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } const cases[] = {
      {"empty file gives one empty line", "", {""}},
      {"last line without line end", "A\r\nB", {"A", "B"}},
      {"CR alone ends a line", "A\rB\r", {"A", "B"}},
      {"LF after CR belongs to the line end", "A\r\nB\r\n", {"A", "B"}},
      {"LF alone is an ordinary byte", "A\nB\n", {"A\nB\n"}},
      {"LF CR: the LF stays in the next line", "A\r\n\nB\r\n", {"A", "\nB"}},
      {"text ends at Ctrl-Z",
       "A\r\n\x1a"
       "D\r\n",
       {"A"}},
      {"Ctrl-Z inside a line ends it and the text", "AB\x1aZ", {"AB"}},
      {"empty lines are lines", "\r\n\r\nA\r\n\r\n", {"", "", "A", ""}},
      {"255 bytes is one piece", long255 + "\r\nB\r\n", {long255, "B"}},
      {"longer lines come in pieces",
       std::string(600, 'y') + "\r\n",
       {std::string(255, 'y') + "|" + std::string(255, 'y') + "|" + std::string(90, 'y')}},
      {"bytes are not converted", "\xe9\xff\x01\t \r\n", {"\xe9\xff\x01\t "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(directory.list(), c.bytes);
    EXPECT_EQ(linesOf(listName), c.lines);
    EXPECT_EQ(IoStatus, 0);
  }
}

TEST_F(ListFileTest, WrittenLinesEndInCrLfAndReplaceTheListOnlyAtClose) {
  writeFile(directory.list(), "old\n");
  ListFile file;
  file.bind(listName);
  file.openForReading();
  file.openForWriting();
  file.writeLine("A");
  file.writeLine(std::string(100000, 'b'));  // more than one buffer
  EXPECT_EQ(readFile(directory.list()), "old\n");
  file.close();
  ASSERT_EQ(IoStatus, 0);
  EXPECT_EQ(readFile(directory.list()), "A\r\n" + std::string(100000, 'b') + "\r\n");
  EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
}

TEST_F(ListFileTest, AbandonedRewriteLeavesOldListAndNothingBeside) {
  writeFile(directory.list(), "old\r\n");
  ListFile file;
  file.bind(listName);
  file.openForReading();
  file.openForWriting();
  file.writeText("new");
  EXPECT_EQ(directory.names().size(), 2u);
  // What a failed check does before it reports.
  textio::platform::discardNewList();
  textio::platform::releaseList();
  EXPECT_EQ(readFile(directory.list()), "old\r\n");
  EXPECT_EQ(directory.names(), std::vector<std::string>{"3rdparty.dat"});
}

TEST_F(ListFileTest, OperationsAfterAFailureDoNothing) {
  ListFile file;
  file.bind("missing.dat");
  file.openForReading();
  EXPECT_EQ(IoStatus, 2);
  file.openForWriting();
  const ListLine line = file.readLine();
  EXPECT_TRUE(line.text.empty());
  EXPECT_TRUE(line.complete);
  EXPECT_FALSE(file.atEndOfText());
  file.close();
  EXPECT_EQ(IoStatus, 2);
  EXPECT_EQ(directory.names(), std::vector<std::string>{});
}

// A name that names the list in exactly `length` characters: separators
// repeated, which the systems read as one.
std::string listNameOfLength(const ScratchDirectory& directory, std::size_t length) {
  const std::string directoryName = directory.path().string();
  const std::string baseName = directory.list().filename().string();
  return directoryName + std::string(length - directoryName.size() - baseName.size(), '/') +
         baseName;
}

TEST_F(ListFileTest, ANameTooLongToKeepIsRefusedNotCut) {
  writeFile(directory.list(), "A\r\n");
  // Cut to the longest name kept, this one would name the list.
  const std::string name = listNameOfLength(directory, ListFile::MaxNameLength) + ".other";
  ListFile file;
  file.bind(name);
  file.openForReading();
  EXPECT_EQ(IoStatus, textio::ErrorCode::PathNotFound);
  EXPECT_TRUE(file.readLine().text.empty());
  textio::platform::releaseList();
}

#ifndef _WIN32
// Windows takes longer names only in its own long form, which the tool does
// not use.
TEST_F(ListFileTest, TheLongestNameKeptIsOpenedWhole) {
  writeFile(directory.list(), "A\r\nB\r\n");
  const std::string name = listNameOfLength(directory, ListFile::MaxNameLength);
  ASSERT_EQ(name.size(), ListFile::MaxNameLength);
  EXPECT_EQ(linesOf(name), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(IoStatus, 0);
}
#endif

}  // namespace
