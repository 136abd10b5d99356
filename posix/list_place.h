#pragma once
// Finding the list and locking it: the file its name reaches, opened under
// the system's own rules and locked, then the directory that holds it and
// its name there, looked at again after the lock; and what that place says
// of how the list may be replaced.

#include <linux/stat.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "posix/signal_guard.h"
#include "posix/system_calls.h"
#include "replacement/file_system.h"

namespace posix {

struct ListPlace {
  Handle list = NoHandle;
  Handle directory = NoHandle;
  bool directoryReadable = false;    // may be synced and listed, not only searched
  bool directoryListed = false;      // directory's own reading has begun
  char baseName[NAME_MAX + 1] = {};  // the list's name in directory
  struct stat listInfo {};
  bool listIsMountRoot = false;
  int writeRefusal = 0;              // the list may be read, not written: refused before creating
  unsigned long fileSystemType = 0;  // the list's, as file_system_type::of tells it
  // The directory's mode, owner and attributes, read once.
  bool directoryFactsRead = false;
  struct statx directoryFacts {};
};

// Opens and locks the list the name means, waiting up to
// textio::platform::LockWaitSeconds for the lock (or a lease), and fills
// where; starts again where the name came to mean another file meanwhile.
// 0 with where filled, or a code with nothing open.
int findAndLock(const char* name, ListPlace& where, const SignalGuard& guard);

bool sameFile(const struct stat& a, const struct stat& b);

// The list as a copy's record names it: by inode number where its file
// system keeps that on the disk, by nothing where it makes one up at each
// mount.
replacement::fs::Identity listIdentity(const ListPlace& where);

// Whether renaming over the list would lose or fail at something: a second
// name, a mount on the list itself, or a sticky directory in which we may
// not remove another user's file.
int mustWriteInPlace(ListPlace& where, bool& inPlace);

// AccessDenied where the directory lets files be created but never removed
// or renamed (append-only, immutable): it would keep every new list.
int refuseDirectoryThatKeepsFiles(ListPlace& where);

// Calls visit with the name of each entry of the directory open at fd, from
// where its reading stands, until visit returns false. Returns whether it
// reached the end: false where visit stopped or a read failed. The entries
// are read onto the stack, in a buffer small enough to lie in pages the run
// uses anyway.
template <typename Visit>
bool forEachEntry(Handle fd, Visit visit) {
  alignas(dirent64) char entries[1024];
  for (;;) {
    const ssize_t got =
        retryInterrupted([&] { return calls().getdents64(fd, entries, sizeof entries); });
    if (got <= 0) return got == 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      unsigned short length = 0;
      std::memcpy(&length, entries + at + offsetof(dirent64, d_reclen), sizeof length);
      if (length == 0) return false;
      if (!visit(static_cast<const char*>(entries + at + offsetof(dirent64, d_name)))) return false;
      at += length;
    }
  }
}

}  // namespace posix
