#pragma once
// The list file, read line by line and rewritten through a new list that takes
// its place only once it is complete and on the disk.
//
// Every operation but bind does nothing while IoStatus is set and leaves its
// own failure there; readLine then gives an empty, complete line. The check
// that finds a failure discards the new list (failure_report.h).
//
// Reading: a line ends at CR, and an LF right after that CR belongs to the line
// end; any other LF is an ordinary byte. The text ends at the end of the file
// or at the first Ctrl-Z, and nothing after a Ctrl-Z is read. Writing: each
// line gets CR LF; no Ctrl-Z is written.
//
// Only reading calls read the list, and only writing calls write the new one,
// so the check after each call tells a read fault from a full disk. Where
// the new list starts as a clone of the list (platform::keepInNewList), the
// bytes that go out as they stood, at their own offset, up to the first that
// differs, are kept there rather than written.
//
// The buffers are the program's own static storage, so one ListFile is in use
// at a time, as the platform has one list.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textio/line.h"

// Bytes in each buffer. The two are most of a run's memory (bench/run shows
// its peak); twice as large wrote a large list no faster. Small builds and
// the fuzzer choose their own.
#ifndef ADDON_TOGGLE_BUFFER_SIZE
#define ADDON_TOGGLE_BUFFER_SIZE (128 * 1024)
#endif

namespace textio {

// The longest line, its CR and the LF that may follow: readLine has this much
// in hand, or all that is left, so skipLineEnd never reads.
inline constexpr std::size_t ReadAhead = MaxLineLength + 2;
inline constexpr std::size_t ReadBufferSize =
    ADDON_TOGGLE_BUFFER_SIZE > 4 * ReadAhead ? ADDON_TOGGLE_BUFFER_SIZE : 4 * ReadAhead;
inline constexpr std::size_t WriteBufferSize = ADDON_TOGGLE_BUFFER_SIZE;

// What readLine found: a whole line, or the next MaxLineLength bytes of a
// longer one.
struct ListLine {
  std::string_view text;  // valid until the next readLine or atEndOfText
  bool complete;          // the line ends after text (CR, Ctrl-Z or the end of the text)
};

class ListFile {
 public:
  // The longest name the list may have. A DOS path is never longer than 79
  // bytes, and a .COM has little memory to spare; elsewhere any path the
  // system takes fits.
#if __STDC_HOSTED__
  static constexpr std::size_t MaxNameLength = 4095;
#else
  static constexpr std::size_t MaxNameLength = 79;
#endif

  // Keeps the name; cannot fail. A longer name than MaxNameLength is not cut,
  // which could name another file: openForReading refuses it (PathNotFound).
  void bind(std::string_view name);
  // Opens the list and locks it against other runs (platform.h has the codes).
  void openForReading();
  // Creates the new list beside the list, which stays open for reading.
  void openForWriting();

  // The current line, or its next piece. After a whole line its end is
  // passed too: the CR and an LF right after that CR.
  ListLine readLine();
  // True at a Ctrl-Z or the end of the file; false while IoStatus is set.
  bool atEndOfText();

  // Appends bytes to the new list.
  void writeText(std::string_view text);
  // Appends a line and CR LF to the new list. The line readLine has just
  // given, when it ended in CR LF, goes out as it stood, in one stretch with
  // the lines passed through around it.
  void writeLine(std::string_view line);
  // Passes whole lines that end in CR LF, and that are none of the count
  // lines at stops, to the new list as they stood, up to the first line that
  // is not such a line or that is not yet in hand; that one is left for
  // readLine. An empty line among stops stops at every empty line. The same
  // bytes as reading and writing each line, only as quick as a copy: kept
  // lines go out in stretches of the read buffer. Writes, never reads.
  void passLinesExcept(const std::string_view* stops, std::size_t count);
  // Right after readLine gave the first piece of a line longer than MaxLineLength:
  // passes that piece and the rest of the line to the new list as they stood,
  // however long the line is, in stretches of the read buffer, and its line end
  // as readLine does; the line gets CR LF. Reads and writes.
  void passLongLine();
  // Commits the new list: writes out the buffer, syncs, puts it in the list's
  // place and releases the list. The new list is written in whole buffers at
  // offsets that are multiples of the buffer; only its first write (where it
  // started as a clone of the list, whose bytes it keeps up to there) and its
  // last are short.
  void close();
  // After close failed: true when the new list had already taken the list's
  // place, and only making that durable failed.
  bool newListInPlace() const;

 private:
  ListLine scanLine();
  void skipLineEnd();
  void ensureAhead(std::size_t wanted);
  void endTextAtCtrlZ();
  void passThrough(std::size_t from, std::size_t to);
  void writeOut(const char* bytes, std::size_t size);
  void writeAligned(const char* bytes, std::size_t size);
  void flushWriteBuffer();
  void flushPassedThrough();
  void flushLongPassedThrough();
  std::size_t keptInNewList(std::size_t from, std::size_t to);
  void stopKeeping();

  bool nameTooLong_ = false;
  bool open_ = false;
  std::size_t readPosition_ = 0;
  std::size_t readEnd_ = 0;
  bool fileEnded_ = false;
  // The bytes of the write buffer that go out next, from writeStart_ on.
  std::size_t writeStart_ = 0;
  std::size_t writeUsed_ = 0;
  // Where the list's offset of readBuffer[0] lies.
  std::uint64_t listOffset_ = 0;
  // While the new list holds, as a clone of the list, every byte so far at
  // the list's own offset, bytes that go out as they stood are kept there
  // rather than written (platform::keepInNewList); keptSoFar_ of them so far.
  bool keeping_ = false;
  std::uint64_t keptSoFar_ = 0;
  // Lines that go out as they stood: a stretch of the read buffer that goes
  // to the new list before anything written after it.
  std::size_t passStart_ = 0;
  std::size_t passEnd_ = 0;
  char name_[MaxNameLength + 1] = {};
};

}  // namespace textio
