#include "textio/list_file.h"

#include "textio/error_codes.h"
#include "textio/io_status.h"
#include "textio/large_buffer.h"
#include "textio/platform.h"

// Where every x86-64 processor has SSE2, line ends are found 64 bytes a step,
// which for most lines is one step and one branch the processor foresees.
// Freestanding builds (the DOS program, the freestanding core) take no
// compiler headers and keep the plain loop, as do other processors and the
// build bench/run measures it against (ADDON_TOGGLE_PLAIN_SCAN).
#if defined(__SSE2__) && __STDC_HOSTED__ && !defined(ADDON_TOGGLE_PLAIN_SCAN)
#include <emmintrin.h>
#define ADDON_TOGGLE_SCAN_SSE2 1
#endif

namespace textio {
namespace {

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';
constexpr char CtrlZ = '\x1a';
constexpr std::string_view CrLf = "\r\n";

#ifdef ADDON_TOGGLE_SCAN_SSE2
// Line ends are looked for in aligned blocks of this many bytes.
constexpr std::size_t ScanBlock = 64;
#else
constexpr std::size_t ScanBlock = 1;
#endif

// Static, not on the stack: a small system's stack could not hold them.
alignas(ScanBlock) ADDON_TOGGLE_LARGE_BUFFER char readBuffer[ReadBufferSize];
ADDON_TOGGLE_LARGE_BUFFER char writeBuffer[WriteBufferSize];

bool isOneOf(std::string_view line, const std::string_view* lines, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (line == lines[i]) return true;
  return false;
}

#ifdef ADDON_TOGGLE_SCAN_SSE2
// One bit for each of the 16 bytes at `at` that is a CR or a Ctrl-Z.
inline unsigned lineEndsIn16(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(CarriageReturn)),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8(CtrlZ)))));
}

// One bit for each of the 64 bytes at `at` that is a CR or a Ctrl-Z.
inline unsigned long long lineEndsIn64(const char* at) {
  return lineEndsIn16(at) | static_cast<unsigned long long>(lineEndsIn16(at + 16)) << 16 |
         static_cast<unsigned long long>(lineEndsIn16(at + 32)) << 32 |
         static_cast<unsigned long long>(lineEndsIn16(at + 48)) << 48;
}

// The lines a pass over plain lines leaves to be decided one by one, and
// which lengths they have, so that most lines are told apart from them by
// their length alone.
struct StopLines {
  StopLines(const std::string_view* stops, std::size_t stopCount) : lines(stops), count(stopCount) {
    for (std::size_t i = 0; i < count; ++i) {
      // A longer one is never a whole line here.
      if (lines[i].size() <= MaxLineLength) isStopLength[lines[i].size()] = true;
    }
  }
  // For a length of at most MaxLineLength.
  bool has(const char* text, std::size_t length) const {
    return isStopLength[length] && isOneOf({text, length}, lines, count);
  }
  const std::string_view* lines;
  std::size_t count;
  bool isStopLength[MaxLineLength + 1] = {};
};

// Where the run of whole lines from `position` on ends: lines that end in CR
// LF and are none of the stop lines, each starting with more than ReadAhead
// bytes in hand, so that the slow path's checks cannot matter. The line ends
// of a block are found at once and taken one by one, rather than looked for
// line by line: lists are mostly short lines. Only blocks that every line
// starting in them or right after them may use are looked at; the few lines
// before the end of what is in hand are the slow path's, as are lines that
// are long or end otherwise.
std::size_t endOfPlainLines(std::size_t position, std::size_t readEnd, const StopLines& stops) {
  if (readEnd - position <= ReadAhead) return position;
  const std::size_t lastStart = readEnd - ReadAhead - 1;
  // A block's last line end may be a CR LF split across it and the next: the
  // line after it starts at most two bytes past the block.
  const std::size_t lastBlock = lastStart - ScanBlock - 1;
  std::size_t block = position & ~(ScanBlock - 1);
  if (lastStart < ScanBlock + 1 || block > lastBlock) return position;
  unsigned long long ends = lineEndsIn64(readBuffer + block) & (~0ULL << (position - block));
  for (;;) {
    while (ends != 0) {
      const std::size_t lineEnd = block + static_cast<std::size_t>(__builtin_ctzll(ends));
      const std::size_t length = lineEnd - position;
      if (length > MaxLineLength || readBuffer[lineEnd] != CarriageReturn ||
          readBuffer[lineEnd + 1] != LineFeed || stops.has(readBuffer + position, length)) {
        return position;
      }
      position = lineEnd + 2;
      ends &= ends - 1;
    }
    block += ScanBlock;
    // A line longer than the longest held whole is the slow path's.
    if (block > lastBlock || block > position + MaxLineLength) return position;
    // A line that began in the block before may start one byte into this
    // one, after the LF of a CR LF split between them: that LF is no line end,
    // so nothing before the line's start is taken for one.
    ends = lineEndsIn64(readBuffer + block);
  }
}
#endif

