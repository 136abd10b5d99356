// The replacement protocol's primitives on Windows (file_system.h) and the
// console handler that guards the run; Windows' errors become the tool's
// codes through win32_errors.h.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include "replacement/file_system.h"
#include "textio/error_codes.h"
#include "textio/platform.h"
#include "win32/win32_calls.h"
#include "win32/win32_errors.h"

namespace win32 {
namespace {

using namespace textio;
using replacement::fs::Offset;

// Windows XP and Server 2003 lack GetFinalPathNameByHandleW, and a program
// that imported it would not start there.
decltype(Win32Calls::GetFinalPathNameByHandleW) systemsFinalPathCall() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<decltype(Win32Calls::GetFinalPathNameByHandleW)>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetFinalPathNameByHandleW")));
}

const Win32Calls realCalls = {
    ::CreateFileW,
    ::ReadFile,
    ::WriteFile,
    ::CloseHandle,
    ::GetFileAttributesW,
    systemsFinalPathCall(),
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
    ::GetFullPathNameW,
    ::GetTickCount,
};
const Win32Calls* calls = &realCalls;

// Where the list really is once links are followed: the new list and the
// copy go in the same directory, so that they can be moved over it.
struct ListPlace {
  std::wstring path;       // the list's full path
  std::wstring directory;  // the path up to and with its last separator
  std::wstring baseName;   // the list's name in directory
  std::string narrowName;  // the same, as the protocol names it
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE list = INVALID_HANDLE_VALUE;
  // Reading the list goes by offset, so that looking at it at a given
  // offset (for a dead run's copy) does not move where reading is.
  Offset readOffset = 0;
};

// A run handles one list.
ListPlace place;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The move, and the check that the list may be written, wait this long for
// another program that has the list open.
constexpr DWORD SharingWaitMilliseconds = 2000;

// A bounded wait, timed with GetTickCount (Windows XP has no GetTickCount64):
// the time since the start, as the difference of two readings, stays right
// across the counter's wrap every 49.7 days.
class Deadline {
 public:
  explicit Deadline(DWORD milliseconds) : start_(calls->GetTickCount()), length_(milliseconds) {}
  DWORD left() const {
    const DWORD elapsed = calls->GetTickCount() - start_;
    return elapsed >= length_ ? 0 : length_ - elapsed;
  }
  bool passed() const { return left() == 0; }

