#pragma once
// What the POSIX file layer's files share beyond file_system.h: the call
// table in use, the list's directory and the look for a held signal.

#include "posix/posix_calls.h"

namespace posix {

// The table every call of the layer goes through (usePosixCalls).
const PosixCalls& activeCalls();
// A descriptor of the list's directory, once the list is open.
int listDirectory();
// Ends the run by a held signal that has come, where the run may end now.
void lookForEndingSignals();

}  // namespace posix
