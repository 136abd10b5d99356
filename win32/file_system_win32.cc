// The replacement protocol's primitives on Windows (replacement/file_system.h),
// on the layer's parts: the call table (win32_calls.h) and its errors
// (win32_errors.h), the list found and locked (list_lock.h), what it carries
// (list_security.h) and the console handler's guard (interruption_guard.h).

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "replacement/file_system.h"
#include "textio/error_codes.h"
#include "textio/platform.h"
#include "win32/deadline.h"
#include "win32/interruption_guard.h"
#include "win32/list_lock.h"
#include "win32/list_mark.h"
#include "win32/list_security.h"
#include "win32/win32_calls.h"
#include "win32/win32_errors.h"

namespace {

using namespace win32;
using replacement::fs::Offset;
namespace ErrorCode = textio::ErrorCode;

// A run handles one list.
ListPlace place;
// Reading the list goes by offset, so that looking at it at a given offset
// (for a dead run's copy) does not move where reading is.
Offset readOffset = 0;

HANDLE handleOf(replacement::fs::File file) { return reinterpret_cast<HANDLE>(file); }
replacement::fs::File fileOf(HANDLE handle) {
  return reinterpret_cast<replacement::fs::File>(handle);
}

bool shouldRetryReplace(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

}  // namespace

namespace replacement::fs {

int openList(const char* name, File& list, ListFacts& facts) {
  guardRun();
  releaseList(NoFile);
  place = ListPlace{};
  readOffset = 0;
  if (int code = lockList(widen(name), place)) return code;
  list = fileOf(place.list);
  facts = ListFacts{};
  facts.identity = {
      place.info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(place.info.nFileIndexHigh) << 32) | place.info.nFileIndexLow};
  facts.size = (static_cast<Offset>(place.info.nFileSizeHigh) << 32) | place.info.nFileSizeLow;
  facts.writeRefusal = probeWriting(place);
  // Moving a new file over one name of several would part it from the others.
  facts.renameWouldLose = place.info.nNumberOfLinks > 1;
  // The list must be closed before a new file can be moved over it (wine,
  // and Windows whenever some other handle lacks FILE_SHARE_DELETE); the
  // mutex, not this handle, keeps other runs out.
  facts.closeBeforeReplacing = true;
  // Where the list can hold no mark (list_mark.h), a copy is finished from
  // where its owner could have written the list.
  place.namedStreams = holdsNamedStreams(place.list);
  facts.unmarkedCopiesVouchedByOwner = !place.namedStreams;
  return 0;
}

const char* listName() { return place.narrowName.c_str(); }

void releaseList(File list) {
  if (list != NoFile) calls().CloseHandle(handleOf(list));
  place.list = INVALID_HANDLE_VALUE;
  unlockList(place);
}

int createExclusive(const char* name, Purpose purpose, File& file) {
  const DWORD keptAttributes =
      place.info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  const std::wstring path = place.pathOf(name);
  if (!fitsPendingRemoval(path)) return ErrorCode::PathNotFound;
  const HANDLE created =
      calls().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                          keptAttributes ? keptAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? ErrorCode::FileExists
                                                                       : codeFor(error);
  }
  // The copy written in place gets the list's ACL where it can, so that it
  // shows no one what the list would not.
  if (purpose == Purpose::Copy && place.list != INVALID_HANDLE_VALUE) {
    bool matches = false;
    if (int code = carrySecurity(place.list, created, matches)) {
      calls().CloseHandle(created);
      calls().DeleteFileW(path.c_str());
      return code;
    }
  }
  file = fileOf(created);
  return 0;
}

int openExisting(const char* name, Access access, File& file) {
  const std::wstring path = place.pathOf(name);
  const DWORD attributes = calls().GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  // The tool makes plain files only: anything else under a name of its own
  // is somebody else's.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return ErrorCode::AccessDenied;
  const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const HANDLE opened =
      calls().CreateFileW(path.c_str(), rights, ShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return lastErrorCode();
  SetLastError(NO_ERROR);
  if (calls().GetFileType(opened) != FILE_TYPE_DISK) {
    calls().CloseHandle(opened);
    return ErrorCode::AccessDenied;
  }
  file = fileOf(opened);
  return 0;
}

int shareAsCopy(File file) {
  // A new list that reached the commit carries the list's ACL already,
  // unless the list is still open because it could not be given it.
  if (place.list == INVALID_HANDLE_VALUE) return 0;
  bool matches = false;
  return carrySecurity(place.list, handleOf(file), matches);
}

int reopenList(Access access, File& file) {
  File opened = NoFile;
  if (int code = openExisting(place.narrowName.c_str(), access, opened)) return code;
  BY_HANDLE_FILE_INFORMATION info{};
  int code = 0;
  if (!calls().GetFileInformationByHandle(handleOf(opened), &info)) {
    code = lastErrorCode();
  } else if (!sameFile(info, place.info)) {
    code = ErrorCode::SharingViolation;
  }
  if (code != 0) {
    calls().CloseHandle(handleOf(opened));
    return code;
  }
  file = opened;
  return 0;
}

int identify(File file, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls().GetFileInformationByHandle(handleOf(file), &info)) return lastErrorCode();
  identity = {info.dwVolumeSerialNumber,
              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return 0;
}

// The mark is reached by the list's path, proven to be the locked list
// (list_mark.h), not through the list's handle.
int setListMark(File, const char* bytes, std::size_t size) { return setMark(place, bytes, size); }

int readListMark(File, char* bytes, std::size_t capacity, std::size_t& size) {
  return readMark(place, bytes, capacity, size);
}

int removeListMark(File) { return removeMark(place); }

// Who may delete a file is the file's ACL's business; the attempt tells.
bool mayRemove(File) { return true; }

bool madeByAWriterOfTheList(File file) { return ownedByAWriterOf(handleOf(file), place.list); }

int close(File file) {
  // The list closed before a move is closed for the run: a later handle may
  // take the same value.
  if (handleOf(file) == place.list) place.list = INVALID_HANDLE_VALUE;
  if (!calls().CloseHandle(handleOf(file))) return lastErrorCode();
  return 0;
}

int sizeOf(File file, Offset& size) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls().GetFileInformationByHandle(handleOf(file), &info)) return lastErrorCode();
  size = (static_cast<Offset>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return 0;
}

