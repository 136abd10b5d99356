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
  fileEnded_ = false;
  if (int code = platform::openList(name_)) return recordFailure(code);
  open_ = true;
}

void ListFile::openForWriting() {
  if (IoStatus != 0) return;
  writeUsed_ = 0;
  if (int code = platform::createNewList()) recordFailure(code);
}

// The one place the list is read. Unread bytes move to the front and the rest
// of the buffer is filled until wanted bytes are in hand or the text ends.
void ListFile::ensureAhead(std::size_t wanted) {
  while (readEnd_ - readPosition_ < wanted && !fileEnded_) {
    const std::size_t unread = readEnd_ - readPosition_;
    __builtin_memmove(readBuffer, readBuffer + readPosition_, unread);
    readPosition_ = 0;
    readEnd_ = unread;
    std::size_t got = 0;
    if (int code = platform::readList(readBuffer + readEnd_, ReadBufferSize - readEnd_, got)) {
      // What is in hand is dropped too: after a failure the text has ended.
      recordFailure(code);
      readEnd_ = 0;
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

ListLine ListFile::readLine() {
  if (IoStatus != 0) return {{}, true};
  ensureAhead(ReadAhead);
  if (IoStatus != 0) return {{}, true};
  const char* const start = readBuffer + readPosition_;
  const std::size_t available = readEnd_ - readPosition_;
  // One byte past the longest line tells a line of MaxLineLength from a longer one.
  const std::size_t window = available < MaxLineLength + 1 ? available : MaxLineLength + 1;
  std::size_t length = available;
  bool complete = true;
  if (const char* lineEnd = findByte(start, CarriageReturn, window)) {
    length = static_cast<std::size_t>(lineEnd - start);
  } else if (available > MaxLineLength) {
    length = MaxLineLength;
    complete = false;
  }
  readPosition_ += length;
  return {{start, length}, complete};
}

void ListFile::skipLineEnd() {
  if (IoStatus != 0) return;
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
  ensureAhead(1);
  return IoStatus == 0 && readPosition_ == readEnd_;
}

void ListFile::flushWriteBuffer() {
  if (writeUsed_ == 0) return;
  const int code = platform::writeNewList(writeBuffer, writeUsed_);
  writeUsed_ = 0;
  if (code != 0) recordFailure(code);
}

void ListFile::writeText(std::string_view text) {
  while (IoStatus == 0 && !text.empty()) {
    if (writeUsed_ == WriteBufferSize) flushWriteBuffer();
    const std::size_t room = WriteBufferSize - writeUsed_;
    const std::size_t taken = text.size() < room ? text.size() : room;
    __builtin_memcpy(writeBuffer + writeUsed_, text.data(), taken);
    writeUsed_ += taken;
    text.remove_prefix(taken);
  }
}

void ListFile::endLine() {
  if (IoStatus == 0 && WriteBufferSize - writeUsed_ >= 2) {
    writeBuffer[writeUsed_++] = CarriageReturn;
    writeBuffer[writeUsed_++] = LineFeed;
    return;
  }
  writeText("\r\n");
}

void ListFile::close() {
  if (IoStatus != 0) return;
  flushWriteBuffer();
  if (IoStatus != 0) return;
  if (int code = platform::commitNewList()) return recordFailure(code);
  platform::releaseList();
  open_ = false;
}

}  // namespace textio
