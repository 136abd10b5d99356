#pragma once
// Who is in a group, as the system's account files say (/etc/passwd for a
// user's own group, /etc/group for the rest). Accounts that a directory
// service keeps elsewhere are not seen there.

#include <sys/types.h>

namespace posix {

// Whether user's own group is group, or group's entry names user; false
// where the files cannot be read or do not say so.
bool knownMemberOf(uid_t user, gid_t group);

}  // namespace posix
