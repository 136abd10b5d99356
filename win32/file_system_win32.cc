// The file layer's system calls on Windows. Windows' own error numbers are the
// codes the tool reports, apart from the disk-full and device errors.
//
// The list is replaced one of two ways (README, "Windows"): by moving a
// complete new file over it, when that file can be given the list's owner,
// group and access control list; otherwise, and for a list with more than one
// name, by writing the new content into the list itself from a complete copy
// that is flushed beside it first and stays there until the list is flushed,
// so that a run that dies half way leaves the next run what it needs to finish.

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include "textio/error_codes.h"
#include "textio/platform.h"
#include "win32/win32_calls.h"

namespace textio::platform {
namespace {

const Win32Calls realCalls = {
    ::CreateFileW,
    ::ReadFile,
    ::WriteFile,
    ::CloseHandle,
    ::GetFileAttributesW,
    ::GetFinalPathNameByHandleW,
    ::FlushFileBuffers,
    ::MoveFileExW,
    ::DeleteFileW,
    ::GetFileType,
    ::GetFileInformationByHandle,
    ::SetEndOfFile,
    ::GetSecurityInfo,
    ::SetSecurityInfo,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FindClose,
};
const Win32Calls* calls = &realCalls;

enum class Way { Rename, InPlace };

// Where the list really is once links are followed, and where its new copy
// goes: a new file in the same directory, so that it can be moved over it.
struct ListPlace {
  std::wstring path;       // the list's full path
  std::wstring directory;  // the path up to and with its last separator
  std::wstring baseName;   // the list's name in directory
  BY_HANDLE_FILE_INFORMATION info{};
  std::wstring newPath;  // empty while no new list exists
  Way way = Way::Rename;
  bool keepNewList = false;   // the list is being written from it: it must stay
  bool listReplaced = false;  // the list no longer holds the old content
};

// A run handles one list.
ListPlace place;
HANDLE listFile = INVALID_HANDLE_VALUE;
HANDLE newListFile = INVALID_HANDLE_VALUE;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The move, and the check that the list may be written, wait this long for
// another program that has the list open.
constexpr ULONGLONG SharingWaitMilliseconds = 2000;

const wchar_t* const ToolMark = L".addon-toggle.";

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

void closeIfOpen(HANDLE& file) {
  if (file == INVALID_HANDLE_VALUE) return;
  calls->CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

// --- Interrupts -------------------------------------------------------------
// Ctrl+C, Ctrl+Break and closing the console run a handler on a thread of its
// own. It takes the guard that creating, renaming and removing the new list
// hold, and writing the list in place too, removes the new list if there is
// one, and ends the process without giving the guard back, so the main thread
// cannot rename after it.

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

void setPendingRemoval(const std::wstring& path) {
  path.copy(pendingRemoval, path.size());
  pendingRemoval[path.size()] = L'\0';
  removalPending = true;
}

// --- Locating and locking the list -------------------------------------------
// Runs are kept apart by a named mutex for the file the list is, by its volume
// and file index, rather than a lock on the list itself: the list must be
// closed before a new file can be moved over it (wine, and Windows whenever
// some other handle lacks FILE_SHARE_DELETE), and the lock has to last through
// the move. Naming the file rather than a path keeps runs through two hard
// links of one list apart too. The system releases the mutex when the process
// ends, however it ends.

HANDLE listMutex = nullptr;

void releaseListMutex() {
  if (listMutex == nullptr) return;
  ReleaseMutex(listMutex);
  CloseHandle(listMutex);
  listMutex = nullptr;
}

std::wstring mutexNameFor(const BY_HANDLE_FILE_INFORMATION& file) {
  wchar_t name[64];
  swprintf(name, std::size(name), L"Local\\addon-toggle-%08lx-%08lx%08lx",
           static_cast<unsigned long>(file.dwVolumeSerialNumber),
           static_cast<unsigned long>(file.nFileIndexHigh),
           static_cast<unsigned long>(file.nFileIndexLow));
  return name;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

int lockBefore(const BY_HANDLE_FILE_INFORMATION& file, ULONGLONG deadline) {
  releaseListMutex();
  listMutex = CreateMutexW(nullptr, FALSE, mutexNameFor(file).c_str());
  if (listMutex == nullptr) return lastErrorCode();
  const ULONGLONG now = GetTickCount64();
  const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  switch (WaitForSingleObject(listMutex, wait)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the run that held it died; what it left is finished below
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
int finalPath(HANDLE file, std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = calls->GetFinalPathNameByHandleW(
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
  int code = 0;
  if (type != FILE_TYPE_DISK) {
    code =
        type == FILE_TYPE_UNKNOWN && error != NO_ERROR ? codeFor(error) : ErrorCode::AccessDenied;
  } else if (!calls->GetFileInformationByHandle(file, &info)) {
    code = lastErrorCode();
  }
  if (code != 0) closeIfOpen(file);
  return code;
}

// Finds which file the name means, waits for its mutex with the list closed
// (an open handle would keep the run before from moving over it under wine),
// then opens it again. Returns 0 with list at INVALID_HANDLE_VALUE when the
// name came to mean another file meanwhile.
int openAndLock(const std::wstring& name, ListPlace& where, ULONGLONG deadline, HANDLE& list) {
  list = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION before{};
  if (int code = openChecked(name, file, before)) return code;
  closeIfOpen(file);
  if (int code = lockBefore(before, deadline)) return code;
  int code = openChecked(name, file, where.info);
  if (code == 0 && sameFile(before, where.info)) code = finalPath(file, where.path);
  if (code == 0 && sameFile(before, where.info)) {
    // Just after the last separator; the final path always has one.
    const auto baseStart = where.path.find_last_of(L"\\/") + 1;
    where.directory = where.path.substr(0, baseStart);
    where.baseName = where.path.substr(baseStart);
    list = file;
    return 0;
  }
  closeIfOpen(file);
  releaseListMutex();
  return code;
}

std::wstring copyPathFor(const ListPlace& where) {
  return where.directory + L"." + where.baseName + ToolMark + L"copy";
}

std::wstring newPathFor(const ListPlace& where, int attempt) {
  return where.directory + L"." + where.baseName + ToolMark +
         std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(attempt);
}

// A new list this tool names: the prefix, then the process id and an attempt.
bool isNewListName(std::wstring_view name, std::wstring_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  int dots = 0;
  bool digitBefore = false;
  for (const wchar_t c : name.substr(prefix.size())) {
    if (c == L'.') {
      if (!digitBefore || ++dots > 1) return false;
      digitBefore = false;
    } else if (c >= L'0' && c <= L'9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dots == 1 && digitBefore;
}

ULONGLONG sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// --- Writing the list in place ---------------------------------------------------

char copyBuffer[64 * 1024];

// The two ends of an in-place write, opened before anything is marked: a
// failure to open either leaves the list as it was.
struct InPlaceWrite {
  HANDLE source = INVALID_HANDLE_VALUE;
  HANDLE list = INVALID_HANDLE_VALUE;
  ULONGLONG sourceSize = 0;
  ULONGLONG listSize = 0;

  InPlaceWrite() = default;
  ~InPlaceWrite() {
    closeIfOpen(source);
    closeIfOpen(list);
  }
  InPlaceWrite(const InPlaceWrite&) = delete;
  InPlaceWrite& operator=(const InPlaceWrite&) = delete;
};

// The source may be moved to another name while open: it shares deletion.
int openInPlaceWrite(const std::wstring& sourcePath, const ListPlace& where, InPlaceWrite& write) {
  BY_HANDLE_FILE_INFORMATION info{};
  write.source =
      calls->CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (write.source == INVALID_HANDLE_VALUE) return lastErrorCode();
  if (!calls->GetFileInformationByHandle(write.source, &info)) return lastErrorCode();
  write.sourceSize = sizeOf(info);
  write.list = calls->CreateFileW(where.path.c_str(), GENERIC_WRITE, ShareAll, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (write.list == INVALID_HANDLE_VALUE) return lastErrorCode();
  if (!calls->GetFileInformationByHandle(write.list, &info)) return lastErrorCode();
  write.listSize = sizeOf(info);
  return 0;
}

// Writes the whole source into the list, from its first byte, cuts the list if
// it was longer, and flushes it. The list is marked replaced, and the source
// kept, before its first byte changes. The caller holds the guard, so that
// Ctrl+C waits until the list is whole again.
int writeIntoList(InPlaceWrite& write, ListPlace& where) {
  where.listReplaced = true;
  where.keepNewList = true;
  removalPending = false;
  for (ULONGLONG done = 0; done < write.sourceSize;) {
    DWORD got = 0;
    if (!calls->ReadFile(write.source, copyBuffer, sizeof copyBuffer, &got, nullptr))
      return lastErrorCode();
    if (got == 0) return ErrorCode::ReadFault;  // the copy shrank under us
    DWORD put = 0;
    if (!calls->WriteFile(write.list, copyBuffer, got, &put, nullptr)) return lastErrorCode();
    if (put < got) return ErrorCode::DiskWriteError;
    done += got;
  }
  // Cut only a list that was longer: the end of what was written is where the
  // file pointer stands.
  if (write.sourceSize < write.listSize && !calls->SetEndOfFile(write.list)) return lastErrorCode();
  if (!calls->FlushFileBuffers(write.list)) return lastErrorCode();
  return 0;
}

// A complete copy beside the list means a run died while writing the list in
// place: the list may be half written. It is finished before anything reads
// the list.
int finishInterruptedInPlace(ListPlace& where) {
  const std::wstring copyPath = copyPathFor(where);
  const DWORD attributes = calls->GetFileAttributesW(copyPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : codeFor(error);
  }
  // The tool makes plain files only: anything else under that name is
  // somebody else's.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return ErrorCode::AccessDenied;
  int code = 0;
  {
    InPlaceWrite write;
    code = openInPlaceWrite(copyPath, where, write);
    Guarded held;
    if (code == 0) code = writeIntoList(write, where);
  }
  // This run's own list is still to come.
  where.listReplaced = false;
  where.keepNewList = false;
  if (code == 0 && !calls->DeleteFileW(copyPath.c_str())) code = lastErrorCode();
  return code;
}

// Runs take turns under the mutex, so a new list of this tool's naming beside
// the list belongs to a run that died: it goes. A directory that may not be
// listed keeps them.
void removeLeftovers(const ListPlace& where) {
  const std::wstring prefix = L"." + where.baseName + ToolMark;
  const std::wstring pattern = where.directory + prefix + L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls->FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // The tool makes plain files only: a directory or link standing under such
    // a name is somebody else's.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    if (!isNewListName(found.cFileName, prefix)) continue;
    calls->DeleteFileW((where.directory + found.cFileName).c_str());
  } while (calls->FindNextFileW(search, &found));
  calls->FindClose(search);
}

// --- What the list carries ------------------------------------------------------

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  ~SecurityDescriptor() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  DWORD readFrom(HANDLE file) {
    return calls->GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        &group, &dacl, nullptr, &descriptor);
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};

bool sameSid(PSID a, PSID b) {
  if (a == nullptr || b == nullptr) return a == b;
  return EqualSid(a, b) != FALSE;
}

// Errors that mean "this file cannot be given that" (the list is then written
// in place) rather than a failing disk.
bool cannotCarry(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD ||
         error == ERROR_INVALID_OWNER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// Gives the new list the list's access control list, taking away the one it
// inherited from the directory, and sets matches false where the new list
// cannot be made the list's equal: another owner or group (giving those takes
// a privilege), or an ACL the system will not set. A file system without ACLs
// (FAT) has nothing to carry.
int carrySecurity(HANDLE list, HANDLE newList, bool& matches) {
  matches = false;
  SecurityDescriptor listSecurity;
  if (const DWORD error = listSecurity.readFrom(list)) {
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
      matches = true;
      return 0;
    }
    return codeFor(error);
  }
  SecurityDescriptor newSecurity;
  if (const DWORD error = newSecurity.readFrom(newList)) {
    return cannotCarry(error) ? 0 : codeFor(error);
  }
  if (!sameSid(listSecurity.owner, newSecurity.owner) ||
      !sameSid(listSecurity.group, newSecurity.group)) {
    return 0;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(listSecurity.descriptor, &control, &revision)) return 0;
  // A list that inherits from its directory keeps inheriting; one that does
  // not, does not start to.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (const DWORD error = calls->SetSecurityInfo(newList, SE_FILE_OBJECT, what, nullptr, nullptr,
                                                 listSecurity.dacl, nullptr)) {
    return cannotCarry(error) ? 0 : codeFor(error);
  }
  matches = true;
  return 0;
}

// --- Putting the new list in place ---------------------------------------------

// The complete, flushed new list is moved to the copy's name, which marks it
// complete, and the move is written through before the list's first byte
// changes. From then on until the list is flushed, a run that dies leaves the
// copy for the next run. Everything that can fail before the list changes is
// done before the move, so that a failure reported with the old list in place
// leaves no complete copy to be finished later.
int commitInPlace(ListPlace& where) {
  const std::wstring copyPath = copyPathFor(where);
  // What goes into the list is read back from the new list as the file system
  // holds it, through a handle that follows it to the copy's name: the same
  // bytes a later run would finish from.
  InPlaceWrite write;
  if (int code = openInPlaceWrite(where.newPath, where, write)) return code;
  Guarded held;
  if (!calls->MoveFileExW(where.newPath.c_str(), copyPath.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastErrorCode();
  }
  where.newPath = copyPath;
  if (int code = writeIntoList(write, where)) return code;
  closeIfOpen(write.source);
  if (!calls->DeleteFileW(copyPath.c_str())) {
    // The list is new and on the disk; the copy, the same bytes, stays for the
    // next run to write once more.
    return lastErrorCode();
  }
  where.keepNewList = false;
  where.newPath.clear();
  return 0;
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
  releaseList();
  place = ListPlace{};
  const std::wstring wideName = widen(name);
  const ULONGLONG deadline = GetTickCount64() + LockWaitSeconds * 1000ULL;
  for (;;) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (int code = openAndLock(wideName, place, deadline, file)) return code;
    if (file != INVALID_HANDLE_VALUE) {
      listFile = file;
      break;
    }
    if (GetTickCount64() >= deadline) return ErrorCode::ListLocked;
  }
  // A read-only list is refused before anything is created, so nothing of a
  // dead run's can be finished or removed by us either.
  if (place.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return 0;
  if (int code = finishInterruptedInPlace(place)) return code;
  removeLeftovers(place);
  return 0;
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
  // Not every layer below refuses to replace a read-only file, so the
  // attribute is checked here; the access probe asks the file's own rights.
  const DWORD attributes = calls->GetFileAttributesW(place.path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  if (attributes & FILE_ATTRIBUTE_READONLY) return ErrorCode::AccessDenied;
  // Another program that has the list open without sharing it for writing
  // holds the probe off for a moment, as it does the move: wait as long.
  const ULONGLONG probeDeadline = GetTickCount64() + SharingWaitMilliseconds;
  for (;;) {
    const HANDLE probe = calls->CreateFileW(place.path.c_str(), GENERIC_WRITE, ShareAll, nullptr,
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
  // Moving a new file over one name of several would part it from the others.
  place.way = place.info.nNumberOfLinks > 1 ? Way::InPlace : Way::Rename;

  const DWORD keptAttributes =
      attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  // The name holds our process id, so only a killed earlier run with the same
  // id can have left it; then the next attempt's name is free.
  for (int attempt = 0;; ++attempt) {
    const std::wstring candidate = newPathFor(place, attempt);
    if (candidate.size() >= std::size(pendingRemoval)) return ErrorCode::PathNotFound;
    Guarded held;
    const HANDLE file = calls->CreateFileW(
        candidate.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
        CREATE_NEW, keptAttributes ? keptAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      setPendingRemoval(candidate);
      place.newPath = candidate;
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
  if (newListFile == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // The copy written in place gets the list's ACL too where it can, so that it
  // shows no one what the list would not.
  bool matches = false;
  if (int code = carrySecurity(listFile, newListFile, matches)) return code;
  if (!matches) place.way = Way::InPlace;
  const HANDLE file = newListFile;
  if (!calls->FlushFileBuffers(file)) return lastErrorCode();
  newListFile = INVALID_HANDLE_VALUE;
  if (!calls->CloseHandle(file)) return lastErrorCode();
  if (place.way == Way::InPlace) return commitInPlace(place);
  // Reading is over; the mutex, not this handle, keeps other runs out.
  closeIfOpen(listFile);

  // Another program reading the list may keep it from being replaced for a
  // moment; wait a little for it, as long as the lock wait at most.
  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk, so there
  // is no directory to sync after it. ReplaceFileW would carry the ACL as
  // well, but it is not atomic: some of its failures leave the list under
  // another name, and wine does not carry the ACL with it either.
  const ULONGLONG deadline = GetTickCount64() + SharingWaitMilliseconds;
  for (;;) {
    {
      Guarded held;
      if (calls->MoveFileExW(place.newPath.c_str(), place.path.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        removalPending = false;
        place.newPath.clear();
        place.listReplaced = true;
        return 0;
      }
    }
    const DWORD error = ::GetLastError();
    if (!shouldRetryReplace(error) || GetTickCount64() >= deadline) return codeFor(error);
    Sleep(20);
  }
}

void discardNewList() {
  closeIfOpen(newListFile);
  if (place.newPath.empty() || place.keepNewList) return;
  Guarded held;
  calls->DeleteFileW(place.newPath.c_str());
  removalPending = false;
  place.newPath.clear();
}

void releaseList() {
  closeIfOpen(listFile);
  releaseListMutex();
}

bool newListInPlace() { return place.listReplaced; }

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
