#pragma once
// What the list carries on Windows besides its bytes: its security
// descriptor (owner, group, access control list), and who could have made a
// file beside it.

#include <windows.h>

namespace win32 {

// Gives to the list's access control list, taking away the one it inherited
// from the directory, and sets matches false where to cannot be made the
// list's equal: another owner or group (giving those takes a privilege), an
// ACL the system will not set, or wine, which gives a file whose ACL is set
// a mode of its own making. A file system without ACLs (FAT) has nothing to
// carry: matches is true.
int carrySecurity(HANDLE list, HANDLE to, bool& matches);

// Whether file's owner could have written the list: the list's owner, the
// runner, Administrators or SYSTEM. A file system without owners (FAT) lets
// anyone write anything: true.
bool ownedByAWriterOf(HANDLE file, HANDLE list);

}  // namespace win32
