#include "textio/list_file.h"

#include "textio/io_status.h"
#include "textio/platform.h"

namespace textio {
namespace {

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';
constexpr char CtrlZ = '\x1a';

// Static, not on the stack: a small system's stack could not hold them.
char readBuffer[ReadBufferSize];
char writeBuffer[WriteBufferSize];

// The most that may wait to pass through: with less than ReadAhead unread,
// what is left of the buffer still holds a read of ReadAhead bytes.
constexpr std::size_t MaxPassThrough = ReadBufferSize - 2 * ReadAhead;

const char* findByte(const char* bytes, char wanted, std::size_t size) {
  return static_cast<const char*>(__builtin_memchr(bytes, wanted, size));
}

}  // namespace

void ListFile::recordFailure(int code) {
  if (IoStatus == 0) IoStatus = code;
}

void ListFile::bind(std::string_view name) {
  const std::size_t length = name.size() < MaxNameLength ? name.size() : MaxNameLength;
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
  if (int code = platform::openList(name_)) return recordFailure(code);
  open_ = true;
}

void ListFile::openForWriting() {
  if (IoStatus != 0) return;
  writeUsed_ = 0;
  if (int code = platform::createNewList()) recordFailure(code);
}

// The one place the list is read. Unread bytes, and lines waiting to pass
// through, move to the front; the rest of the buffer is filled until wanted
// bytes are in hand or the text ends.
void ListFile::ensureAhead(std::size_t wanted) {
  while (readEnd_ - readPosition_ < wanted && !fileEnded_) {
    const std::size_t keepFrom = passEnd_ > passStart_ ? passStart_ : readPosition_;
    __builtin_memmove(readBuffer, readBuffer + keepFrom, readEnd_ - keepFrom);
    readPosition_ -= keepFrom;
    readEnd_ -= keepFrom;
    if (passEnd_ > passStart_) {
      passStart_ -= keepFrom;
      passEnd_ -= keepFrom;
    }
    std::size_t got = 0;
    if (int code = platform::readList(readBuffer + readEnd_, ReadBufferSize - readEnd_, got)) {
      // What is in hand is dropped too: after a failure the text has ended.
      recordFailure(code);
      readPosition_ = readEnd_;
      fileEnded_ = true;
      return;
    }
    // Nothing after a Ctrl-Z belongs to the text: cut there and read no further.
    if (const char* ctrlZ = findByte(readBuffer + readEnd_, CtrlZ, got)) {
      got = static_cast<std::size_t>(ctrlZ - (readBuffer + readEnd_));
      fileEnded_ = true;
    }
    if (got == 0) fileEnded_ = true;
    readEnd_ += got;
  }
}

// Finds the end of the current line, or of its next piece, in what is in hand.
ListLine ListFile::scanLine() {
  if (readEnd_ - readPosition_ < ReadAhead) ensureAhead(ReadAhead);
  if (IoStatus != 0) return {{}, true};
  const char* const start = readBuffer + readPosition_;
  const std::size_t available = readEnd_ - readPosition_;
  // One byte past the longest line tells a line of MaxLineLength from a longer one.
  const std::size_t window = available < MaxLineLength + 1 ? available : MaxLineLength + 1;
  if (const char* lineEnd = findByte(start, CarriageReturn, window)) {
    return {{start, static_cast<std::size_t>(lineEnd - start)}, true};
  }
  if (available > MaxLineLength) return {{start, MaxLineLength}, false};
  return {{start, available}, true};
}

ListLine ListFile::readLine() {
  if (IoStatus != 0) return {{}, true};
  const ListLine line = scanLine();
  readPosition_ += line.text.size();
  return line;
}

void ListFile::passLinesWhile(bool (*keep)(std::string_view line)) {
  while (IoStatus == 0) {
    // What waits goes out now rather than moving with the unread bytes: the
    // buffer is about to be refilled, or it has grown as large as it may.
    if (readEnd_ - readPosition_ < ReadAhead && !fileEnded_) return flushPassedThrough();
    if (passEnd_ - passStart_ > MaxPassThrough) flushPassedThrough();
    const ListLine line = scanLine();
    const std::size_t lineEnd = readPosition_ + line.text.size();
    const bool endsInCrLf = line.complete && lineEnd + 1 < readEnd_ &&
                            readBuffer[lineEnd] == CarriageReturn &&
                            readBuffer[lineEnd + 1] == LineFeed;
    if (IoStatus != 0 || !endsInCrLf || !keep(line.text)) return;
    if (passEnd_ != readPosition_) {
      flushPassedThrough();
      passStart_ = passEnd_ = readPosition_;
    }
    readPosition_ = passEnd_ = lineEnd + 2;
  }
}

void ListFile::skipLineEnd() {
  if (IoStatus != 0) return;
  // After a whole line its CR, and the LF after it, are in hand: readLine saw to that.
  if (readEnd_ - readPosition_ >= 2 && readBuffer[readPosition_] == CarriageReturn) {
    readPosition_ += readBuffer[readPosition_ + 1] == LineFeed ? 2 : 1;
    return;
  }
  for (;;) {
    ensureAhead(2);
    if (readPosition_ == readEnd_) return;
    const char* const start = readBuffer + readPosition_;
    const char* lineEnd = findByte(start, CarriageReturn, readEnd_ - readPosition_);
    if (lineEnd == nullptr) {
      readPosition_ = readEnd_;
      continue;
    }
    readPosition_ += static_cast<std::size_t>(lineEnd - start) + 1;
    if (readPosition_ < readEnd_ && readBuffer[readPosition_] == LineFeed) ++readPosition_;
    return;
  }
}

bool ListFile::atEndOfText() {
  if (IoStatus != 0) return false;
  if (readPosition_ < readEnd_) return false;
  ensureAhead(1);
  return IoStatus == 0 && readPosition_ == readEnd_;
}

void ListFile::flushWriteBuffer() {
  if (writeUsed_ == 0) return;
  const int code = platform::writeNewList(writeBuffer, writeUsed_);
  writeUsed_ = 0;
  if (code != 0) recordFailure(code);
}

// A few lines join the write buffer; a stretch of many goes to the file as it
// is. Either way nothing written before them comes after them.
void ListFile::flushPassedThrough() {
  const std::size_t size = passEnd_ - passStart_;
  if (size == 0) return;
  const char* const bytes = readBuffer + passStart_;
  passStart_ = passEnd_ = 0;
  if (size < WriteBufferSize / 4 && size <= WriteBufferSize - writeUsed_) {
    __builtin_memcpy(writeBuffer + writeUsed_, bytes, size);
    writeUsed_ += size;
    return;
  }
  flushWriteBuffer();
  if (IoStatus != 0) return;
  if (int code = platform::writeNewList(bytes, size)) recordFailure(code);
}

void ListFile::writeText(std::string_view text) {
  if (IoStatus != 0) return;
  flushPassedThrough();
  while (IoStatus == 0 && !text.empty()) {
    if (writeUsed_ == WriteBufferSize) flushWriteBuffer();
    const std::size_t room = WriteBufferSize - writeUsed_;
    const std::size_t taken = text.size() < room ? text.size() : room;
    __builtin_memcpy(writeBuffer + writeUsed_, text.data(), taken);
    writeUsed_ += taken;
    text.remove_prefix(taken);
  }
}

void ListFile::endLine() { writeText("\r\n"); }

void ListFile::close() {
  if (IoStatus != 0) return;
  flushPassedThrough();
  flushWriteBuffer();
  if (IoStatus != 0) return;
  if (int code = platform::commitNewList()) return recordFailure(code);
  platform::releaseList();
  open_ = false;
}

bool ListFile::newListInPlace() const { return platform::newListInPlace(); }

}  // namespace textio