int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  const DWORD asked = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!calls().ReadFile(handleOf(file), buffer, asked, &count, &at)) {
    const DWORD error = ::GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : codeFor(error);
  }
  got = count;
  return 0;
}

int readSome(File file, char* buffer, std::size_t size, std::size_t& got) {
  const int code = readAt(file, readOffset, buffer, size, got);
  readOffset += got;
  return code;
}

int writeAt(File file, Offset offset, const char* bytes, std::size_t size) {
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD asked = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!calls().WriteFile(handleOf(file), bytes, asked, &written, &at)) return lastErrorCode();
    if (written == 0) return ErrorCode::DiskWriteError;
    offset += written;
    bytes += written;
    size -= written;
  }
  return 0;
}

int writeAll(File file, const char* bytes, std::size_t size) {
  DWORD written = 0;
  if (!calls().WriteFile(handleOf(file), bytes, static_cast<DWORD>(size), &written, nullptr))
    return lastErrorCode();
  return written < size ? ErrorCode::DiskWriteError : 0;
}

// No file here shares blocks with another.
int cloneList(File, File, File& reading) {
  reading = NoFile;
  return textio::ErrorCode::UnsupportedOperation;
}

// Left to NTFS, which takes room as a file grows.
void takeRoomAhead(File, Offset) {}

int writeAllAt(File file, Offset offset, const char* bytes, std::size_t size) {
  return writeAt(file, offset, bytes, size);
}

void honourInterruptions() {}

int truncate(File file, Offset size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handleOf(file), end, nullptr, FILE_BEGIN)) return lastErrorCode();
  if (!calls().SetEndOfFile(handleOf(file))) return lastErrorCode();
  return 0;
}

// Room is found by writing the grown part first (replacement.cc).
int reserve(File, Offset, Offset) { return ErrorCode::UnsupportedOperation; }

int roomToOverwrite(File, Offset) { return 0; }

int sync(File file) {
  if (calls().FlushFileBuffers(handleOf(file))) return 0;
  const DWORD error = ::GetLastError();
  // Windows flushes only a handle that may write. One of the list's that may
  // not has written nothing: the list's bytes are flushed through the handle
  // that wrote them, its mark through the stream that holds it.
  BY_HANDLE_FILE_INFORMATION info{};
  if (error == ERROR_ACCESS_DENIED && calls().GetFileInformationByHandle(handleOf(file), &info) &&
      sameFile(info, place.info))
    return 0;
  return codeFor(error);
}

// Every move is written through (MOVEFILE_WRITE_THROUGH); there is no
// directory to sync after it.
int syncDirectory(File) { return 0; }

int carryListProperties(File list, File newList, bool& matches, Identity& newListIdentity) {
  if (int code = identify(newList, newListIdentity)) return code;
  return carrySecurity(handleOf(list), handleOf(newList), matches);
}

// Another program reading a file of ours may keep it from being replaced for
// a moment; wait a little for it. ReplaceFileW would carry the ACL as well,
// but it is not atomic: some of its failures leave the list under another
// name, and wine does not carry the ACL with it either.
int rename(const char* from, const char* to) {
  const std::wstring source = place.pathOf(from);
  const std::wstring target = place.pathOf(to);
  const Deadline deadline(SharingWaitMilliseconds);
  for (;;) {
    if (calls().MoveFileExW(source.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    const DWORD error = ::GetLastError();
    // The list, though, may be held for as long as its host runs, without
    // sharing it for deletion, or sit where it may be written but not
    // replaced: it is written in place instead, which the check that it may
    // be written found its sharing to allow.
    if (shouldRetryReplace(error) && std::strcmp(to, place.narrowName.c_str()) == 0)
      return RenameRefused;
    if (!shouldRetryReplace(error) || deadline.passed()) return codeFor(error);
    Sleep(20);
  }
}

int remove(const char* name) {
  if (!calls().DeleteFileW(place.pathOf(name).c_str())) return lastErrorCode();
  return 0;
}

bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context),
                 void* context) {
  const std::wstring pattern = place.pathOf(prefix) + L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls().FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  bool seenAll = true;
  do {
    if (!visit(narrow(found.cFileName).c_str(), context)) {
      seenAll = false;
      break;
    }
  } while (calls().FindNextFileW(search, &found));
  if (seenAll) seenAll = ::GetLastError() == ERROR_NO_MORE_FILES;
  calls().FindClose(search);
  return seenAll;
}

unsigned long processNumber() { return GetCurrentProcessId(); }

unsigned long unforeseeableNumber() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long>(now.QuadPart);
}

void holdInterruptions() { win32::holdInterruptions(); }

void releaseInterruptions() { win32::releaseInterruptions(); }

void outlastInterruptions() { win32::outlastInterruptions(); }

void setPendingRemoval(const char* name) {
  if (name == nullptr)
    clearPendingRemoval();
  else
    win32::setPendingRemoval(place.pathOf(name));
}

}  // namespace replacement::fs

namespace textio::platform {

void writeStandardOutput(const char* bytes, std::size_t size) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return;
    }
    bytes += written;
    size -= written;
  }
}

void exitProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace textio::platform
