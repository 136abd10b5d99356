#include "textio/list_file.h"

#include "textio/error_codes.h"
#include "textio/io_status.h"
#include "textio/platform.h"

// Where every x86-64 processor has SSE2, line ends are found 64 bytes a step,
// which for most lines is one step and one branch the processor foresees.
// Freestanding builds (the DOS program, the freestanding core) take no
// compiler headers and keep the plain loop, as do other processors.
#if defined(__SSE2__) && __STDC_HOSTED__
#include <emmintrin.h>
#define ADDON_TOGGLE_SCAN_SSE2 1
#endif

namespace textio {
namespace {

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';
constexpr char CtrlZ = '\x1a';
constexpr std::string_view CrLf = "\r\n";

// Static, not on the stack: a small system's stack could not hold them.
char readBuffer[ReadBufferSize];
char writeBuffer[WriteBufferSize];

#ifdef ADDON_TOGGLE_SCAN_SSE2
// One bit for each of the 16 bytes at `at` that is a CR or a Ctrl-Z.
inline unsigned lineEndsIn16(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(CarriageReturn)),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8(CtrlZ)))));
}
#endif

#ifdef ADDON_TOGGLE_SCAN_SSE2
// One bit for each of the 64 bytes at `at` that is a CR or a Ctrl-Z.
inline unsigned long long lineEndsIn64(const char* at) {
  return lineEndsIn16(at) | static_cast<unsigned long long>(lineEndsIn16(at + 16)) << 16 |
         static_cast<unsigned long long>(lineEndsIn16(at + 32)) << 32 |
         static_cast<unsigned long long>(lineEndsIn16(at + 48)) << 48;
}

// Where the run of whole lines from `position` on ends: lines that end in CR
// LF, that keep accepts, each starting with more than ReadAhead bytes in
// hand (so the slow path's checks cannot matter). The line ends of a block
// of 64 bytes are found at once and taken one by one, rather than looked
// for line by line: lists are mostly short lines.
std::size_t endOfPlainLines(std::size_t position, std::size_t readEnd,
                            bool (*keep)(std::string_view line)) {
  std::size_t block = position & ~std::size_t{63};
  if (block + 64 > ReadBufferSize) return position;
  unsigned long long ends = lineEndsIn64(readBuffer + block) & (~0ULL << (position - block));
  while (readEnd - position > ReadAhead) {
    while (ends == 0) {
      block += 64;
      // A line longer than the longest held whole is the slow path's.
      if (block + 64 > ReadBufferSize || block - position > MaxLineLength) return position;
      ends = lineEndsIn64(readBuffer + block);
    }
    const std::size_t lineEnd = block + static_cast<std::size_t>(__builtin_ctzll(ends));
    const std::size_t length = lineEnd - position;
    if (length > MaxLineLength || readBuffer[lineEnd] != CarriageReturn ||
        readBuffer[lineEnd + 1] != LineFeed || !keep({readBuffer + position, length})) {
      return position;
    }
    position = lineEnd + 2;
    ends &= ends - 1;
    if (position - block >= 64) {
      block = position & ~std::size_t{63};
      if (block + 64 > ReadBufferSize) return position;
      ends = lineEndsIn64(readBuffer + block) & (~0ULL << (position - block));
    }
  }
  return position;
}
#endif

// The first CR or Ctrl-Z from `from` on, or end: one look at each byte tells
// both where the line ends and where the text does.
inline const char* findLineEnd(const char* from, const char* end) {
#ifdef ADDON_TOGGLE_SCAN_SSE2
  while (end - from >= 64) {
    const unsigned long long found =
        lineEndsIn16(from) | static_cast<unsigned long long>(lineEndsIn16(from + 16)) << 16 |
        static_cast<unsigned long long>(lineEndsIn16(from + 32)) << 32 |
        static_cast<unsigned long long>(lineEndsIn16(from + 48)) << 48;
    if (found != 0) return from + __builtin_ctzll(found);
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
  passStart_ = passEnd_ = 0;
  fileEnded_ = false;
  IoStatus = nameTooLong_ ? ErrorCode::PathNotFound : platform::openList(name_);
  open_ = IoStatus == 0;
}

void ListFile::openForWriting() {
  if (IoStatus != 0) return;
  writeUsed_ = 0;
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

// The bytes from `from` to `to`, where reading has got to, go out as they
// stood, after everything written before them. What waits goes out first when
// it is not right before them, and goes out with them when the buffer is about
// to be refilled rather than moving with the unread bytes.
void ListFile::passThrough(std::size_t from, std::size_t to) {
  if (passEnd_ != from) {
    flushPassedThrough();
    passStart_ = from;
  }
  passEnd_ = to;
  if (readEnd_ - to <= ReadAhead && !fileEnded_) flushPassedThrough();
}

// A line that passLinesWhile leaves with fewer than ReadAhead bytes after it
// could need a refill for atEndOfText while lines wait to pass through: so it
// stops short of that, and what waits goes out.
void ListFile::passLinesWhile(bool (*keep)(std::string_view line)) {
#ifdef ADDON_TOGGLE_SCAN_SSE2
  if (IoStatus == 0 && readEnd_ - readPosition_ > ReadAhead) {
    const std::size_t end = endOfPlainLines(readPosition_, readEnd_, keep);
    if (end != readPosition_) {
      const std::size_t start = readPosition_;
      readPosition_ = end;
      passThrough(start, end);
    }
  }
#endif
  while (IoStatus == 0) {
    if (readEnd_ - readPosition_ <= ReadAhead && !fileEnded_) return flushPassedThrough();
    const ListLine line = scanLine();
    const std::size_t lineEnd = readPosition_ + line.text.size();
    const bool endsInCrLf = line.complete && lineEnd + 1 < readEnd_ &&
                            readBuffer[lineEnd] == CarriageReturn &&
                            readBuffer[lineEnd + 1] == LineFeed;
    if (!endsInCrLf || !keep(line.text)) return;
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

void ListFile::flushWriteBuffer() {
  writeOut(writeBuffer, writeUsed_);
  writeUsed_ = 0;
}

void ListFile::flushPassedThrough() {
  if (passEnd_ == passStart_) return;
  const std::string_view passed(readBuffer + passStart_, passEnd_ - passStart_);
  passStart_ = passEnd_ = 0;
  writeText(passed);
}

// A few lines join the write buffer; a stretch of many goes to the file as it
// is. Either way nothing written before them comes after them. After a
// failure the bytes may still go into the buffer, which is then never written.
void ListFile::writeText(std::string_view text) {
  flushPassedThrough();
  const bool large = text.size() >= WriteBufferSize / 4;
  if (large || text.size() > WriteBufferSize - writeUsed_) flushWriteBuffer();
  if (large) return writeOut(text.data(), text.size());
  __builtin_memcpy(writeBuffer + writeUsed_, text.data(), text.size());
  writeUsed_ += text.size();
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