// The first CR or Ctrl-Z from `from` on, or end: one look at each byte tells
// both where the line ends and where the text does.
inline const char* findLineEnd(const char* from, const char* end) {
#ifdef ADDON_TOGGLE_SCAN_SSE2
  while (end - from >= 64) {
    if (const unsigned long long found = lineEndsIn64(from)) return from + __builtin_ctzll(found);
    from += 64;
  }
  while (end - from >= 16) {
    if (const unsigned found = lineEndsIn16(from)) return from + __builtin_ctz(found);
    from += 16;
  }
#endif
  while (from != end && *from != CarriageReturn && *from != CtrlZ) ++from;
  return from;
}

}  // namespace

void ListFile::bind(std::string_view name) {
  nameTooLong_ = name.size() > MaxNameLength;
  const std::size_t length = nameTooLong_ ? 0 : name.size();
  __builtin_memcpy(name_, name.data(), length);
  name_[length] = '\0';
  open_ = false;
}

void ListFile::openForReading() {
  if (IoStatus != 0) return;
  if (open_) platform::releaseList();
  readPosition_ = readEnd_ = 0;
  listOffset_ = 0;
  passStart_ = passEnd_ = 0;
  fileEnded_ = false;
  IoStatus = nameTooLong_ ? ErrorCode::PathNotFound : platform::openList(name_);
  open_ = IoStatus == 0;
}

void ListFile::openForWriting() {
  if (IoStatus != 0) return;
  writeStart_ = writeUsed_ = 0;
  keptSoFar_ = 0;
  keeping_ = true;
  if (int code = platform::createNewList()) IoStatus = code;
}

// A Ctrl-Z where reading goes on ends the text there.
void ListFile::endTextAtCtrlZ() {
  if (readPosition_ < readEnd_ && readBuffer[readPosition_] == CtrlZ) {
    readEnd_ = readPosition_;
    fileEnded_ = true;
  }
}

// The one place the list is read. Unread bytes, and lines waiting to pass
// through, move to the front; the rest of the buffer is filled until wanted
// bytes are in hand or the text ends.
//
// Every byte before readPosition_ has been looked at already and is no Ctrl-Z
// (the text was cut at the first one), so only the few bytes still unread are
// searched before anything more is read.
void ListFile::ensureAhead(std::size_t wanted) {
  while (readEnd_ - readPosition_ < wanted && !fileEnded_ && IoStatus == 0) {
    for (std::size_t at = readPosition_; at < readEnd_; ++at) {
      if (readBuffer[at] == CtrlZ) {
        readEnd_ = at;
        fileEnded_ = true;
        return;
      }
    }
    const std::size_t keepFrom = passEnd_ > passStart_ ? passStart_ : readPosition_;
    __builtin_memmove(readBuffer, readBuffer + keepFrom, readEnd_ - keepFrom);
    readPosition_ -= keepFrom;
    readEnd_ -= keepFrom;
    listOffset_ += keepFrom;
    // Where an empty stretch stands means nothing, so it may wrap round here.
    passStart_ -= keepFrom;
    passEnd_ -= keepFrom;
    std::size_t got = 0;
    if (int code = platform::readList(readBuffer + readEnd_, ReadBufferSize - readEnd_, got)) {
      // What is in hand is dropped too: after a failure the text has ended.
      IoStatus = code;
      readPosition_ = readEnd_;
      got = 0;
    }
    if (got == 0) fileEnded_ = true;
    readEnd_ += got;
  }
}

// Finds the end of the current line, or of its next piece, in what is in hand.
ListLine ListFile::scanLine() {
  // After a failed read nothing is in hand, and the line is empty.
  if (readEnd_ - readPosition_ < ReadAhead) ensureAhead(ReadAhead);
  const char* const start = readBuffer + readPosition_;
  const std::size_t available = readEnd_ - readPosition_;
  // One byte past the longest line tells a line of MaxLineLength from a longer one.
  const char* const end = start + (available > MaxLineLength ? MaxLineLength + 1 : available);
  const std::size_t length = static_cast<std::size_t>(findLineEnd(start, end) - start);
  if (length > MaxLineLength) return {{start, MaxLineLength}, false};
  return {{start, length}, true};
}

