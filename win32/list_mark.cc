// The list's mark in a named stream of the list (list_mark.h).

#include "win32/list_mark.h"

#include "textio/error_codes.h"
#include "win32/win32_calls.h"
#include "win32/win32_errors.h"

namespace win32 {
namespace {

namespace ErrorCode = textio::ErrorCode;

constexpr wchar_t MarkStream[] = L":addon-toggle.copy";

std::wstring markPath(const ListPlace& where) { return where.path + MarkStream; }

// The mark's stream, opened with rights and disposition, proven to be a
// stream of the locked list: the list's name may have come to mean another
// file since. SharingViolation where it has, as for the list itself.
int openMark(const ListPlace& where, DWORD rights, DWORD disposition, HANDLE& stream) {
  stream = calls().CreateFileW(markPath(where).c_str(), rights, ShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return lastErrorCode();
  BY_HANDLE_FILE_INFORMATION info{};
  int code = 0;
  if (!calls().GetFileInformationByHandle(stream, &info))
    code = lastErrorCode();
  else if (!sameFile(info, where.info))
    code = ErrorCode::SharingViolation;
  if (code != 0) {
    calls().CloseHandle(stream);
    stream = INVALID_HANDLE_VALUE;
  }
  return code;
}

int writeAll(HANDLE stream, const char* bytes, std::size_t size) {
  DWORD written = 0;
  if (!calls().WriteFile(stream, bytes, static_cast<DWORD>(size), &written, nullptr))
    return lastErrorCode();
  return written < size ? ErrorCode::DiskWriteError : 0;
}

// Cuts the stream at its position and puts it on the disk.
int endAndFlush(HANDLE stream) {
  if (!calls().SetEndOfFile(stream)) return lastErrorCode();
  if (!calls().FlushFileBuffers(stream)) return lastErrorCode();
  return 0;
}

int closeStream(HANDLE stream, int code) {
  if (!calls().CloseHandle(stream) && code == 0) code = lastErrorCode();
  return code;
}

}  // namespace

bool holdsNamedStreams(HANDLE list) {
  if (calls().GetVolumeInformationByHandleW == nullptr) return false;
  DWORD flags = 0;
  if (!calls().GetVolumeInformationByHandleW(list, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                             0))
    return false;
  return (flags & FILE_NAMED_STREAMS) != 0;
}

int setMark(const ListPlace& where, const char* bytes, std::size_t size) {
  if (!where.namedStreams) return ErrorCode::UnsupportedOperation;
  HANDLE stream = INVALID_HANDLE_VALUE;
  int code = openMark(where, GENERIC_WRITE, CREATE_ALWAYS, stream);
  if (code == 0) {
    code = writeAll(stream, bytes, size);
    if (code == 0 && !calls().FlushFileBuffers(stream)) code = lastErrorCode();
    code = closeStream(stream, code);
  }
  // A mark that failed must not stay: the run goes on as though it had none,
  // and removes the copy it would name.
  if (code != 0) calls().DeleteFileW(markPath(where).c_str());
  return code;
}

int readMark(const ListPlace& where, char* bytes, std::size_t capacity, std::size_t& size) {
  size = 0;
  if (!where.namedStreams) return ErrorCode::FileNotFound;
  HANDLE stream = INVALID_HANDLE_VALUE;
  if (int code = openMark(where, GENERIC_READ, OPEN_EXISTING, stream))
    return code == ErrorCode::PathNotFound ? ErrorCode::FileNotFound : code;
  BY_HANDLE_FILE_INFORMATION info{};
  int code = 0;
  if (!calls().GetFileInformationByHandle(stream, &info)) {
    code = lastErrorCode();
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > capacity) {
    code = ErrorCode::InvalidData;
  } else if (info.nFileSizeLow == 0) {
    code = ErrorCode::FileNotFound;
  } else {
    DWORD got = 0;
    if (!calls().ReadFile(stream, bytes, info.nFileSizeLow, &got, nullptr))
      code = lastErrorCode();
    else if (got != info.nFileSizeLow)
      code = ErrorCode::InvalidData;
    else
      size = got;
  }
  return closeStream(stream, code);
}

int removeMark(const ListPlace& where) {
  if (!where.namedStreams) return 0;
  HANDLE stream = INVALID_HANDLE_VALUE;
  const int opened = openMark(where, GENERIC_WRITE, OPEN_EXISTING, stream);
  if (opened == ErrorCode::FileNotFound || opened == ErrorCode::PathNotFound) return 0;
  if (opened != 0) return opened;
  if (int code = closeStream(stream, endAndFlush(stream))) return code;
  // Emptied, it is no mark already; the stream itself need not stay.
  calls().DeleteFileW(markPath(where).c_str());
  return 0;
}

}  // namespace win32
