#include "addon_list/addon_list_toggle.h"

#include "textio/line.h"
#include "textio/list_file.h"

namespace addon_list {
namespace {

using textio::checkIo;
using textio::Line;
using textio::ListFile;

bool isEntryLine(std::string_view line) {
  return line == EntryCommandLine || line == EntryTitleLine;
}

// A line longer than MaxLineLength cannot be an entry line, so it is passed
// through piece by piece instead of being held whole.
void copyLongLine(ListFile& listFile, Line& line) {
  bool lineEnded = false;
  while (!lineEnded) {
    listFile.writeText(line.view());
    lineEnded = listFile.atEndOfLine();
    if (lineEnded) {
      listFile.endLine();
      listFile.skipLineEnd();
    } else {
      listFile.readLine(line);
    }
    checkIo(CheckSite::CopyLongLine);
  }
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
  Line line;
  bool textEnded = false;
  while (!textEnded) {
    // Lines that are plainly kept go through in bulk; the rest are read and
    // decided one by one.
    listFile.copyLinesUntil(isEntryLine);
    checkIo(CheckSite::CopyLines);
    listFile.readLine(line);
    if (!listFile.atEndOfLine()) {
      copyLongLine(listFile, line);
    } else {
      listFile.skipLineEnd();
      checkIo(CheckSite::ReadLine);
      if (isEntryLine(line.view())) {
        entryFound = true;
      } else if (!line.empty()) {
        listFile.writeText(line.view());
        listFile.endLine();
        checkIo(CheckSite::WriteLine);
      }
    }
    textEnded = listFile.atEndOfText();
    checkIo(CheckSite::EndOfText);
  }

  if (!entryFound) {
    for (std::string_view entryLine : {EntryCommandLine, EntryTitleLine}) {
      listFile.writeText(entryLine);
      listFile.endLine();
      checkIo(CheckSite::WriteEntry);
    }
  }
  listFile.close();
  checkIo(CheckSite::Close);
}

}  // namespace addon_list