 private:
  DWORD start_;
  DWORD length_;
};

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
// Once the list is replaced, the run goes on to its own end and status,
// which then says so.
volatile bool outlasting = false;

BOOL WINAPI removeReplacementAndExit(DWORD) {
  EnterCriticalSection(&guard);
  if (outlasting) {
    LeaveCriticalSection(&guard);
    return TRUE;
  }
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

int lockBefore(const BY_HANDLE_FILE_INFORMATION& file, const Deadline& deadline) {
  releaseListMutex();
  listMutex = CreateMutexW(nullptr, FALSE, mutexNameFor(file).c_str());
  if (listMutex == nullptr) return lastErrorCode();
  switch (WaitForSingleObject(listMutex, deadline.left())) {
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

// Before Vista no file is a symbolic link, so the directory the name leads to
// is the file's own. Its entry there gives the name as the disk holds it, so
// that a list named in another case keeps its name. The path is given the
// "\\?\" prefix a final path has, so that no later call is held to MAX_PATH.
int pathByName(const std::wstring& name, std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = calls->GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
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
  const HANDLE search = calls->FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? 0 : codeFor(error);
  }
  calls->FindClose(search);
  path.replace(path.find_last_of(L'\\') + 1, std::wstring::npos, found.cFileName);
  return 0;
}

// The full path of the open file, links followed: the new list goes beside
// the file itself, and a link to it stays a link.
int finalPath(HANDLE file, const std::wstring& name, std::wstring& path) {
  if (calls->GetFinalPathNameByHandleW == nullptr) return pathByName(name, path);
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
int openAndLock(const std::wstring& name, ListPlace& where, const Deadline& deadline,
                HANDLE& list) {
  list = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION before{};
  if (int code = openChecked(name, file, before)) return code;
  closeIfOpen(file);
  if (int code = lockBefore(before, deadline)) return code;
  int code = openChecked(name, file, where.info);
  if (code == 0 && sameFile(before, where.info)) code = finalPath(file, name, where.path);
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

bool runningUnderWine() {
  static const bool underWine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return underWine;
}

bool sameAcl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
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
  SECURITY_DESCRIPTOR_CONTROL newControl = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(listSecurity.descriptor, &control, &revision) ||
      !GetSecurityDescriptorControl(newSecurity.descriptor, &newControl, &revision)) {
    return 0;
  }
  // Already the list's equal: setting it anyway is not a no-op everywhere
  // (wine turns a set ACL back into a mode that lets more people in).
  if (sameAcl(listSecurity.dacl, newSecurity.dacl) &&
      (control & SE_DACL_PROTECTED) == (newControl & SE_DACL_PROTECTED)) {
    matches = true;
    return 0;
  }
  // A list that inherits from its directory keeps inheriting; one that does
  // not, does not start to.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // Wine keeps an ACL that is set on a file, and reads it back as set, but
  // gives the file a mode of its own making (a list of mode 600 in a
  // directory of mode 700 came out as 770): there the list is written in
  // place, which keeps its own mode.
  if (runningUnderWine()) return 0;
  if (const DWORD error = calls->SetSecurityInfo(newList, SE_FILE_OBJECT, what, nullptr, nullptr,
                                                 listSecurity.dacl, nullptr)) {
    return cannotCarry(error) ? 0 : codeFor(error);
  }
  // What was set is read back: where the system kept something else, the
  // list is written in place, which keeps its own.
  SecurityDescriptor setSecurity;
  if (const DWORD error = setSecurity.readFrom(newList))
    return cannotCarry(error) ? 0 : codeFor(error);
  matches = sameAcl(listSecurity.dacl, setSecurity.dacl);
  return 0;
}

// The name as the protocol gives it, as a path in the list's directory.
std::wstring pathOf(const char* name) { return place.directory + widen(name); }

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

HANDLE handleOf(replacement::fs::File file) { return reinterpret_cast<HANDLE>(file); }
replacement::fs::File fileOf(HANDLE handle) {
  return reinterpret_cast<replacement::fs::File>(handle);
}

// Not every layer below refuses to replace a read-only file, so the
// attribute is checked here; the access probe asks the file's own rights.
// Another program that has the list open without sharing it for writing
// holds the probe off for a moment, as it does the move: wait as long.
int probeWriting(const ListPlace& where) {
  if (where.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return ErrorCode::AccessDenied;
  const Deadline deadline(SharingWaitMilliseconds);
  for (;;) {
    const HANDLE probe = calls->CreateFileW(where.path.c_str(), GENERIC_WRITE, ShareAll, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      calls->CloseHandle(probe);
      return 0;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || deadline.passed()) {
      return codeFor(error);
    }
    Sleep(20);
  }
}

bool shouldRetryReplace(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// The owner of an open file, copied out; empty where the file system keeps
// no owners.
std::string ownerOf(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (calls->GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::string sid;
  if (owner != nullptr && IsValidSid(owner))
    sid.assign(static_cast<const char*>(owner), GetLengthSid(owner));
  LocalFree(descriptor);
  return sid;
}

std::string runnersSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  alignas(TOKEN_USER) char buffer[256];
  DWORD size = 0;
  std::string sid;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    if (IsValidSid(user)) sid.assign(static_cast<const char*>(user), GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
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
  const HANDLE search = calls->FindFirstFileW(pattern.c_str(), &found);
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
  } while (calls->FindNextFileW(search, &found));
  calls->FindClose(search);
  return !exactName && otherCases > 1 ? ErrorCode::AmbiguousListName : 0;
}

bool isAdministratorsOrSystem(const std::string& sid) {
  PSID raw = const_cast<char*>(sid.data());
  return IsWellKnownSid(raw, WinBuiltinAdministratorsSid) || IsWellKnownSid(raw, WinLocalSystemSid);
}

}  // namespace

const Win32Calls& realWin32Calls() { return realCalls; }

void useWin32Calls(const Win32Calls& replacement) { calls = &replacement; }

}  // namespace win32

namespace replacement::fs {

using namespace win32;

int openList(const char* name, File& list, ListFacts& facts) {
  beginRun();
  releaseList(NoFile);
  place = ListPlace{};
  const std::wstring wideName = widen(name);
  if (int code = refuseAmbiguousName(wideName)) return code;
  const Deadline deadline(textio::platform::LockWaitSeconds * 1000);
  for (;;) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (int code = openAndLock(wideName, place, deadline, file)) return code;
    if (file != INVALID_HANDLE_VALUE) {
      place.list = file;
      break;
    }
    if (deadline.passed()) return ErrorCode::ListLocked;
  }
  place.narrowName = narrow(place.baseName);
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
  // No mark is kept (below): a copy is finished from where its owner could
  // have written the list.
  facts.unmarkedCopiesVouchedByOwner = true;
  return 0;
}

const char* listName() { return place.narrowName.c_str(); }

void releaseList(File list) {
  if (list != NoFile) calls->CloseHandle(handleOf(list));
  place.list = INVALID_HANDLE_VALUE;
  releaseListMutex();
}

int createExclusive(const char* name, Purpose purpose, File& file) {
  const DWORD keptAttributes =
      place.info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  const std::wstring path = pathOf(name);
  if (path.size() >= std::size(pendingRemoval)) return ErrorCode::PathNotFound;
  const HANDLE created =
      calls->CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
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
      calls->CloseHandle(created);
      calls->DeleteFileW(path.c_str());
      return code;
    }
  }
  file = fileOf(created);
  return 0;
}

int openExisting(const char* name, Access access, File& file) {
  const std::wstring path = pathOf(name);
  const DWORD attributes = calls->GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  // The tool makes plain files only: anything else under a name of its own
  // is somebody else's.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return ErrorCode::AccessDenied;
  const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const HANDLE opened =
      calls->CreateFileW(path.c_str(), rights, ShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return lastErrorCode();
  SetLastError(NO_ERROR);
  if (calls->GetFileType(opened) != FILE_TYPE_DISK) {
    calls->CloseHandle(opened);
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
  if (!calls->GetFileInformationByHandle(handleOf(opened), &info)) {
    code = lastErrorCode();
  } else if (!sameFile(info, place.info)) {
    code = ErrorCode::SharingViolation;
  }
  if (code != 0) {
    calls->CloseHandle(handleOf(opened));
    return code;
  }
  file = opened;
  return 0;
}

// A stream of the list would hold the mark on NTFS; wine keeps no streams
// (it makes another file of the stream's name), so the list holds none here.
int setListMark(File, const char*, std::size_t) { return ErrorCode::UnsupportedOperation; }

int readListMark(File, char*, std::size_t, std::size_t& size) {
  size = 0;
  return ErrorCode::FileNotFound;
}

int removeListMark(File) { return 0; }

// Who may delete a file is the file's ACL's business; the attempt tells.
bool mayRemove(File) { return true; }

bool madeByAWriterOfTheList(File file) {
  const std::string owner = ownerOf(handleOf(file));
  // A file system without owners (FAT) lets anyone write anything.
  if (owner.empty()) return true;
  return owner == ownerOf(place.list) || owner == runnersSid() || isAdministratorsOrSystem(owner);
}

int close(File file) {
  if (!calls->CloseHandle(handleOf(file))) return lastErrorCode();
  return 0;
}

int sizeOf(File file, Offset& size) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls->GetFileInformationByHandle(handleOf(file), &info)) return lastErrorCode();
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
  if (!calls->ReadFile(handleOf(file), buffer, asked, &count, &at)) {
    const DWORD error = ::GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : codeFor(error);
  }
  got = count;
  return 0;
}

int readSome(File file, char* buffer, std::size_t size, std::size_t& got) {
  const int code = readAt(file, place.readOffset, buffer, size, got);
  place.readOffset += got;
  return code;
}

int writeAt(File file, Offset offset, const char* bytes, std::size_t size) {
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD asked = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!calls->WriteFile(handleOf(file), bytes, asked, &written, &at)) return lastErrorCode();
    if (written == 0) return ErrorCode::DiskWriteError;
    offset += written;
    bytes += written;
    size -= written;
  }
  return 0;
}

