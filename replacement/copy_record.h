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

// CRC-32 (the polynomial of zip and PNG), continued from crc. It tells
// damage, never a maker: anyone who can read the list can compute one.
std::uint32_t crc32(std::uint32_t crc, const char* bytes, std::size_t size);

// SHA-256 (FIPS 180-4): no one can find other bytes with the same digest.
struct Digest {
  unsigned char bytes[32];
};
class Sha256 {
 public:
  Sha256();
  void add(const char* bytes, std::size_t size);
  Digest finish();

 private:
  void compress(const unsigned char* block);
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
};
bool operator==(const Digest& a, const Digest& b);

// The mark a run writing in place puts on the list itself once its copy is
// complete and synced, and takes away once the list holds the copy: which
// file of the list's directory is its copy, how long and with what digest.
// Only a writer of the list can put one there (file_system.h), so a copy the
// mark names and matches holds only bytes a writer of the list produced.
inline constexpr std::size_t MaxCopyName = 255;
inline constexpr std::size_t MaxMark = 16 + 8 + sizeof(Digest) + MaxCopyName;
struct ListMark {
  fs::Offset copySize;
  Digest copyDigest;
  char copyName[MaxCopyName + 1];
};
// The mark's bytes; 0 for a name too long to hold.
std::size_t encodeMark(const ListMark& mark, char (&bytes)[MaxMark]);
// False for bytes that are not a mark of this tool's.
bool decodeMark(const char* bytes, std::size_t size, ListMark& mark);
// The digest of file's first size bytes; ReadFault where it ends sooner.
int digestOf(fs::File file, fs::Offset size, Digest& digest);

// The old list is summed piece by piece, so that a list torn by a dead run
// can be told from one that somebody changed. Storage writes whole sectors
// of WholeSector bytes or more: a piece no larger, and aligned, is wholly
// old or wholly new after a power loss, and anything else is a change
// somebody made. Pieces are SmallestSector bytes in a short list, and grow
// with it to WholeSector at most; the table of their checksums, as long as
// the list needs, lives only in the copy.
inline constexpr std::uint32_t SmallestSector = 64;
inline constexpr std::uint32_t WholeSector = 512;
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
  // Of the table of the old pieces' checksums, as it stands in the copy.
  std::uint32_t tableChecksum;
};

std::uint32_t sectorSizeFor(fs::Offset listSize);

// Sums the list's pieces into record (oldSize, sectorSize, sectorCount,
// oldTailChecksum and tableChecksum), writing the table into copy right
// after the new list as it goes; the caller sets newSize first, and the
// rest. NotEnoughMemory for a list whose pieces are too many to count.
int sumOldList(fs::File list, fs::Offset listSize, fs::File copy, CopyRecord& record);

// Appends the trailer to copy, whose first newSize bytes are the new list
// and the table after them.
int appendRecord(fs::File copy, const CopyRecord& record);

// Reads and checks the record of copy, its table and that the new list in
// it matches its checksum. InvalidData for a copy that is cut, damaged or not a copy.
int readRecord(fs::File copy, CopyRecord& record);

// What the list holds, measured against a copy's record.
enum class ListState {
  Old,    // the list the copy was made from, whole
  Torn,   // every piece the old one's or the copy's: a run died writing it
  New,    // the copy's new list, whole
  Other,  // somebody else's change, or another list
};
// The table is read from the copy beside the list, a part at a time, and
// must still match the record's checksum.
int examineList(fs::File list, fs::File copy, const CopyRecord& record, ListState& state);

// Whether file's first size bytes, and nothing more, are those of other.
int sameBytes(fs::File file, fs::File other, fs::Offset size, bool& same);

}  // namespace replacement
