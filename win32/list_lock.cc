// Finding the list and taking its lock (list_lock.h).

#include "win32/list_lock.h"

#include <cwchar>
#include <iterator>

#include "textio/error_codes.h"
#include "textio/platform.h"
#include "win32/deadline.h"
#include "win32/win32_calls.h"
#include "win32/win32_errors.h"

namespace win32 {
namespace {

using namespace textio;

void closeIfOpen(HANDLE& file) {
  if (file == INVALID_HANDLE_VALUE) return;
  calls().CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

std::wstring mutexNameFor(const BY_HANDLE_FILE_INFORMATION& file) {
  wchar_t name[64];
  swprintf(name, std::size(name), L"Local\\addon-toggle-%08lx-%08lx%08lx",
           static_cast<unsigned long>(file.dwVolumeSerialNumber),
           static_cast<unsigned long>(file.nFileIndexHigh),
           static_cast<unsigned long>(file.nFileIndexLow));
  return name;
}

int lockBefore(const BY_HANDLE_FILE_INFORMATION& file, const Deadline& deadline, ListPlace& where) {
  unlockList(where);
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexNameFor(file).c_str());
  if (mutex == nullptr) return lastErrorCode();
  switch (WaitForSingleObject(mutex, deadline.left())) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the run that held it died; what it left is finished later
      where.mutex = mutex;
      return 0;
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return ErrorCode::ListLocked;
    default: {
      const int code = lastErrorCode();
      CloseHandle(mutex);
      return code;
    }
  }
}

// Before Vista no file is a symbolic link, so the directory the name leads to
// is the file's own. Its entry there gives the name as the disk holds it, so
// that a list named in another case keeps its name. The path is given the
// "\\?\" prefix a final path has, so that no later call is held to MAX_PATH.
int pathByName(const std::wstring& name, std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = calls().GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
                                                  full.data(), nullptr);
    if (length == 0) return lastErrorCode();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    path = full;
  } else if (full.starts_with(L"\\\\")) {
    path = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    path = L"\\\\?\\" + full;
  }
  // A directory that may be searched but not listed keeps the name as given.
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls().FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? 0 : codeFor(error);
  }
  calls().FindClose(search);
  path.replace(path.find_last_of(L'\\') + 1, std::wstring::npos, found.cFileName);
  return 0;
}

// The full path of the open file, links followed: the new list goes beside
// the file itself, and a link to it stays a link.
int finalPath(HANDLE file, const std::wstring& name, std::wstring& path) {
  if (calls().GetFinalPathNameByHandleW == nullptr) return pathByName(name, path);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = calls().GetFinalPathNameByHandleW(
        file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return lastErrorCode();
    if (length < buffer.size()) {
      buffer.resize(length);
      path = buffer;
      return 0;
    }
    buffer.resize(length + 1);
  }
}

// Opens the list and checks that it is a file on a disk.
int openChecked(const std::wstring& name, HANDLE& file, BY_HANDLE_FILE_INFORMATION& info) {
  const DWORD attributes = calls().GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ErrorCode::AccessDenied;
  file = calls().CreateFileW(name.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastErrorCode();
  // FILE_TYPE_UNKNOWN is an answer as well as a failure; the error tells which.
  SetLastError(NO_ERROR);
  const DWORD type = calls().GetFileType(file);
  const DWORD error = ::GetLastError();
  int code = 0;
  if (type != FILE_TYPE_DISK) {
    code =
        type == FILE_TYPE_UNKNOWN && error != NO_ERROR ? codeFor(error) : ErrorCode::AccessDenied;
  } else if (!calls().GetFileInformationByHandle(file, &info)) {
    code = lastErrorCode();
  }
  if (code != 0) closeIfOpen(file);
  return code;
}

// Finds which file the name means, waits for its mutex with the list closed
// (an open handle would keep the run before from moving over it under wine),
// then opens it again. Returns 0 with where.list at INVALID_HANDLE_VALUE when
// the name came to mean another file meanwhile.
int openAndLock(const std::wstring& name, const Deadline& deadline, ListPlace& where) {
  where.list = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION before{};
  if (int code = openChecked(name, file, before)) return code;
  closeIfOpen(file);
  if (int code = lockBefore(before, deadline, where)) return code;
  int code = openChecked(name, file, where.info);
  if (code == 0 && sameFile(before, where.info)) code = finalPath(file, name, where.path);
  if (code == 0 && sameFile(before, where.info)) {
    // Just after the last separator; the final path always has one.
    const auto baseStart = where.path.find_last_of(L"\\/") + 1;
    where.directory = where.path.substr(0, baseStart);
    where.baseName = where.path.substr(baseStart);
    where.list = file;
    return 0;
  }
  closeIfOpen(file);
  unlockList(where);
  return code;
}

bool sameLettersIgnoringCase(std::wstring_view a, std::wstring_view b) {
  const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Windows does not tell case apart, but a directory it shares with a system
// that does (wine on a Linux directory) can hold the list's name in two
// cases, and which one the host reads cannot be told. The name as given, if
// it is there, is the list, as Windows and wine open it. The pattern has a
// wildcard: given none, wine looks the name up as it is written and shows no
// other case. A directory that may not be listed, or holds no such name,
// leaves it to the open; a search that failed otherwise fails the run, which
// could not tell that the name is the list's alone.
int refuseAmbiguousName(const std::wstring& name) {
  std::wstring pattern = name;
  pattern.back() = L'?';
  const std::wstring_view base = std::wstring_view(name).substr(name.find_last_of(L"\\/:") + 1);
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls().FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const bool leftToTheOpen = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                               error == ERROR_ACCESS_DENIED;
    return leftToTheOpen ? 0 : codeFor(error);
  }
  int otherCases = 0;
  bool exactName = false;
  do {
    if (base == found.cFileName)
      exactName = true;
    else if (sameLettersIgnoringCase(base, found.cFileName))
      ++otherCases;
  } while (calls().FindNextFileW(search, &found));
  calls().FindClose(search);
  return !exactName && otherCases > 1 ? ErrorCode::AmbiguousListName : 0;
}

}  // namespace

std::wstring ListPlace::pathOf(std::string_view name) const { return directory + widen(name); }

// The core hands over the list's name as bytes; it is widened once, here, and
// every path after it is wide.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

int lockList(const std::wstring& name, ListPlace& where) {
  if (int code = refuseAmbiguousName(name)) return code;
  const Deadline deadline(platform::LockWaitSeconds * 1000);
  for (;;) {
    if (int code = openAndLock(name, deadline, where)) return code;
    if (where.list != INVALID_HANDLE_VALUE) break;
    if (deadline.passed()) return ErrorCode::ListLocked;
  }
  where.narrowName = narrow(where.baseName);
  return 0;
}

void unlockList(ListPlace& where) {
  if (where.mutex == nullptr) return;
  ReleaseMutex(where.mutex);
  CloseHandle(where.mutex);
  where.mutex = nullptr;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Not every layer below refuses to replace a read-only file, so the
// attribute is checked here; the access probe asks the file's own rights.
int probeWriting(const ListPlace& where) {
  if (where.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return ErrorCode::AccessDenied;
  const Deadline deadline(SharingWaitMilliseconds);
  for (;;) {
    const HANDLE probe = calls().CreateFileW(where.path.c_str(), GENERIC_WRITE, ShareAll, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      calls().CloseHandle(probe);
      return 0;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || deadline.passed()) {
      return codeFor(error);
    }
    Sleep(20);
  }
}

}  // namespace win32
