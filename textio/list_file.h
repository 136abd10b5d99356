#pragma once
// The list file, read line by line and rewritten through a new file that
// replaces it only once it is complete and on the disk.
//
// Every operation but bind does nothing while IoStatus is set, and leaves its
// own failure there; readLine then leaves its destination empty. Whatever
// fails after openForWriting also removes the new file, so the old list stays
// as it was.
//
// Reading: a line ends at CR, and an LF right after that CR belongs to the line
// end; any other LF is an ordinary byte. The text ends at the end of the file
// or at the first Ctrl-Z. Writing: each line gets CR LF; no Ctrl-Z is written.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "textio/line.h"
#include "textio/platform.h"

// The fuzz build shrinks the buffers so that lines cross their edges often.
#ifndef ADDON_TOGGLE_BUFFER_SIZE
#define ADDON_TOGGLE_BUFFER_SIZE (256 * 1024)
#endif

namespace textio {

class ListFile {
 public:
  ListFile() = default;
  ~ListFile();  // discards an unfinished replacement
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  // Keeps the name; cannot fail.
  void bind(std::string_view name);
  // Opens the existing list and locks it against other runs (see platform.h
  // for the codes: FileNotFound, AccessDenied, ListLocked, ...).
  void openForReading();
  // Creates the new list beside the old one; the list stays open for reading.
  // AccessDenied when the list may not be written.
  void openForWriting();

  // Copies lines to the new list as they stand, up to the first line that is
  // empty, that stopAt accepts, or that does not end in CR LF in the bytes
  // already read; that line is left for readLine. Writes the same bytes as
  // reading and writing each line would, only faster.
  void copyLinesUntil(bool (*stopAt)(std::string_view line));
  // Reads the current line, or its next MaxLineLength bytes when it is longer;
  // stops before the CR or Ctrl-Z that ends it.
  void readLine(Line& destination);
  // True when the next byte ends the line: CR, Ctrl-Z or the end of the text.
  bool atEndOfLine();
  // Passes the rest of the line and its line end.
  void skipLineEnd();
  // True at a Ctrl-Z or the end of the file; false while IoStatus is set.
  bool atEndOfText();

  void writeText(std::string_view text);
  void endLine();
  // Writes out the new list, syncs it, renames it over the old one, syncs the
  // directory, and releases the list. A failure before the rename keeps the
  // old list; one after it (the directory sync) leaves the new list in place.
  void close();

 private:
  bool fillReadBuffer();
  int peekByte();
  void flushWriteBuffer();
  void fail(int code);

  std::string name_;
  platform::ListPlace place_;
  platform::Handle list_ = platform::NoHandle;
  platform::Handle replacement_ = platform::NoHandle;

  static constexpr std::size_t BufferSize = ADDON_TOGGLE_BUFFER_SIZE;
  std::array<char, BufferSize> readBuffer_;  // left uninitialized: filled before use
  std::size_t readPosition_ = 0;
  std::size_t readEnd_ = 0;
  bool fileEnded_ = false;
  std::array<char, BufferSize> writeBuffer_;
  std::size_t writeUsed_ = 0;
};

}  // namespace textio
