#pragma once
// The file layer's whole view of the operating system. Each platform has one
// file that implements this (platform_posix.cc, platform_win32.cc); nothing
// above it knows which system it runs on. Functions that can fail return 0 or a
// code from error_codes.h, already translated from the system's own error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textio::platform {

// An open file; what the number means is the platform's business.
using Handle = std::intptr_t;
inline constexpr Handle NoHandle = -1;

// How long a run waits for another run to release the list.
inline constexpr int LockWaitSeconds = 10;

// Where the list really is once links are followed, and where its replacement
// goes: a new file in the same directory, so that it can be renamed over it.
struct ListPlace {
  std::string path;
  std::string replacementPath;  // empty while no replacement exists
};

// Opens the list for reading and locks it against other runs, waiting up to
// LockWaitSeconds. Follows links; refuses, without blocking, a name that is not
// a regular file (AccessDenied); FileNotFound for a missing or dangling name;
// ListLocked when the wait runs out. Retries when the name was replaced while
// it waited, so the lock is always on the file the name now means.
int openList(std::string_view name, ListPlace& place, Handle& list);

// Reads up to size bytes; got is 0 at the end of the file.
int readSome(Handle file, char* buffer, std::size_t size, std::size_t& got);

// Refuses a list the user may not write (AccessDenied), then creates a new,
// exclusive file beside it with the list's permissions (and owner and group
// where the system allows). From here until commit or discard an interrupting
// signal removes the new file before the process ends.
int createReplacement(Handle list, ListPlace& place, Handle& replacement);

// Writes all bytes; a write that stores fewer is DiskWriteError.
int writeAll(Handle file, const char* bytes, std::size_t size);

// Syncs and closes the new file and renames it over the list, then syncs the
// directory. A code returned before the rename leaves the old list in place
// (the caller discards); after the rename the new list is in place and
// place.replacementPath is empty, so a discard does nothing. Where a file
// that is open cannot be renamed over, the list is closed first (list becomes
// NoHandle); other runs are still kept out until closeList.
int commitReplacement(Handle& replacement, Handle& list, ListPlace& place);

// Closes and removes the new file, if there is one; the old list stays.
void discardReplacement(Handle& replacement, ListPlace& place);

// Closes the list, if still open, and releases the lock. Reading is over by
// then, and a failed close of a file only read loses nothing, so it reports
// nothing.
void closeList(Handle& list);

// The tool's only console output, written exactly as given.
void writeStandardOutput(std::string_view bytes);

}  // namespace textio::platform
