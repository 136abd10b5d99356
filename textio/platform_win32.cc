// The file layer's system calls on Windows. Windows' own error numbers are the
// codes the tool reports, apart from the disk-full and device errors.

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

#include "textio/error_codes.h"
#include "textio/platform.h"
#include "textio/win32_calls.h"

namespace textio::platform {
namespace {

const Win32Calls realCalls = {
    ::CreateFileW,      ::ReadFile,           ::WriteFile,
    ::CloseHandle,      ::GetFileAttributesW, ::GetFinalPathNameByHandleW,
    ::FlushFileBuffers, ::MoveFileExW,        ::DeleteFileW,
    ::GetFileType,
};
const Win32Calls* calls = &realCalls;

// Where the list really is once links are followed, and where its new copy
// goes: a new file in the same directory, so that it can be moved over it.
struct ListPlace {
  std::string path;
  std::string replacementPath;  // empty while no new list exists
};

// A run handles one list.
ListPlace place;
HANDLE listFile = INVALID_HANDLE_VALUE;
HANDLE newListFile = INVALID_HANDLE_VALUE;
bool listReplaced = false;  // the move over the list has happened

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int codeFor(DWORD error) {
  switch (error) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return ErrorCode::DiskWriteError;
    default:
      break;
  }
  // The device errors that the critical-error path reports, in its numbering.
  if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE) {
    return ErrorCode::DeviceError + static_cast<int>(error - ERROR_WRITE_PROTECT);
  }
  return static_cast<int>(error);
}

int lastErrorCode() { return codeFor(::GetLastError()); }

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// --- Interrupts -------------------------------------------------------------
// Ctrl+C, Ctrl+Break and closing the console run a handler on a thread of its
// own. It takes the guard that creating, renaming and removing the new list
// hold, removes the new list if there is one, and ends the process without
// giving the guard back, so the main thread cannot rename after it.

CRITICAL_SECTION guard;
wchar_t pendingRemoval[MAX_PATH * 4];
volatile bool removalPending = false;