int writeAll(File file, const char* bytes, std::size_t size) {
  DWORD written = 0;
  if (!calls->WriteFile(handleOf(file), bytes, static_cast<DWORD>(size), &written, nullptr))
    return lastErrorCode();
  return written < size ? ErrorCode::DiskWriteError : 0;
}

// No file here shares blocks with another.
int cloneList(File, File, File& reading) {
  reading = NoFile;
  return textio::ErrorCode::UnsupportedOperation;
}

int writeAllAt(File file, Offset offset, const char* bytes, std::size_t size) {
  return writeAt(file, offset, bytes, size);
}

void honourInterruptions() {}

int truncate(File file, Offset size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handleOf(file), end, nullptr, FILE_BEGIN)) return lastErrorCode();
  if (!calls->SetEndOfFile(handleOf(file))) return lastErrorCode();
  return 0;
}

// Room is found by writing the grown part first (replacement.cc).
int reserve(File, Offset, Offset) { return ErrorCode::UnsupportedOperation; }

int roomToOverwrite(File, Offset) { return 0; }

int sync(File file) {
  if (!calls->FlushFileBuffers(handleOf(file))) return lastErrorCode();
  return 0;
}

// Every move is written through (MOVEFILE_WRITE_THROUGH); there is no
// directory to sync after it.
int syncDirectory(File) { return 0; }

