#pragma once
// What the run's own state (file_system_posix.cc) lends the clone
// (clone.cc): the list's directory, its file system and the look for a
// held signal.

namespace posix {

// A descriptor of the list's directory, once the list is open.
int listDirectory();
// The type of the list's file system (file_system_type.h).
unsigned long listFileSystemType();
// Ends the run by a held signal that has come, where the run may end now.
void lookForEndingSignals();

}  // namespace posix
