// Failures that every system produces the same way: no list, a directory in
// its place, a list that may not be written, and a link to the list. Each
// failing run must print the report, exit with the code, and leave the list
// as it was with nothing beside it.

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using namespace test_support;
namespace CheckSite = addon_list::CheckSite;

// Creating links needs rights that a Windows user may lack, and wine cannot.
bool linkCreated(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error;
}

const char* noLinksReason() {
  return runningUnderWine() ? "wine cannot create symbolic links"
                            : "cannot create symbolic links here (Windows needs Developer Mode)";
}

TEST(MissingList, FailsWithCode2AndCreatesNothing) {
  ScratchDirectory directory;
  const ToolRun run = runTool(directory.path());
  expectFailure(run, 2, CheckSite::OpenForReading);
  EXPECT_EQ(run.out, "Runtime error 002 at 0000:0010.\r\n");
  EXPECT_TRUE(directory.names().empty());
}

TEST(MissingList, DanglingLinkFailsWithCode2AndCreatesNothing) {
  ScratchDirectory directory;
  if (!linkCreated("nowhere.dat", directory.list())) GTEST_SKIP() << noLinksReason();
  expectFailure(runTool(directory.path()), 2, CheckSite::OpenForReading);
  EXPECT_EQ(directory.names(), justTheList());
  EXPECT_TRUE(fs::is_symlink(directory.list()));
}

TEST(NotARegularFile, DirectoryIsRefusedWithCode5) {
  ScratchDirectory directory;
  fs::create_directory(directory.list());
  expectFailure(runTool(directory.path()), 5, CheckSite::OpenForReading);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(ReadOnlyList, IsRefusedWithCode5BeforeAnythingIsCreated) {
  if (runningAsRoot())
    GTEST_SKIP() << "root may write a read-only file; "
                    "Permissions.OrdinaryUserIsRefused runs this as nobody";
  ScratchDirectory directory;
  writeFile(directory.list(), SampleList);
  // On Windows this sets the read-only attribute.
  fs::permissions(directory.list(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  expectFailure(runTool(directory.path()), 5, CheckSite::OpenForWriting);
  fs::permissions(directory.list(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(readFile(directory.list()), SampleList);
  EXPECT_EQ(directory.names(), justTheList());
}

TEST(SymbolicLink, StaysALinkAndTheFileItNamesIsRewritten) {
  ScratchDirectory directory;
  fs::create_directory(directory.path() / "lists");
  const fs::path target = directory.path() / "lists" / "host.lst";
  writeFile(target, SampleList);
  if (!linkCreated(fs::path("lists") / "host.lst", directory.list())) {
    GTEST_SKIP() << noLinksReason();
  }

  const ToolRun run = runTool(directory.path());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  ASSERT_TRUE(fs::is_symlink(directory.list()));
  EXPECT_EQ(fs::read_symlink(directory.list()), fs::path("lists") / "host.lst");
  EXPECT_EQ(readFile(target), SampleList + EntryLines);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"3rdparty.dat", "lists"}));
}

}  // namespace