int carryListProperties(File list, File newList, bool& matches) {
  return carrySecurity(handleOf(list), handleOf(newList), matches);
}

// Another program reading a file of ours may keep it from being replaced for
// a moment; wait a little for it. ReplaceFileW would carry the ACL as well,
// but it is not atomic: some of its failures leave the list under another
// name, and wine does not carry the ACL with it either.
int rename(const char* from, const char* to) {
  const std::wstring source = pathOf(from);
  const std::wstring target = pathOf(to);
  const Deadline deadline(SharingWaitMilliseconds);
  for (;;) {
    if (calls->MoveFileExW(source.c_str(), target.c_str(),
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
  if (!calls->DeleteFileW(pathOf(name).c_str())) return lastErrorCode();
  return 0;
}

bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context),
                 void* context) {
  const std::wstring pattern = pathOf(prefix) + L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls->FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  bool seenAll = true;
  do {
    if (!visit(narrow(found.cFileName).c_str(), context)) {
      seenAll = false;
      break;
    }
  } while (calls->FindNextFileW(search, &found));
  if (seenAll) seenAll = ::GetLastError() == ERROR_NO_MORE_FILES;
  calls->FindClose(search);
  return seenAll;
}

unsigned long processNumber() { return GetCurrentProcessId(); }

unsigned long unforeseeableNumber() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long>(now.QuadPart);
}

void holdInterruptions() { EnterCriticalSection(&guard); }

void releaseInterruptions() { LeaveCriticalSection(&guard); }

void outlastInterruptions() { win32::outlasting = true; }

void setPendingRemoval(const char* name) {
  if (name == nullptr) {
    removalPending = false;
    return;
  }
  win32::setPendingRemoval(pathOf(name));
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
