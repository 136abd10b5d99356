#pragma once
// Who may read a copy for writing in place. It holds the list's bytes, and
// every writer of the list must be able to read it to finish what a dead
// run began: it is shown to those the list lets read it and to no one else.
// It takes the list's group (or, where its maker is not in that group, no
// group's bits at all), the list's mode, and an access ACL made from the
// list's: each entry's effective rights kept, and a read entry for the
// list's owner where the maker is someone else. Never an ACL or group the
// directory hands to new files.

#include "posix/list_place.h"

namespace posix {

// Shares copy, a new file of the runner's, as above. Where no ACL can be
// set, the mode alone must show it to every writer of the list (as the
// account files tell who is in a group): AccessDenied otherwise, since a
// writer who cannot read it could never finish what a dead run began.
int shareLikeTheList(Handle copy, const ListPlace& place);

}  // namespace posix
