// The signal guard. Only what the fault handler reads lives here, at file
// scope: the pending name and its directory.

#include "posix/signal_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

namespace posix {
namespace {

const int AsynchronousEndings[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2,
    SIGALRM,   SIGPROF, SIGXCPU, SIGPOLL, SIGVTALRM,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Faults of the program itself cannot be held: a handler cleans up after
// them, unless someone else installed one (a sanitizer).
const int SynchronousEndings[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

int pendingRemovalDirectory = AT_FDCWD;
// Every name a system call takes is shorter than PATH_MAX.
char pendingRemoval[PATH_MAX];
volatile sig_atomic_t pending = 0;

extern "C" void removePendingAndEnd(int signalNumber) {
  if (pending) ::unlinkat(pendingRemovalDirectory, pendingRemoval, 0);
  // End as the signal would have ended us, so that whoever waits sees it.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signalNumber, &byDefault, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signalNumber);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(signalNumber);
  // Still here: the process is PID 1 of its namespace, for which the system
  // drops signals it has no handler for. Say which signal it was, as a shell
  // would.
  ::_exit(128 + signalNumber);
}

// A held signal that whoever started us ignores (nohup) stays ignored: it is
// taken off and forgotten. Any other ends the run.
void endFor(int signalNumber) {
  struct sigaction current {};
  if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  removePendingAndEnd(signalNumber);
}

}  // namespace

void guardAgainstSignals(SignalGuard& guard) {
  if (guard.guarded) return;
  guard.guarded = true;
  sigemptyset(&guard.endingSignals);
  for (int signalNumber : AsynchronousEndings) sigaddset(&guard.endingSignals, signalNumber);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    sigaddset(&guard.endingSignals, signalNumber);
#endif
  // A reader of our output that has gone changes nothing: the exit status is
  // the code. Writing past the file-size limit fails with EFBIG, like a full
  // disk, instead of killing the process with the new list half written.
  // Held, these two signals do neither, and wait unseen until the end.
  sigset_t held = guard.endingSignals;
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  struct sigaction action {};
  action.sa_handler = removePendingAndEnd;
  action.sa_mask = guard.endingSignals;
  for (int signalNumber : SynchronousEndings) {
    struct sigaction previous {};
    if (sigaction(signalNumber, &action, &previous) == 0 && previous.sa_handler != SIG_DFL)
      sigaction(signalNumber, &previous, nullptr);
  }
}

void honourEndingSignals(const SignalGuard& guard) {
  if (!guard.guarded || guard.holdDepth > 0 || guard.outlasting) return;
  for (;;) {
    // Cleared first: the system fills only the words its signals take, and
    // glibc's set operations work on those alone.
    sigset_t came{};
    if (sigpending(&came) != 0) return;
    // Most times nothing has come, which a look at the whole set tells.
    // sigisemptyset is not asked: glibc's misses a set whose only signals lie
    // above the first 32 of a word.
    sigset_t ending{};
    sigandset(&ending, &came, &guard.endingSignals);
    const sigset_t none{};
    if (std::memcmp(&ending, &none, sizeof none) == 0) return;
    int arrived = 0;
    for (int signalNumber = 1; signalNumber < NSIG && arrived == 0; ++signalNumber)
      if (sigismember(&ending, signalNumber) == 1) arrived = signalNumber;
    if (arrived == 0) return;
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, arrived);
    const timespec now{0, 0};
    sigtimedwait(&just, nullptr, &now);
    endFor(arrived);
  }
}

void pauseBeforeTryingAgain(const SignalGuard& guard) {
  const timespec pause{0, 5'000'000};
  const int arrived = sigtimedwait(&guard.endingSignals, nullptr, &pause);
  if (arrived > 0) endFor(arrived);
}

void setPendingRemoval(int directory, const char* name) {
  pending = 0;
  if (name == nullptr) return;
  const std::size_t length = strnlen(name, sizeof pendingRemoval);
  if (length == sizeof pendingRemoval) return;
  std::memcpy(pendingRemoval, name, length + 1);
  pendingRemovalDirectory = directory;
  pending = 1;
}

bool removalPending() { return pending != 0; }

}  // namespace posix
