// The console handler and the guard it shares with the run
// (interruption_guard.h). The handler reads only what the run changes with
// the guard held, and calls nothing that could wait for the run.

#include "win32/interruption_guard.h"

#include <windows.h>

#include <iterator>

namespace win32 {
namespace {

CRITICAL_SECTION guard;
// A fixed buffer, not a string: the handler reads it without allocating.
wchar_t pendingRemoval[MAX_PATH * 4];
volatile bool removalPending = false;
volatile bool outlasting = false;

BOOL WINAPI removePendingAndExit(DWORD) {
  EnterCriticalSection(&guard);
  if (outlasting) {
    LeaveCriticalSection(&guard);
    return TRUE;
  }
  // The new list was opened with FILE_SHARE_DELETE, so it can go while open.
  if (removalPending) ::DeleteFileW(pendingRemoval);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void guardRun() {
  static bool guarded = false;
  if (guarded) return;
  guarded = true;
  // No system dialog for a drive that is not ready or a write-protected
  // medium: the step fails with its code instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  InitializeCriticalSection(&guard);
  SetConsoleCtrlHandler(removePendingAndExit, TRUE);
}

void holdInterruptions() { EnterCriticalSection(&guard); }

void releaseInterruptions() { LeaveCriticalSection(&guard); }

void outlastInterruptions() { outlasting = true; }

bool fitsPendingRemoval(const std::wstring& path) {
  return path.size() < std::size(pendingRemoval);
}

void setPendingRemoval(const std::wstring& path) {
  if (!fitsPendingRemoval(path)) return;
  path.copy(pendingRemoval, path.size());
  pendingRemoval[path.size()] = L'\0';
  removalPending = true;
}

void clearPendingRemoval() { removalPending = false; }

}  // namespace win32
