#include "replacement/copy_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "replacement/file_parts.h"
#include "textio/error_codes.h"
#include "textio/large_buffer.h"

namespace replacement {
namespace {

using textio::ErrorCode::InvalidData;
using textio::ErrorCode::NotEnoughMemory;

constexpr char Magic[16] = {'a', 'd', 'd', 'o', 'n', '-', 't', 'o',
                            'g', 'g', 'l', 'e', ' ', 'c', 'p', '1'};
constexpr char MarkMagic[16] = {'a', 'd', 'd', 'o', 'n', '-', 't', 'o',
                                'g', 'g', 'l', 'e', ' ', 'm', 'k', '1'};

struct CrcTable {
  std::uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr CrcTable crcTable;

// Both sides of every comparison, and the sums, go through these; a sector
// is never larger than half of one. The table of old checksums goes out
// through bufferB, and is read back a part at a time through its own.
ADDON_TOGGLE_LARGE_BUFFER char bufferA[32 * 1024];
ADDON_TOGGLE_LARGE_BUFFER char bufferB[32 * 1024];
ADDON_TOGGLE_LARGE_BUFFER char tableBuffer[8 * 1024];

// Short lists get pieces smaller than a sector, until this many would not
// cover them.
constexpr std::uint32_t FinePieces = 8192;

void put(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The checksum of size bytes of file from offset.
int sumOf(fs::File file, fs::Offset offset, fs::Offset size, std::uint32_t& sum) {
  sum = 0;
  return forEachPart(file, offset, size, bufferA, [&](fs::Offset, std::size_t part) {
    sum = crc32(sum, bufferA, part);
    return 0;
  });
}

bool equal(const void* a, const void* b, std::size_t size) { return std::memcmp(a, b, size) == 0; }

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const char* bytes, std::size_t size) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i)
    crc = crcTable.entries[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t sectorSizeFor(fs::Offset listSize) {
  std::uint32_t size = SmallestSector;
  while (listSize > fs::Offset{size} * FinePieces && size < WholeSector) size *= 2;
  return size;
}

namespace {

// How many pieces of sectorSize a list of listSize has, written so that no
// size, read from a copy's trailer, can wrap.
fs::Offset piecesOf(fs::Offset listSize, std::uint32_t sectorSize) {
  return listSize / sectorSize + (listSize % sectorSize != 0 ? 1 : 0);
}

}  // namespace

int sumOldList(fs::File list, fs::Offset listSize, fs::File copy, CopyRecord& record) {
  record.oldSize = listSize;
  record.sectorSize = sectorSizeFor(listSize);
  const fs::Offset pieces = piecesOf(listSize, record.sectorSize);
  if (pieces > 0xFFFFFFFFu) return NotEnoughMemory;
  record.sectorCount = static_cast<std::uint32_t>(pieces);
  record.tableChecksum = 0;
  // Read in large pieces, summed a sector at a time; the table goes out
  // little-endian whatever the machine, a buffer at a time.
  auto* table = reinterpret_cast<unsigned char*>(bufferB);
  std::size_t held = 0;
  fs::Offset tableAt = record.newSize;
  const auto flush = [&]() -> int {
    record.tableChecksum = crc32(record.tableChecksum, bufferB, held);
    if (int code = fs::writeAt(copy, tableAt, bufferB, held)) return code;
    tableAt += held;
    held = 0;
    return 0;
  };
  std::uint32_t sum = 0;
  const int summed = forEachPart(list, 0, listSize, bufferA, [&](fs::Offset at, std::size_t chunk) {
    for (std::size_t done = 0; done < chunk;) {
      const fs::Offset offset = at + done;
      const fs::Offset sectorEnd =
          std::min<fs::Offset>((offset / record.sectorSize + 1) * record.sectorSize, listSize);
      const auto part =
          static_cast<std::size_t>(std::min<fs::Offset>(sectorEnd - offset, chunk - done));
      sum = crc32(sum, bufferA + done, part);
      done += part;
      if (offset + part == sectorEnd) {
        put(table + held, sum, 4);
        held += 4;
        sum = 0;
        if (held == sizeof bufferB)
          if (int code = flush()) return code;
      }
    }
    return 0;
  });
  if (summed != 0) return summed;
  if (held > 0)
    if (int code = flush()) return code;
  record.oldTailChecksum = 0;
  const fs::Offset tailEnd =
      std::min<fs::Offset>((record.newSize / record.sectorSize + 1) * record.sectorSize, listSize);
  if (record.newSize < tailEnd)
    return sumOf(list, record.newSize, tailEnd - record.newSize, record.oldTailChecksum);
  return 0;
}

namespace {

// The trailer, checksummed with the table before it.
void encodeTrailer(const CopyRecord& record, std::uint32_t tableSum, unsigned char* trailer) {
  std::memset(trailer, 0, TrailerSize);
  std::memcpy(trailer, Magic, sizeof Magic);
  put(trailer + 16, record.list.volume, 8);
  put(trailer + 24, record.list.file, 8);
  put(trailer + 32, record.oldSize, 8);
  put(trailer + 40, record.newSize, 8);
  put(trailer + 48, record.newChecksum, 4);
  put(trailer + 52, record.sectorSize, 4);
  put(trailer + 56, record.sectorCount, 4);
  put(trailer + 60, record.oldTailChecksum, 4);
  const std::uint32_t sum =
      crc32(tableSum, reinterpret_cast<const char*>(trailer), TrailerSize - 4);
  put(trailer + TrailerSize - 4, sum, 4);
}

}  // namespace

int appendRecord(fs::File copy, const CopyRecord& record) {
  unsigned char trailer[TrailerSize];
  encodeTrailer(record, record.tableChecksum, trailer);
  return fs::writeAt(copy, record.newSize + fs::Offset{4} * record.sectorCount,
                     reinterpret_cast<const char*>(trailer), TrailerSize);
}

int readRecord(fs::File copy, CopyRecord& record) {
  fs::Offset size = 0;
  if (int code = fs::sizeOf(copy, size)) return code;
  if (size < TrailerSize) return InvalidData;
  unsigned char trailer[TrailerSize];
  if (int code =
          readExactly(copy, size - TrailerSize, reinterpret_cast<char*>(trailer), TrailerSize))
    return code;
  if (!equal(trailer, Magic, sizeof Magic)) return InvalidData;
  record.list.volume = get(trailer + 16, 8);
  record.list.file = get(trailer + 24, 8);
  record.oldSize = get(trailer + 32, 8);
  record.newSize = get(trailer + 40, 8);
  record.newChecksum = static_cast<std::uint32_t>(get(trailer + 48, 4));
  record.sectorSize = static_cast<std::uint32_t>(get(trailer + 52, 4));
  record.sectorCount = static_cast<std::uint32_t>(get(trailer + 56, 4));
  record.oldTailChecksum = static_cast<std::uint32_t>(get(trailer + 60, 4));
  if (record.sectorSize != sectorSizeFor(record.oldSize) ||
      record.sectorCount != piecesOf(record.oldSize, record.sectorSize) ||
      record.newSize > size - TrailerSize ||
      size - TrailerSize - record.newSize != fs::Offset{4} * record.sectorCount) {
    return InvalidData;
  }
  if (int code =
          sumOf(copy, record.newSize, fs::Offset{4} * record.sectorCount, record.tableChecksum))
    return code;
  if (crc32(record.tableChecksum, reinterpret_cast<const char*>(trailer), TrailerSize - 4) !=
      get(trailer + TrailerSize - 4, 4))
    return InvalidData;
  std::uint32_t newSum = 0;
  if (int code = sumOf(copy, 0, record.newSize, newSum)) return code;
  return newSum == record.newChecksum ? 0 : InvalidData;
}

namespace {

constexpr std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotateRight(std::uint32_t value, int bits) {
  return value >> bits | value << (32 - bits);
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::compress(const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 =
        rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ w[i - 15] >> 3;
    const std::uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ w[i - 2] >> 10;
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + RoundConstants[i] + w[i];
    const std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
  state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
}

void Sha256::add(const char* bytes, std::size_t size) {
  length_ += size;
  while (size > 0) {
    const std::size_t take = std::min(size, 64 - used_);
    std::memcpy(block_ + used_, bytes, take);
    used_ += take;
    bytes += take;
    size -= take;
    if (used_ == 64) {
      compress(block_);
      used_ = 0;
    }
  }
}

Digest Sha256::finish() {
  const std::uint64_t bits = length_ * 8;
  const char pad = static_cast<char>(0x80);
  add(&pad, 1);
  const char zero = 0;
  while (used_ != 56) add(&zero, 1);
  unsigned char count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  add(reinterpret_cast<const char*>(count), 8);
  Digest digest{};
  for (int i = 0; i < 32; ++i)
    digest.bytes[i] = static_cast<unsigned char>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

bool operator==(const Digest& a, const Digest& b) {
  return equal(a.bytes, b.bytes, sizeof a.bytes);
}

std::size_t encodeMark(const ListMark& mark, char (&bytes)[MaxMark]) {
  const char* nameEnd = std::find(std::begin(mark.copyName), std::end(mark.copyName), '\0');
  if (nameEnd == std::end(mark.copyName)) return 0;
  const auto nameLength = static_cast<std::size_t>(nameEnd - mark.copyName);
  auto* out = reinterpret_cast<unsigned char*>(bytes);
  std::memcpy(out, MarkMagic, sizeof MarkMagic);
  put(out + 16, mark.copySize, 8);
  std::memcpy(out + 24, mark.copyDigest.bytes, sizeof mark.copyDigest.bytes);
  std::memcpy(out + 24 + sizeof(Digest), mark.copyName, nameLength);
  return 24 + sizeof(Digest) + nameLength;
}

bool decodeMark(const char* bytes, std::size_t size, ListMark& mark) {
  constexpr std::size_t NameAt = 24 + sizeof(Digest);
  if (size <= NameAt || size > MaxMark || !equal(bytes, MarkMagic, sizeof MarkMagic)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  mark.copySize = get(in + 16, 8);
  std::memcpy(mark.copyDigest.bytes, in + 24, sizeof mark.copyDigest.bytes);
  const std::size_t nameLength = size - NameAt;
  for (std::size_t i = 0; i < nameLength; ++i) {
    // One name of the directory: no separator, no end inside it.
    if (bytes[NameAt + i] == '\0' || bytes[NameAt + i] == '/' || bytes[NameAt + i] == '\\')
      return false;
    mark.copyName[i] = bytes[NameAt + i];
  }
  mark.copyName[nameLength] = '\0';
  return true;
}

int digestOf(fs::File file, fs::Offset size, Digest& digest) {
  Sha256 sum;
  if (int code = forEachPart(file, 0, size, bufferA, [&](fs::Offset, std::size_t part) {
        sum.add(bufferA, part);
        return 0;
      }))
    return code;
  digest = sum.finish();
  return 0;
}

int sameBytes(fs::File file, fs::File other, fs::Offset size, bool& same) {
  same = false;
  fs::Offset fileSize = 0;
  if (int code = fs::sizeOf(file, fileSize)) return code;
  if (fileSize != size) return 0;
  // A part that differs ends the pass with a code of its own, not an error.
  constexpr int Differs = -1;
  const int code = forEachPart(file, 0, size, bufferA, [&](fs::Offset at, std::size_t part) {
    if (int code = readExactly(other, at, bufferB, part)) return code;
    return equal(bufferA, bufferB, part) ? 0 : Differs;
  });
  same = code == 0;
  return code == Differs ? 0 : code;
}

namespace {

// The old pieces' checksums, read from the copy's table in order, a part at
// a time, and summed as they come: the table must still be the one the
// record's checksum proved.
class OldSums {
 public:
  OldSums(fs::File copy, const CopyRecord& record) : copy_(copy), record_(record) {}

  int at(std::uint32_t index, std::uint32_t& sum) {
    while (index >= first_ + held_)
      if (int code = readNext()) return code;
    sum = static_cast<std::uint32_t>(
        get(reinterpret_cast<const unsigned char*>(tableBuffer) + 4 * (index - first_), 4));
    return 0;
  }

  // Reads the rest of the table; InvalidData where it is not what was proved.
  int finish() {
    while (first_ + held_ < record_.sectorCount)
      if (int code = readNext()) return code;
    return sum_ == record_.tableChecksum ? 0 : InvalidData;
  }

 private:
  int readNext() {
    first_ += held_;
    const std::uint32_t left = record_.sectorCount - first_;
    if (left == 0) return InvalidData;  // asked for a piece the table does not have
    const std::uint32_t perPart = sizeof tableBuffer / 4;
    held_ = left < perPart ? left : perPart;
    if (int code = readExactly(copy_, record_.newSize + fs::Offset{4} * first_, tableBuffer,
                               4 * std::size_t{held_}))
      return code;
    sum_ = crc32(sum_, tableBuffer, 4 * std::size_t{held_});
    return 0;
  }

  fs::File copy_;
  const CopyRecord& record_;
  std::uint32_t first_ = 0;  // the first checksum held
  std::uint32_t held_ = 0;
  std::uint32_t sum_ = 0;
};

}  // namespace

// A run writes the copy into the list from its first byte to its last, then
// cuts a list that was longer, and syncs only at the end: until then any of
// its pieces may or may not have reached the disk, and the list's length
// may be anything between the two. A piece is the old list's when it has
// its old checksum; bytes past the old end are the copy's or zeros (the
// length got there before the bytes). Past the new end the old bytes stay
// until the cut, but a file system may zero the rest of the block that holds
// the new end before its new length reaches the disk (ext4 does): there the
// bytes run from zeros to the old ones once at most, and are cut away anyway.
int examineList(fs::File list, fs::File copy, const CopyRecord& record, ListState& state) {
  state = ListState::Other;
  bool same = false;
  if (int code = sameBytes(list, copy, record.newSize, same)) return code;
  if (same) {
    state = ListState::New;
    return 0;
  }
  fs::Offset listSize = 0;
  if (int code = fs::sizeOf(list, listSize)) return code;
  const fs::Offset lowest = std::min<fs::Offset>(record.oldSize, record.newSize);
  const fs::Offset highest = record.oldSize + record.newSize - lowest;
  if (listSize < lowest || listSize > highest) return 0;
  bool wholeOld = listSize == record.oldSize;
  OldSums oldSums(copy, record);
  const std::uint32_t sector = record.sectorSize;
  // What is known of the piece being looked at, which may span chunks.
  std::uint32_t sum = 0;
  std::uint32_t tailSum = 0;   // of its bytes past the new end
  bool sharedIsNew = true;     // what lies before the new end is the copy's
  bool pastOldEndFits = true;  // every byte past the old end the copy's or zero
  // The piece's bytes past the new end, and whether the zeros a cut leaves
  // there have already ended in an earlier piece.
  enum class Tail { Zeros, ZerosThenData, DataFirst } tail = Tail::Zeros;
  bool tailSeen = false;
  bool zerosEnded = false;
  // A piece that is neither old nor new ends the pass with a code of its own.
  constexpr int Changed = -1;
  const int passed = forEachPart(list, 0, listSize, bufferA, [&](fs::Offset at, std::size_t chunk) {
    const auto shared = static_cast<std::size_t>(
        at < record.newSize ? std::min<fs::Offset>(chunk, record.newSize - at) : 0);
    if (shared > 0)
      if (int code = readExactly(copy, at, bufferB, shared)) return code;
    for (std::size_t done = 0; done < chunk;) {
      const fs::Offset offset = at + done;
      const fs::Offset start = offset / sector * sector;
      const fs::Offset end = std::min<fs::Offset>(start + sector, listSize);
      const auto part = static_cast<std::size_t>(std::min<fs::Offset>(end - offset, chunk - done));
      sum = crc32(sum, bufferA + done, part);
      if (offset + part > record.newSize) {
        const fs::Offset from = offset > record.newSize ? offset : record.newSize;
        tailSum = crc32(tailSum, bufferA + done + (from - offset),
                        static_cast<std::size_t>(offset + part - from));
      }
      for (std::size_t i = done; i < done + part; ++i) {
        const bool copied = i < shared && bufferA[i] == bufferB[i];
        if (i < shared && !copied) sharedIsNew = false;
        if (at + i >= record.oldSize && !copied && bufferA[i] != 0) pastOldEndFits = false;
        if (at + i < record.newSize) continue;
        if (bufferA[i] != 0 && tail == Tail::Zeros)
          tail = tailSeen ? Tail::ZerosThenData : Tail::DataFirst;
        tailSeen = true;
      }
      done += part;
      if (offset + part < end) continue;
      // The piece [start, end) is whole in view.
      const fs::Offset oldEnd = std::min<fs::Offset>(start + sector, record.oldSize);
      const bool isNew = end <= record.newSize && sharedIsNew;
      std::uint32_t oldSum = 0;
      if (start < record.oldSize && end == oldEnd)
        if (int code = oldSums.at(static_cast<std::uint32_t>(start / sector), oldSum)) return code;
      const bool isOld = start < record.oldSize && end == oldEnd && sum == oldSum;
      const bool fitsPastOldEnd = pastOldEndFits;
      const bool sharedWasNew = sharedIsNew;
      sum = 0;
      sharedIsNew = pastOldEndFits = true;
      // Where the new list ends inside a piece, nothing after it is ever
      // written: until the list is cut it holds the old bytes there.
      const bool holdsNewEnd = start < record.newSize && record.newSize < end && end == oldEnd;
      const bool tailIsOld = tailSum == record.oldTailChecksum;
      tailSum = 0;
      // Bytes past the new end that a cut may have zeroed: zeros only, or
      // zeros that give way to old bytes, where the zeroing stopped.
      const bool pastNewEnd = end > record.newSize;
      const bool zeroed = pastNewEnd && !zerosEnded && tail != Tail::DataFirst;
      if (pastNewEnd && tail != Tail::Zeros) zerosEnded = true;
      tail = Tail::Zeros;
      tailSeen = false;
      if (!isOld) wholeOld = false;
      if (isNew || isOld) continue;
      if (zeroed && (start >= record.newSize || sharedWasNew)) continue;
      if (holdsNewEnd && !tailIsOld && !zeroed) return Changed;
      if (holdsNewEnd && sharedWasNew) continue;
      if (!fitsPastOldEnd) return Changed;
      // Where the list ends inside an old piece, or goes on past the old end
      // within one, its old bytes cannot be summed whole.
      if (end < oldEnd || oldEnd < end) continue;
      // Any other piece that is neither is somebody's change: storage writes
      // whole sectors, and no piece is larger than one.
      return Changed;
    }
    return 0;
  });
  if (passed != 0) return passed == Changed ? 0 : passed;
  if (int code = oldSums.finish()) return code == InvalidData ? 0 : code;
  state = wholeOld ? ListState::Old : ListState::Torn;
  return 0;
}

}  // namespace replacement
