#pragma once
// What the replacement protocol (replacement.cc) needs of a system: the list,
// found and locked, and a few file primitives in the list's directory. Each
// system has one file that implements this (posix/, win32/); the tests have a
// file system in memory behind the same functions. Every name below is a
// name in the list's directory, never a path.
//
// Functions that can fail return 0 or a code from textio/error_codes.h,
// already translated from the system's own error.

#include <cstddef>
#include <cstdint>

namespace replacement::fs {

using File = std::intptr_t;
inline constexpr File NoFile = -1;
using Offset = std::uint64_t;

// Which file a name means, as the system tells files apart (device and
// inode, volume and file index). A copy left for a later run records it.
struct Identity {
  std::uint64_t volume;
  std::uint64_t file;
  bool operator==(const Identity&) const = default;
};

struct ListFacts {
  Identity identity;
  Offset size;
  // The code that refuses writing the list (it may be read, not written), or 0.
  int writeRefusal;
  // Renaming a new file over the list would lose or fail at something the
  // list has: a second name, a mount on it, a directory that lets us write
  // the list but not replace it.
  bool renameWouldLose;
  // The list must be closed before a file can be renamed over it (Windows,
  // where another handle may lack delete sharing); the lock outlasts it.
  bool closeBeforeReplacing;
  // Where the list holds no mark (below), a copy whose owner could have
  // written the list may still be finished from (Windows where the volume
  // keeps no named streams, or does not say so); elsewhere only a marked
  // copy is.
  bool unmarkedCopiesVouchedByOwner;
};

// Opens the list for reading and locks it against other runs, waiting up to
// textio::platform::LockWaitSeconds; name may lead through links, and the
// list's directory is then the directory of the file it reaches. AccessDenied
// for a name that is not a regular file, FileNotFound for a missing name,
// ListLocked when the wait runs out.
int openList(const char* name, File& list, ListFacts& facts);
// The list's own name in its directory, once openList succeeded.
const char* listName();
// Ends the run's hold on the list (unless it is NoFile, closed already) and
// its lock: at once, or with the process where that ends next and nothing
// could use them sooner (POSIX: they are closed before a report is written,
// which may wait for its reader, and before another list is opened); a
// failed close loses nothing.
void releaseList(File list);

// A new, empty regular file under name, which must not exist (FileExists if
// it does; AccessDenied where the directory would keep it for ever,
// append-only or immutable; otherwise the system's own error). What it is
// for decides who may read it: a new list shows nobody what the list does
// not, and nobody but the runner may write it, until it carries the list's
// properties; a copy for writing in place is shared as shareAsCopy shares
// it.
enum class Purpose { NewList, Copy };
int createExclusive(const char* name, Purpose purpose, File& file);
// Lets those who may read the list, and no one else, read file, a copy for
// writing in place: the list's group and mode, its ACL's effective entries
// and its owner (never a group or ACL the directory hands to new files), so
// that every writer of the list can finish from it.
int shareAsCopy(File file);
// Opens an existing regular file of the directory (never through a link).
// AccessDenied for anything else under the name, FileNotFound for none.
enum class Access { Read, Write };
int openExisting(const char* name, Access access, File& file);
// Which file an open file is. No other file can have its identity while it
// stays open, so a name opened while this run holds the file is proven to
// mean it when the opened file has that identity.
int identify(File file, Identity& identity);
// Whether this run may remove file from the directory (in a sticky one,
// only its owner, the directory's and root may).
bool mayRemove(File file);
// Where unmarkedCopiesVouchedByOwner: whether file, a copy no mark names, was
// made by someone who could have written the list (the runner, the list's
// owner, an administrator). False wherever the facts do not say so.
bool madeByAWriterOfTheList(File file);
// The list again, by its name, for writing or reading, proven to be the file
// that is locked; SharingViolation where the name has come to mean another.
int reopenList(Access access, File& file);

// The list's mark (copy_record.h), data of the list's own inode that only a
// writer of the list may set or remove: on POSIX systems a user extended
// attribute, reached through the locked descriptor list, as the system
// judges with all its rules (owner, groups, ACL entries and mask); on
// Windows a named stream of the list, reached by the list's path and proven
// the locked file's. On the disk once list is synced. setListMark is
// UnsupportedOperation where the list can hold none; readListMark is
// FileNotFound where it holds none, InvalidData for more than capacity.
int setListMark(File list, const char* bytes, std::size_t size);
int readListMark(File list, char* bytes, std::size_t capacity, std::size_t& size);
int removeListMark(File list);
// A failed close may mean written bytes never reached the disk.
int close(File file);
int sizeOf(File file, Offset& size);

int readSome(File file, char* buffer, std::size_t size, std::size_t& got);
int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got);
// Stores all of size bytes at the file's position; fewer is DiskWriteError.
int writeAll(File file, const char* bytes, std::size_t size);
int writeAt(File file, Offset offset, const char* bytes, std::size_t size);
int truncate(File file, Offset size);
// Where the file system shares blocks between files (FICLONE on xfs and
// btrfs): newList, empty, comes to hold the list's bytes without their being
// copied, and reading is opened on an unnamed file holding the same bytes,
// which no one else can reach, for the list to be read from: every byte of
// newList never written is then a byte that was read. UnsupportedOperation
// where the file system cannot, newList still empty.
int cloneList(File list, File newList, File& reading);
// Where the file system writes a large file faster into room taken for it
// at once (ext4 and the others that allocate blocks as they go, not tmpfs,
// whose room is memory it would clear first), takes room for size bytes of
// newList, empty, without changing its length. Nothing to report: where the
// room is not there, the writes tell.
void takeRoomAhead(File newList, Offset size);
// As writeAll, at offset rather than at the file's position.
int writeAllAt(File file, Offset offset, const char* bytes, std::size_t size);
// What writeAll does after it wrote, for bytes of a clone kept unwritten:
// an ending interruption that came ends the process, unless held.
void honourInterruptions();
// Takes room for size bytes from offset without changing the file's length.
// UnsupportedOperation where the file system cannot; DiskWriteError where
// the room is not there.
int reserve(File file, Offset offset, Offset size);
// Whether overwriting bytes of the list in place needs free room, as on
// copy-on-write file systems, and then whether bytes of it are free; file is
// a descriptor of the list.
int roomToOverwrite(File file, Offset bytes);
// On the disk once it returns.
int sync(File file);
// The directory's names on the disk; file is any file in it, or NoFile where
// the system syncs names without one.
int syncDirectory(File file);

