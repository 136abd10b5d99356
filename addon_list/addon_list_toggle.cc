#include "addon_list/addon_list_toggle.h"

#include "textio/list_file.h"

namespace addon_list {
namespace {

using textio::checkIo;
using textio::ListFile;
using textio::ListLine;

// Empty lines are dropped and entry lines matched; every other line is kept.
constexpr std::string_view LinesToDecide[] = {"", EntryCommandLine, EntryTitleLine};

bool isPlainlyKept(std::string_view line) {
  return !line.empty() && line != EntryCommandLine && line != EntryTitleLine;
}

}  // namespace

void AddonListToggle() {
  ListFile listFile;
  listFile.bind(ListFileName);
  listFile.openForReading();
  checkIo(CheckSite::OpenForReading);
  // Each line goes to the new list as soon as it is decided, so memory stays
  // the same however long the list is.
  listFile.openForWriting();
  checkIo(CheckSite::OpenForWriting);

  bool entryFound = false;
  bool textEnded = false;
  while (!textEnded) {
    // Lines that are plainly kept go through in bulk, as they stood; the rest
    // are read and decided one by one.
    listFile.passLinesExcept(LinesToDecide, sizeof LinesToDecide / sizeof LinesToDecide[0]);
    checkIo(CheckSite::PassLines);
    const ListLine line = listFile.readLine();
    if (!line.complete) {
      // Longer than any entry line: it stays, passed through however long it is.
      listFile.passLongLine();
      checkIo(CheckSite::PassLongLine);
    } else {
      checkIo(CheckSite::ReadLine);
      if (isPlainlyKept(line.text)) {
        listFile.writeLine(line.text);
        checkIo(CheckSite::WriteLine);
      } else if (!line.text.empty()) {
        entryFound = true;
      }
    }
    textEnded = listFile.atEndOfText();
    checkIo(CheckSite::EndOfText);
  }

  if (!entryFound) {
    for (std::string_view entryLine : {EntryCommandLine, EntryTitleLine}) {
      listFile.writeLine(entryLine);
      checkIo(CheckSite::WriteEntry);
    }
  }
  listFile.close();
  // A caller must be able to tell a kept old list from a new one that is in
  // place but perhaps not yet on the disk.
  checkIo(listFile.newListInPlace() ? CheckSite::MakeDurable : CheckSite::Close);
}

}  // namespace addon_list
