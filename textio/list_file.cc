#include "textio/list_file.h"

#include <algorithm>
#include <cstring>

#include "textio/io_status.h"

namespace textio {
namespace {

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';
constexpr char CtrlZ = '\x1a';
constexpr int EndOfFile = -1;

}  // namespace

ListFile::~ListFile() {
  platform::discardReplacement(replacement_, place_);
  platform::closeList(list_);
}

void ListFile::fail(int code) {
  if (IoStatus == 0) IoStatus = code;
  platform::discardReplacement(replacement_, place_);
}

void ListFile::bind(std::string_view name) {
  name_ = name;
  place_ = {};
}

void ListFile::openForReading() {
  if (IoStatus != 0) return;
  readPosition_ = readEnd_ = 0;
  fileEnded_ = false;
  if (int code = platform::openList(name_, place_, list_)) fail(code);
}

void ListFile::openForWriting() {
  if (IoStatus != 0) return;
  writeUsed_ = 0;
  if (int code = platform::createReplacement(list_, place_, replacement_)) fail(code);
}

bool ListFile::fillReadBuffer() {
  if (fileEnded_ || IoStatus != 0) return false;
  std::size_t got = 0;
  if (int code = platform::readSome(list_, readBuffer_.data(), readBuffer_.size(), got)) {
    fail(code);
    got = 0;
  }
  readPosition_ = 0;
  readEnd_ = got;
  // Nothing after a Ctrl-Z belongs to the text: cut the buffer there and read
  // no further, so that the Ctrl-Z looks like the end of the file.
  if (const void* ctrlZ = std::memchr(readBuffer_.data(), CtrlZ, got)) {
    readEnd_ = static_cast<std::size_t>(static_cast<const char*>(ctrlZ) - readBuffer_.data());
    fileEnded_ = true;
  }
  if (got == 0) fileEnded_ = true;
  return readEnd_ != 0;
}

int ListFile::peekByte() {
  if (readPosition_ == readEnd_ && !fillReadBuffer()) return EndOfFile;
  return static_cast<unsigned char>(readBuffer_[readPosition_]);
}

void ListFile::copyLinesUntil(bool (*stopAt)(std::string_view line)) {
  if (IoStatus != 0) return;
  if (readPosition_ == readEnd_ && !fillReadBuffer()) return;
  const char* const start = readBuffer_.data() + readPosition_;
  const char* const end = readBuffer_.data() + readEnd_;
  const char* next = start;
  for (;;) {
    const auto* lineEnd = static_cast<const char*>(std::memchr(next, CarriageReturn, end - next));
    if (lineEnd == nullptr || lineEnd == next || lineEnd + 1 == end || lineEnd[1] != LineFeed ||
        stopAt({next, static_cast<std::size_t>(lineEnd - next)})) {
      break;
    }
    next = lineEnd + 2;
  }
  readPosition_ += static_cast<std::size_t>(next - start);
  writeText({start, static_cast<std::size_t>(next - start)});
}

void ListFile::readLine(Line& destination) {
  destination.length = 0;
  if (IoStatus != 0) return;
  while (destination.length < MaxLineLength) {
    if (readPosition_ == readEnd_ && !fillReadBuffer()) break;
    const char* available = readBuffer_.data() + readPosition_;
    const std::size_t room = std::min(MaxLineLength - destination.length, readEnd_ - readPosition_);
    const void* lineEnd = std::memchr(available, CarriageReturn, room);
    const std::size_t taken =
        lineEnd ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - available) : room;
    std::memcpy(destination.bytes.data() + destination.length, available, taken);
    destination.length += taken;
    readPosition_ += taken;
    if (lineEnd) break;
  }
  if (IoStatus != 0) destination.length = 0;
}

bool ListFile::atEndOfLine() {
  if (IoStatus != 0) return true;
  const int next = peekByte();
  return next == EndOfFile || next == CarriageReturn;
}

void ListFile::skipLineEnd() {
  if (IoStatus != 0) return;
  for (int next = peekByte(); next != EndOfFile; next = peekByte()) {
    ++readPosition_;
    if (next == CarriageReturn) {
      if (peekByte() == LineFeed) ++readPosition_;
      return;
    }
  }
}

bool ListFile::atEndOfText() {
  if (IoStatus != 0) return false;
  const bool ended = peekByte() == EndOfFile;
  return IoStatus == 0 && ended;
}

void ListFile::flushWriteBuffer() {
  if (writeUsed_ == 0) return;
  const int code = platform::writeAll(replacement_, writeBuffer_.data(), writeUsed_);
  writeUsed_ = 0;
  if (code != 0) fail(code);
}

void ListFile::writeText(std::string_view text) {
  if (IoStatus != 0) return;
  if (text.size() <= writeBuffer_.size() - writeUsed_ && text.size() < writeBuffer_.size() / 4) {
    std::memcpy(writeBuffer_.data() + writeUsed_, text.data(), text.size());
    writeUsed_ += text.size();
    return;
  }
  // Large pieces, such as a bufferful of lines passed through, go to the file
  // as they are rather than being copied into the buffer first.
  if (text.size() >= writeBuffer_.size() / 4) {
    flushWriteBuffer();
    if (IoStatus != 0) return;
    if (int code = platform::writeAll(replacement_, text.data(), text.size())) fail(code);
    return;
  }
  while (!text.empty() && IoStatus == 0) {
    if (writeUsed_ == writeBuffer_.size()) flushWriteBuffer();
    const std::size_t taken = std::min(text.size(), writeBuffer_.size() - writeUsed_);
    std::memcpy(writeBuffer_.data() + writeUsed_, text.data(), taken);
    writeUsed_ += taken;
    text.remove_prefix(taken);
  }
}

void ListFile::endLine() {
  if (IoStatus == 0 && writeBuffer_.size() - writeUsed_ >= 2) {
    writeBuffer_[writeUsed_++] = CarriageReturn;
    writeBuffer_[writeUsed_++] = LineFeed;
    return;
  }
  writeText("\r\n");
}

void ListFile::close() {
  if (IoStatus != 0) return;
  flushWriteBuffer();
  if (IoStatus != 0) return;
  if (int code = platform::commitReplacement(replacement_, list_, place_)) fail(code);
  platform::closeList(list_);
}

}  // namespace textio