// At the end of a line: cuts the text at a Ctrl-Z, or passes a CR and an LF
// right after it. The byte after the CR is in hand unless the text ends there.
void ListFile::skipLineEnd() {
  endTextAtCtrlZ();
  if (readPosition_ == readEnd_) return;
  ++readPosition_;
  if (readPosition_ < readEnd_ && readBuffer[readPosition_] == LineFeed) ++readPosition_;
}

ListLine ListFile::readLine() {
  const ListLine line = scanLine();
  readPosition_ += line.text.size();
  // scanLine had ReadAhead bytes in hand, so the CR and the byte after it.
  if (line.complete) skipLineEnd();
  return line;
}

// Before the buffer is refilled: a long stretch waiting to pass through goes
// out now rather than move to the front with the unread bytes; a short one
// moves, and goes out with what follows it.
void ListFile::flushLongPassedThrough() {
  if (passEnd_ - passStart_ >= WriteBufferSize / 4) flushPassedThrough();
}

// The bytes from `from` to `to`, where reading has got to, go out as they
// stood, after everything written before them. What waits goes out first when
// it is not right before them.
void ListFile::passThrough(std::size_t from, std::size_t to) {
  if (passEnd_ != from) {
    flushPassedThrough();
    passStart_ = from;
  }
  passEnd_ = to;
  if (readEnd_ - to <= ReadAhead && !fileEnded_) flushLongPassedThrough();
}

// A line that passLinesExcept leaves with fewer than ReadAhead bytes after it
// could need a refill for atEndOfText while lines wait to pass through: so it
// stops short of that, and what waits goes out if it is long.
void ListFile::passLinesExcept(const std::string_view* stops, std::size_t count) {
#ifdef ADDON_TOGGLE_SCAN_SSE2
  if (IoStatus == 0 && readEnd_ - readPosition_ > ReadAhead) {
    const std::size_t end = endOfPlainLines(readPosition_, readEnd_, StopLines(stops, count));
    if (end != readPosition_) {
      const std::size_t start = readPosition_;
      readPosition_ = end;
      passThrough(start, end);
    }
  }
#endif
  while (IoStatus == 0) {
    if (readEnd_ - readPosition_ <= ReadAhead && !fileEnded_) return flushLongPassedThrough();
    const ListLine line = scanLine();
    const std::size_t lineEnd = readPosition_ + line.text.size();
    const bool endsInCrLf = line.complete && lineEnd + 1 < readEnd_ &&
                            readBuffer[lineEnd] == CarriageReturn &&
                            readBuffer[lineEnd + 1] == LineFeed;
    if (!endsInCrLf || isOneOf(line.text, stops, count)) return;
    const std::size_t lineStart = readPosition_;
    readPosition_ = lineEnd + 2;
    passThrough(lineStart, readPosition_);
  }
}

void ListFile::passLongLine() {
  // The piece readLine gave goes out with the rest.
  readPosition_ -= MaxLineLength;
  for (;;) {
    const std::size_t from = readPosition_;
    const char* const start = readBuffer + from;
    readPosition_ += static_cast<std::size_t>(findLineEnd(start, readBuffer + readEnd_) - start);
    passThrough(from, readPosition_);
    // Where the line ends, and the byte after that, are in hand.
    if (readPosition_ + 1 < readEnd_ || fileEnded_ || IoStatus != 0) break;
    ensureAhead(ReadAhead);
  }
  const std::size_t lineEnd = readPosition_;
  skipLineEnd();
  // A CR LF goes out as it stood; after a CR alone, a Ctrl-Z or the end of the
  // file the line gets its CR LF.
  if (readPosition_ == lineEnd + 2) {
    passThrough(lineEnd, readPosition_);
  } else {
    writeText(CrLf);
  }
}

bool ListFile::atEndOfText() {
  ensureAhead(1);
  endTextAtCtrlZ();
  return IoStatus == 0 && readPosition_ == readEnd_;
}

