// A new list that starts as a clone of the list, where the file system
// shares blocks between files (FICLONE on xfs and btrfs): only what changes
// is then written; elsewhere, room taken for a large new list at once.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "posix/file_layer.h"
#include "posix/file_system_type.h"
#include "posix/system_calls.h"
#include "replacement/file_system.h"
#include "textio/error_codes.h"

namespace replacement::fs {
namespace {

using posix::retryInterrupted;

int cloneInto(int to, int from) {
  return retryInterrupted([&] {
    return posix::calls().ioctl(to, FICLONE, reinterpret_cast<void*>(static_cast<long>(from)));
  });
}

}  // namespace

// The unnamed file is cloned from the list first and the new list from it,
// so that what the new list holds is what is read even if a writer that
// ignores the lock changes the list between the two.
int cloneList(File list, File newList, File& reading) {
  const posix::PosixCalls& calls = posix::calls();
  reading = NoFile;
  const int unnamed = retryInterrupted([&] {
    return calls.openat(posix::listDirectory(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  });
  if (unnamed < 0) return textio::ErrorCode::UnsupportedOperation;
  if (cloneInto(unnamed, static_cast<int>(list)) != 0 ||
      cloneInto(static_cast<int>(newList), unnamed) != 0) {
    calls.close(unnamed);
    // A clone cut short may have left some of the bytes.
    if (retryInterrupted([&] { return calls.ftruncate(static_cast<int>(newList), 0); }) != 0)
      return posix::writingCode();
    return textio::ErrorCode::UnsupportedOperation;
  }
  reading = unnamed;
  return 0;
}

void takeRoomAhead(File newList, Offset size) {
  if (posix::listFileSystemType() == posix::file_system_type::Tmpfs) return;
  // A failure leaves the file as it was; the writes then take room as usual.
  retryInterrupted([&] {
    return posix::calls().fallocate(static_cast<int>(newList), FALLOC_FL_KEEP_SIZE, 0,
                                    static_cast<off_t>(size));
  });
}

int writeAllAt(File file, Offset offset, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = retryInterrupted([&] {
      return posix::calls().pwrite(static_cast<int>(file), bytes + done, size - done,
                                   static_cast<off_t>(offset + done));
    });
    if (put < 0) return posix::writingCode();
    if (put == 0) return textio::ErrorCode::DiskWriteError;
    done += static_cast<std::size_t>(put);
  }
  honourInterruptions();
  return 0;
}

void honourInterruptions() { posix::lookForEndingSignals(); }

}  // namespace replacement::fs
