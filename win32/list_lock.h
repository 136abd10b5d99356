#pragma once
// Finding and locking the list on Windows. Runs are kept apart by a named
// mutex for the file the list is, by its volume and file index, rather than a
// lock on the list itself: the list must be closed before a new file can be
// moved over it (wine, and Windows whenever some other handle lacks
// FILE_SHARE_DELETE), and the lock has to last through the move. Naming the
// file rather than a path keeps runs through two hard links of one list apart
// too. The system releases the mutex when the process ends, however it ends.

#include <windows.h>

#include <string>
#include <string_view>

namespace win32 {

inline constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Where the list really is once links are followed: the new list and the
// copy go in the same directory, so that they can be moved over it.
struct ListPlace {
  std::wstring path;       // the list's full path
  std::wstring directory;  // the path up to and with its last separator
  std::wstring baseName;   // the list's name in directory
  std::string narrowName;  // the same, as the protocol names it
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE list = INVALID_HANDLE_VALUE;
  HANDLE mutex = nullptr;     // the lock, held while not null
  bool namedStreams = false;  // the volume keeps them: the list holds its mark (list_mark.h)

  // A name of the protocol's, as a path in the list's directory.
  std::wstring pathOf(std::string_view name) const;
};

// The protocol's names are UTF-8; Windows' are wide.
std::wstring widen(std::string_view text);
std::string narrow(const std::wstring& text);

// Opens the list under name for reading and locks it, waiting up to
// textio::platform::LockWaitSeconds, and fills where; a name that is two or
// more names of the directory in other cases, none of them exact, is
// AmbiguousListName. AccessDenied for anything but a file on a disk.
int lockList(const std::wstring& name, ListPlace& where);
// Releases the lock, if held.
void unlockList(ListPlace& where);

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

// The code that refuses writing the list, or 0: its read-only attribute, or
// what an open for writing says once another program's hold has had
// SharingWaitMilliseconds to pass.
int probeWriting(const ListPlace& where);

}  // namespace win32