// Gives newList what the list carries besides its bytes (owner, mode,
// access control list, attributes), after every byte is written. matches is
// false where the system will not let it, and the list is then written in
// place instead. newListIdentity is which file newList is (as identify
// tells), taken in the same look at it.
int carryListProperties(File list, File newList, bool& matches, Identity& newListIdentity);

// Renames from over to (replacing it) and returns once the rename is on the
// disk where the system offers that (MOVEFILE_WRITE_THROUGH); otherwise the
// caller syncs the directory. A rename the directory refuses though the list
// may be written (a mount, a sticky directory, a list another program holds
// open on Windows) is RenameRefused.
inline constexpr int RenameRefused = -1;
int rename(const char* from, const char* to);
int remove(const char* name);
// Calls visit with each name in the directory that begins with prefix,
// whatever stands under it, until visit returns false. Returns whether every
// name was seen: false where visit stopped, or the directory may be searched
// but not read, or reading it failed.
bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context), void* context);

// The process's own number, which makes the new list's name this run's own.
unsigned long processNumber();
// A number no one can tell in advance (the clock's finest reading), for the
// names a run tries once its first is taken: a neighbour who guesses the
// process number cannot take them all.
unsigned long unforeseeableNumber();

// The guard: while a name is pending, an interruption that ends the process
// removes it first. Changing which name is pending happens with
// interruptions held, so the guard never sees half a change. It cannot
// fail: the name is one this run made, which the guard always holds.
void holdInterruptions();
void releaseInterruptions();
void setPendingRemoval(const char* name);  // nullptr: nothing to remove
// The list holds the new content from now on: an interruption no longer
// ends the run, so that its exit status tells the list was replaced.
void outlastInterruptions();

}  // namespace replacement::fs
