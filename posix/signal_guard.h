#pragma once
// The guard against signals that would end a run. The asynchronous ones are
// held from the start, in one call, and honoured only where the guard is
// asked to: one that came removes the pending name (this run's new file),
// then ends the run by that signal. Faults of the program itself cannot be
// held: a handler removes the pending name and ends the run as they would.

#include <csignal>

namespace posix {

struct SignalGuard {
  bool guarded = false;
  sigset_t endingSignals{};  // those held, and looked for
  int holdDepth = 0;         // while above 0, a pending name is changing: none is honoured
  // Once the list is replaced, a signal that comes is left held: the run ends
  // with its own status, which then says the list was replaced.
  bool outlasting = false;
};

// Holds the asynchronous signals and installs the handler for faults; once
// a process.
void guardAgainstSignals(SignalGuard& guard);

// Ends the run by a signal that came while held, removing the pending name
// first, unless the guard is not set up, a name is changing or the run
// outlasts signals. A signal whoever started the run ignores (nohup) is
// taken off and forgotten.
void honourEndingSignals(const SignalGuard& guard);

// Sleeps a moment, or less when a signal that ends the run comes: that one
// is then honoured at once.
void pauseBeforeTryingAgain(const SignalGuard& guard);

// The name, in the directory open at directory, that an ending signal
// removes first; nullptr for none. A name longer than any a system call
// takes cannot have been made, so there is nothing of it to remove.
void setPendingRemoval(int directory, const char* name);
bool removalPending();

}  // namespace posix
