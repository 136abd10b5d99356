#pragma once
// File systems by the type fstatfs gives them: what some of them keep, or
// how they keep it, decides a few steps.

#include "posix/system_calls.h"

namespace posix::file_system_type {

inline constexpr unsigned long Ext2Ext3Ext4 = 0xEF53UL, Xfs = 0x58465342UL, Btrfs = 0x9123683EUL,
                               Zfs = 0x2FC12FC1UL, Bcachefs = 0xCA451A4EUL, F2fs = 0xF2F52010UL,
                               Jfs = 0x3153464AUL, Reiserfs = 0x52654973UL, Ntfs3 = 0x7366746EUL,
                               Nfs = 0x6969UL, Tmpfs = 0x01021994UL, Fuse = 0x65735546UL;

// The type of the file system file lies on, or 0 where it cannot be told.
inline unsigned long of(Handle file) {
  struct statfs info {};
  if (retryInterrupted([&] { return calls().fstatfs(file, &info); }) != 0) return 0;
  return static_cast<unsigned long>(info.f_type);
}

// Whether it writes every change to new blocks, so that overwriting a file
// needs free room.
inline bool copiesOnWrite(unsigned long type) {
  return type == Btrfs || type == Zfs || type == Bcachefs;
}

}  // namespace posix::file_system_type
