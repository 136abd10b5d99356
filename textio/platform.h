#pragma once
// The list file layer's whole view of the system below it: the list, read,
// and its replacement. replacement/replacement.cc implements it once for
// every system that can rename over a file, on that system's primitives
// (replacement/file_system.h), and replacement/dos_replacement.cc on DOS.
// Nothing above it knows which system it runs on.
//
// A run handles one list, so the list and its new copy are the platform's own
// state, not the caller's. Functions that can fail return 0 or a code from
// error_codes.h, already translated from the system's own error. The core
// above builds freestanding; what lies below may allocate where its system
// does (paths on Windows).

#include <cstddef>

namespace textio::platform {

// How long a run waits for another run to release the list. The build reads
// it for the shipped texts (packaging/shipped_text.cmake): it stays a plain
// number.
inline constexpr int LockWaitSeconds = 10;

// Opens the list for reading and locks it against other runs, waiting up to
// LockWaitSeconds. Refuses, without blocking, a name that is not a regular
// file (AccessDenied); FileNotFound for a missing or dangling name; ListLocked
// when the wait runs out. The lock is always on the file the name now means.
int openList(const char* name);

// Reads up to size bytes of the list; got is 0 at its end.
int readList(char* buffer, std::size_t size, std::size_t& got);

// Refuses a list the user may not write, with the code the system gave
// (AccessDenied; WriteProtected on a read-only file system; SharingViolation
// for a program being run), then creates the new list: a new, exclusive
// file beside the list, with what the list carries besides its bytes. From
// here until commit or discard an interrupted run removes it before the
// process ends.
int createNewList();

// Appends size bytes (never 0) to the new list; storing fewer is DiskWriteError.
int writeNewList(const char* bytes, std::size_t size);
// Where the new list started as a clone of the list (a file system that
// shares blocks), whose bytes readList gives: counts bytes, the ones readList
// gave for the new list's next offsets, as appended, writes nothing and
// returns true. False where the new list is no clone: they must be written.
bool keepInNewList(const char* bytes, std::size_t size);

// Puts the complete new list in the list's place and waits until both are on
// the disk. A code means the old list is still in place unless the platform
// documents otherwise for that step; the new list is then still to be
// discarded.
int commitNewList();

// Whether the list no longer holds its old content: true once commitNewList
// has replaced it, or has begun writing the new content into it, even if a
// later step of the commit failed and the new list is not yet on the disk.
bool newListInPlace();

// Removes the new list, if there is one; the old list stays as it was.
void discardNewList();

// Closes the list, if open, and releases the lock, at the latest before a
// report is written or the process ends. Reading is over by then, so a
// failed close loses nothing and reports nothing.
void releaseList();

// The tool's only console output, written exactly as given.
void writeStandardOutput(const char* bytes, std::size_t size);

// Ends the process with status; nothing of the run is cleaned up here.
[[noreturn]] void exitProcess(int status);

}  // namespace textio::platform
