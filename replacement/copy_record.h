#pragma once
// The record that ends a copy left for writing the list in place. It says
// which list the copy was made for, from which state of it, and proves the
// copy whole, so that a later run finishes only a complete copy of its own
// list, into that list as it was or torn between it and the copy:
//
//   [new list: newSize bytes][old sector checksums: 4 bytes each][trailer]
//
// The trailer has a fixed size and stands at the very end, so it is found
// from the file's length. Numbers are little-endian.

#include <cstddef>
#include <cstdint>

#include "replacement/file_system.h"

namespace replacement {

// CRC-32 (the polynomial of zip and PNG), continued from crc.
std::uint32_t crc32(std::uint32_t crc, const char* bytes, std::size_t size);

// The old list is summed piece by piece, so that a list torn by a dead run
// can be told from one that somebody changed. Pieces are smaller than a
// disk's sector, so that a sector torn by a power loss tears at most one of
// them; lists too long for the table have larger pieces.
inline constexpr std::uint32_t SmallestSector = 64;
inline constexpr std::uint32_t MaxSectors = 8192;
inline constexpr std::size_t TrailerSize = 80;

struct CopyRecord {
  fs::Identity list;
  fs::Offset oldSize;
  fs::Offset newSize;
  std::uint32_t newChecksum;
  std::uint32_t sectorSize;
  std::uint32_t sectorCount;
  // The old bytes from the new end to the end of its piece: what a list
  // written up to the new end but not yet cut holds there.
  std::uint32_t oldTailChecksum;
  std::uint32_t oldSectorChecksums[MaxSectors];
  // Marked as written into its list already (see markFinished).
  bool finished;
};

std::uint32_t sectorSizeFor(fs::Offset listSize);

// Sums the list's pieces into record (oldSize, sectorSize, sectorCount, the
// table and oldTailChecksum); the caller sets newSize first, and the rest.
int sumOldList(fs::File list, fs::Offset listSize, CopyRecord& record);

// Appends the table and the trailer to copy, whose first newSize bytes are
// the new list.
int appendRecord(fs::File copy, const CopyRecord& record);

// Reads and checks the record of copy, and that the new list in it matches
// its checksum. InvalidData for a copy that is cut, damaged or not a copy.
int readRecord(fs::File copy, CopyRecord& record);

// Marks a copy, once it is in its list, as finished, before it is removed:
// a file system that brings a removed file back after a power loss (btrfs's
// log can) then brings back a copy no later run takes for a dead run's work.
int markFinished(fs::File copy);

// What the list holds, measured against a copy's record.
enum class ListState {
  Old,    // the list the copy was made from, whole
  Torn,   // every piece the old one's or the copy's, but for one torn by a
          // power loss: a run died writing it
  New,    // the copy's new list, whole
  Other,  // somebody else's change, or another list
};
int examineList(fs::File list, fs::File copy, const CopyRecord& record, ListState& state);

// Whether file's first size bytes, and nothing more, are those of other.
int sameBytes(fs::File file, fs::File other, fs::Offset size, bool& same);

}  // namespace replacement