BOOL WINAPI removeReplacementAndExit(DWORD) {
  EnterCriticalSection(&guard);
  // The new list was opened with FILE_SHARE_DELETE, so it can go while open.
  if (removalPending) ::DeleteFileW(pendingRemoval);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void beginRun() {
  static bool begun = false;
  if (begun) return;
  begun = true;
  // No system dialog for a drive that is not ready or a write-protected
  // medium: the step fails with its code instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  InitializeCriticalSection(&guard);
  SetConsoleCtrlHandler(removeReplacementAndExit, TRUE);
}

class Guarded {
 public:
  Guarded() { EnterCriticalSection(&guard); }
  ~Guarded() { LeaveCriticalSection(&guard); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
};

// --- Locating and locking the list -------------------------------------------
// Runs are kept apart by a named mutex for the list's full path rather than a
// lock on the list itself: the list must be closed before a new file can be
// renamed over it (wine, and Windows whenever some other handle lacks
// FILE_SHARE_DELETE), and the lock has to last through the rename. The
// system releases the mutex when the process ends, however it ends.

HANDLE listMutex = nullptr;

void releaseListMutex() {
  if (listMutex == nullptr) return;
  ReleaseMutex(listMutex);
  CloseHandle(listMutex);
  listMutex = nullptr;
}

std::wstring mutexNameFor(const std::string& path) {
  // Paths compare without case on Windows; the hash keeps the name short and
  // free of backslashes, which mutex names may not hold.
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : widen(path)) {
    hash ^= static_cast<std::uint64_t>(towlower(c));
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, std::size(name), L"Local\\addon-toggle-%016llx",
           static_cast<unsigned long long>(hash));
  return name;
}

int lockBefore(const std::string& path, ULONGLONG deadline) {
  releaseListMutex();
  listMutex = CreateMutexW(nullptr, FALSE, mutexNameFor(path).c_str());
  if (listMutex == nullptr) return lastErrorCode();
  const ULONGLONG now = GetTickCount64();
  const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  switch (WaitForSingleObject(listMutex, wait)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the run that held it died; the list is whole either way
      return 0;
    case WAIT_TIMEOUT:
      CloseHandle(listMutex);
      listMutex = nullptr;
      return ErrorCode::ListLocked;
    default:
      CloseHandle(listMutex);
      listMutex = nullptr;
      return lastErrorCode();
  }
}

// The full path of the open file, links followed: the new list goes beside
// the file itself, and a link to it stays a link.
int finalPath(HANDLE file, std::string& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = calls->GetFinalPathNameByHandleW(
        file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return lastErrorCode();
    if (length < buffer.size()) {
      buffer.resize(length);
      path = narrow(buffer);
      return 0;
    }
    buffer.resize(length + 1);
  }
}

bool samePath(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Opens the list and checks that it is a file on a disk.
int openChecked(const std::wstring& name, HANDLE& file) {
  const DWORD attributes = calls->GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ErrorCode::AccessDenied;
  file = calls->CreateFileW(name.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastErrorCode();
  // FILE_TYPE_UNKNOWN is an answer as well as a failure; the error tells which.
  SetLastError(NO_ERROR);
  const DWORD type = calls->GetFileType(file);
  const DWORD error = ::GetLastError();
  if (type == FILE_TYPE_DISK) return 0;
  calls->CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  return type == FILE_TYPE_UNKNOWN && error != NO_ERROR ? codeFor(error) : ErrorCode::AccessDenied;
}

// Finds where the list is, waits for the mutex with the list closed (an open
// handle would keep the run before from renaming over it under wine), then
// opens it again. Returns 0 with list at INVALID_HANDLE_VALUE when the name
// came to mean another file meanwhile.
int openAndLock(const std::wstring& name, ListPlace& place, ULONGLONG deadline, HANDLE& list) {
  list = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int code = openChecked(name, file)) return code;
  int code = finalPath(file, place.path);
  calls->CloseHandle(file);
  if (code == 0) code = lockBefore(place.path, deadline);
  if (code == 0) code = openChecked(name, file);
  if (code != 0) return code;
  std::string pathNow;
  code = finalPath(file, pathNow);
  if (code == 0 && samePath(pathNow, place.path)) {
    list = file;
    return 0;
  }
  calls->CloseHandle(file);
  releaseListMutex();
  return code;
}

std::wstring replacementCandidate(const std::wstring& listPath, int attempt) {
  // Just after the last separator, or at the start when there is none (npos + 1 is 0).
  const auto baseStart = listPath.find_last_of(L"\\/") + 1;
  return listPath.substr(0, baseStart) + L"." + listPath.substr(baseStart) + L".addon-toggle." +
         std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(attempt);
}

bool shouldRetryReplace(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

}  // namespace

const Win32Calls& realWin32Calls() { return realCalls; }

void useWin32Calls(const Win32Calls& replacement) { calls = &replacement; }

int openList(const char* name) {
  beginRun();
  listReplaced = false;
  const std::wstring wideName = widen(name);
  const ULONGLONG deadline = GetTickCount64() + LockWaitSeconds * 1000ULL;
  for (;;) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (int code = openAndLock(wideName, place, deadline, file)) return code;
    if (file != INVALID_HANDLE_VALUE) {
      listFile = file;
      return 0;
    }
    if (GetTickCount64() >= deadline) return ErrorCode::ListLocked;
  }
}

int readList(char* buffer, std::size_t size, std::size_t& got) {
  DWORD count = 0;
  got = 0;
  if (!calls->ReadFile(listFile, buffer, static_cast<DWORD>(size), &count, nullptr)) {
    const DWORD error = ::GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : codeFor(error);
  }
  got = count;
  return 0;
}

int createNewList() {
  const std::wstring listPath = widen(place.path);
  // Not every layer below refuses to replace a read-only file, so the
  // attribute is checked here; the access probe asks the file's own rights.
  const DWORD attributes = calls->GetFileAttributesW(listPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  if (attributes & FILE_ATTRIBUTE_READONLY) return ErrorCode::AccessDenied;
  // Another program that has the list open without sharing it for writing
  // holds the probe off for a moment, as it does the move: wait as long.
  const ULONGLONG probeDeadline = GetTickCount64() + 2000;
  for (;;) {
    const HANDLE probe = calls->CreateFileW(listPath.c_str(), GENERIC_WRITE, ShareAll, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      calls->CloseHandle(probe);
      break;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
        GetTickCount64() >= probeDeadline) {
      return codeFor(error);
    }
    Sleep(20);
  }

  const DWORD keptAttributes =
      attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  for (int attempt = 0;; ++attempt) {
    const std::wstring candidate = replacementCandidate(listPath, attempt);
    if (candidate.size() >= std::size(pendingRemoval)) return ErrorCode::PathNotFound;
    Guarded held;
    const HANDLE file =
        calls->CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           keptAttributes ? keptAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      candidate.copy(pendingRemoval, candidate.size());
      pendingRemoval[candidate.size()] = L'\0';
      removalPending = true;
      place.replacementPath = narrow(candidate);
      newListFile = file;
      return 0;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 99) {
      return codeFor(error);
    }
  }
}

int writeNewList(const char* bytes, std::size_t size) {
  DWORD written = 0;
  if (!calls->WriteFile(newListFile, bytes, static_cast<DWORD>(size), &written, nullptr)) {
    return lastErrorCode();
  }
  return written < size ? ErrorCode::DiskWriteError : 0;
}

int commitNewList() {
  const HANDLE file = newListFile;
  if (!calls->FlushFileBuffers(file)) return lastErrorCode();
  newListFile = INVALID_HANDLE_VALUE;
  if (!calls->CloseHandle(file)) return lastErrorCode();
  // Reading is over; the mutex, not this handle, keeps other runs out.
  calls->CloseHandle(listFile);
  listFile = INVALID_HANDLE_VALUE;

  const std::wstring from = widen(place.replacementPath);
  const std::wstring to = widen(place.path);
  // Another program reading the list may keep it from being replaced for a
  // moment; wait a little for it, as long as the lock wait at most.
  const ULONGLONG deadline = GetTickCount64() + 2000;
  for (;;) {
    {
      Guarded held;
      if (calls->MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        removalPending = false;
        place.replacementPath.clear();
        listReplaced = true;
        return 0;
      }
    }
    const DWORD error = ::GetLastError();
    if (!shouldRetryReplace(error) || GetTickCount64() >= deadline) return codeFor(error);
    Sleep(20);
  }
}

void discardNewList() {
  if (newListFile != INVALID_HANDLE_VALUE) {
    calls->CloseHandle(newListFile);
    newListFile = INVALID_HANDLE_VALUE;
  }
  if (place.replacementPath.empty()) return;
  Guarded held;
  calls->DeleteFileW(widen(place.replacementPath).c_str());
  removalPending = false;
  place.replacementPath.clear();
}

void releaseList() {
  if (listFile != INVALID_HANDLE_VALUE) calls->CloseHandle(listFile);
  listFile = INVALID_HANDLE_VALUE;
  releaseListMutex();
}

// The move is the last step: nothing can fail once the list is replaced.
bool newListInPlace() { return listReplaced; }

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
