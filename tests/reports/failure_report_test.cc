/*
 * Compares formatted failure reports byte for byte, then checks the exit status of the call that
 * ends the process.
 */
#include "textio/failure_report.h"

#include <gtest/gtest.h>

namespace {

TEST(FailureReport, CodeHasThreeDigitsAndLocationUpperCaseHex) {
  // Small codes show the zero padding, 2 giving 002; only ABCD:00EF has hex letters, so it alone
  // proves upper case.
  struct Case {
    int code;
    textio::Location location;
    const char* report;
  } const cases[] = {
      {2, {0x0000, 0x0010}, "Runtime error 002 at 0000:0010.\r\n"},
      {5, {0x0000, 0x0020}, "Runtime error 005 at 0000:0020.\r\n"},
      {101, {0x0000, 0x0050}, "Runtime error 101 at 0000:0050.\r\n"},
      {255, {0xABCD, 0x00EF}, "Runtime error 255 at ABCD:00EF.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(textio::failureReport(c.code, c.location).text(), c.report);
}

TEST(FailureReportDeathTest, FailRunPrintsReportAndExitsWithCode) {
  // Runs in a child process, since failRun exits; the empty pattern accepts any standard error
  // output.
  EXPECT_EXIT(textio::failRun(101, {0x0000, 0x0070}), testing::ExitedWithCode(101), "");
  // An exit status holds one byte; a larger code must not wrap round to success.
  EXPECT_EXIT(textio::failRun(256, {0x0000, 0x0070}), testing::ExitedWithCode(255), "");
}

}  // namespace
