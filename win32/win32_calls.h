#pragma once
// The Win32 calls the Windows file layer makes, gathered in one table so that a
// test can put a wrapper in front of them and fail any call on demand. The tool
// itself only ever uses the real calls.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

namespace win32 {

struct Win32Calls {
  HANDLE(WINAPI* CreateFileW)
  (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flags, HANDLE model);
  BOOL(WINAPI* ReadFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED);
  BOOL(WINAPI* WriteFile)
  (HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED);
  BOOL(WINAPI* CloseHandle)(HANDLE handle);
  DWORD(WINAPI* GetFileAttributesW)(LPCWSTR name);
  // Null where the system lacks it (before Vista): it is looked up as the
  // program starts, so that the program starts on Windows XP too.
  DWORD(WINAPI* GetFinalPathNameByHandleW)(HANDLE file, LPWSTR path, DWORD size, DWORD flags);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE file);
  BOOL(WINAPI* MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
  BOOL(WINAPI* DeleteFileW)(LPCWSTR name);
  DWORD(WINAPI* GetFileType)(HANDLE file);
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* SetEndOfFile)(HANDLE file);
  // These two return the error itself, not through GetLastError.
  DWORD(WINAPI* GetSecurityInfo)
  (HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
   PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
  DWORD(WINAPI* SetSecurityInfo)
  (HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl,
   PACL sacl);
  HANDLE(WINAPI* FindFirstFileW)(LPCWSTR pattern, LPWIN32_FIND_DATAW found);
  BOOL(WINAPI* FindNextFileW)(HANDLE search, LPWIN32_FIND_DATAW found);
  BOOL(WINAPI* FindClose)(HANDLE search);
  DWORD(WINAPI* GetFullPathNameW)(LPCWSTR name, DWORD size, LPWSTR path, LPWSTR* baseName);
  DWORD(WINAPI* GetTickCount)();
  // Null where the system lacks it (before Vista), as above.
  BOOL(WINAPI* GetVolumeInformationByHandleW)
  (HANDLE file, LPWSTR name, DWORD nameSize, LPDWORD serial, LPDWORD longestName, LPDWORD flags,
   LPWSTR fileSystem, DWORD fileSystemSize);
};

const Win32Calls& realWin32Calls();

// Routes every later call of the file layer through calls, which must outlive
// the run.
void useWin32Calls(const Win32Calls& calls);

// The table the file layer calls through: the real one unless a test chose
// another.
const Win32Calls& calls();

}  // namespace win32