// Everything bound for the new list leaves through here.
void ListFile::writeOut(const char* bytes, std::size_t size) {
  if (IoStatus != 0 || size == 0) return;
  if (int code = platform::writeNewList(bytes, size)) {
    // As after a failed read, nothing more of the text is in hand.
    IoStatus = code;
    readPosition_ = readEnd_;
  }
}

// The new list is written in whole buffers, each at an offset that is a
// multiple of the buffer, as file systems store pages: only the last write
// is short. Whole buffers' worth straight from where the bytes are, when
// nothing waits before them; the rest joins the write buffer.
void ListFile::writeAligned(const char* bytes, std::size_t size) {
  while (size > 0 && IoStatus == 0) {
    if (writeUsed_ == 0 && size >= WriteBufferSize) {
      const std::size_t whole = size - size % WriteBufferSize;
      writeOut(bytes, whole);
      bytes += whole;
      size -= whole;
      continue;
    }
    const std::size_t room = WriteBufferSize - writeUsed_;
    const std::size_t taken = size < room ? size : room;
    __builtin_memcpy(writeBuffer + writeUsed_, bytes, taken);
    writeUsed_ += taken;
    bytes += taken;
    size -= taken;
    if (writeUsed_ == WriteBufferSize) flushWriteBuffer();
  }
}

void ListFile::flushWriteBuffer() {
  writeOut(writeBuffer + writeStart_, writeUsed_ - writeStart_);
  writeStart_ = writeUsed_ = 0;
}

// Of the bytes from `from` to `to` that go out as they stood, those the new
// list, a clone of the list and the same up to here, holds already at their
// offset: they are kept there, and how many is returned. Past the end of
// the text lies what was written after it (writeText).
std::size_t ListFile::keptInNewList(std::size_t from, std::size_t to) {
  const std::size_t textEnd = to < readEnd_ ? to : readEnd_;
  if (listOffset_ + from != keptSoFar_ || textEnd <= from ||
      !platform::keepInNewList(readBuffer + from, textEnd - from))
    return 0;
  keptSoFar_ += textEnd - from;
  return textEnd - from;
}

// From the first byte that differs from the list's at its offset on, every
// byte is written, and the write buffer is made to fill up to an offset of
// the new list that is a multiple of its size, as if it had been written
// from the start (exactly where that size divides 2^32 or the offset is
// held whole: a matter of speed alone).
void ListFile::stopKeeping() {
  keeping_ = false;
  writeStart_ = writeUsed_ = static_cast<std::size_t>(keptSoFar_) % WriteBufferSize;
}

void ListFile::flushPassedThrough() {
  if (passEnd_ == passStart_) return;
  std::size_t from = passStart_;
  const std::size_t to = passEnd_;
  passStart_ = passEnd_ = 0;
  if (keeping_) from += keptInNewList(from, to);
  if (from != to) writeText({readBuffer + from, to - from});
}

// A few lines join the write buffer; a stretch of many goes to the file as it
// is. Either way nothing written before them comes after them. After a
// failure the bytes may still go into the buffer, which is then never written.
void ListFile::writeText(std::string_view text) {
  // Once the text has ended the read buffer has room after it: what follows
  // lines that wait to pass through at its end joins them there, and all of
  // it goes out in one write, the write buffer untouched.
  if (fileEnded_ && passEnd_ > passStart_ && passEnd_ >= readEnd_ &&
      text.size() <= ReadBufferSize - passEnd_) {
    __builtin_memcpy(readBuffer + passEnd_, text.data(), text.size());
    passEnd_ += text.size();
    return;
  }
  flushPassedThrough();
  if (keeping_) stopKeeping();
  writeAligned(text.data(), text.size());
}

void ListFile::writeLine(std::string_view line) {
  const std::size_t lineEnd = readPosition_ - 2;
  const std::size_t lineStart = lineEnd - line.size();
  if (lineStart < readPosition_ && line.data() == readBuffer + lineStart &&
      readBuffer[lineEnd] == CarriageReturn && readBuffer[lineEnd + 1] == LineFeed) {
    passThrough(lineStart, readPosition_);
  } else {
    writeText(line);
    writeText(CrLf);
  }
}

void ListFile::close() {
  if (IoStatus != 0) return;
  flushPassedThrough();
  flushWriteBuffer();
  if (IoStatus != 0) return;
  if (int code = platform::commitNewList()) {
    IoStatus = code;
    return;
  }
  platform::releaseList();
  open_ = false;
}

bool ListFile::newListInPlace() const { return platform::newListInPlace(); }

}  // namespace textio
