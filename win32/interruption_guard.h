#pragma once
// Ctrl+C, Ctrl+Break and closing the console, on Windows: the handler runs on
// a thread of its own, takes the guard that creating, renaming and removing
// the new list hold (and writing the list in place too), removes the pending
// file if there is one and ends the process without giving the guard back, so
// that the main thread cannot rename after it. Once the run outlasts
// interruptions, the handler lets the run go on to its own end and status.

#include <string>

namespace win32 {

// Sets the handler and the error mode (no system dialog for a drive that is
// not ready) once per process; later calls do nothing.
void guardRun();

void holdInterruptions();
void releaseInterruptions();
void outlastInterruptions();

// Whether path fits where the handler finds it: no file is made under a path
// the handler could not remove.
bool fitsPendingRemoval(const std::wstring& path);
// The file the handler removes; path fits. With interruptions held.
void setPendingRemoval(const std::wstring& path);
void clearPendingRemoval();

}  // namespace win32
