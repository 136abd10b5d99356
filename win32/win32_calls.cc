// The real Win32 calls, and the table the file layer goes through.

#include "win32/win32_calls.h"

namespace win32 {
namespace {

// Windows XP and Server 2003 lack the calls of Vista and later, and a program
// that imported one would not start there.
template <typename Call>
Call systemsCall(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name)));
}

const Win32Calls realCalls = {
    .CreateFileW = ::CreateFileW,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .CloseHandle = ::CloseHandle,
    .GetFileAttributesW = ::GetFileAttributesW,
    .GetFinalPathNameByHandleW =
        systemsCall<decltype(Win32Calls::GetFinalPathNameByHandleW)>("GetFinalPathNameByHandleW"),
    .FlushFileBuffers = ::FlushFileBuffers,
    .MoveFileExW = ::MoveFileExW,
    .DeleteFileW = ::DeleteFileW,
    .GetFileType = ::GetFileType,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .SetEndOfFile = ::SetEndOfFile,
    .GetSecurityInfo = ::GetSecurityInfo,
    .SetSecurityInfo = ::SetSecurityInfo,
    .FindFirstFileW = ::FindFirstFileW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .GetFullPathNameW = ::GetFullPathNameW,
    .GetTickCount = ::GetTickCount,
    .GetVolumeInformationByHandleW =
        systemsCall<decltype(Win32Calls::GetVolumeInformationByHandleW)>(
            "GetVolumeInformationByHandleW"),
};
const Win32Calls* current = &realCalls;

}  // namespace

const Win32Calls& realWin32Calls() { return realCalls; }

void useWin32Calls(const Win32Calls& replacement) { current = &replacement; }

const Win32Calls& calls() { return *current; }

}  // namespace win32
