#pragma once
// Copies with a record as whole as a run makes, computed as anyone who may
// read a list can compute one: for the tests of files beside the list that
// no writer of the list made.

#include <cstdint>
#include <string>

#include "replacement/copy_record.h"

namespace forged_copy {

// The table of old pieces' checksums (all zero) and the trailer that end a
// copy of a new list of newSize bytes summed to newChecksum, made from a
// list of oldSize bytes. Only the record's own checksums are right.
inline std::string recordOf(std::uint64_t newSize, std::uint32_t newChecksum,
                            std::uint64_t oldSize) {
  const std::uint32_t sector = replacement::sectorSizeFor(oldSize);
  const std::uint64_t pieces = (oldSize + sector - 1) / sector;
  const std::string table(4 * pieces, '\0');
  std::string trailer(replacement::TrailerSize, '\0');
  const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) trailer[at + i] = static_cast<char>(value >> (8 * i));
  };
  trailer.replace(0, 16, "addon-toggle cp1");
  put(32, oldSize, 8);
  put(40, newSize, 8);
  put(48, newChecksum, 4);
  put(52, sector, 4);
  put(56, pieces, 4);
  const std::uint32_t tableSum = replacement::crc32(0, table.data(), table.size());
  put(76, replacement::crc32(tableSum, trailer.data(), trailer.size() - 4), 4);
  return table + trailer;
}

// newBytes, with such a record.
inline std::string of(const std::string& newBytes, std::uint64_t oldSize) {
  return newBytes + recordOf(newBytes.size(),
                             replacement::crc32(0, newBytes.data(), newBytes.size()), oldSize);
}

}  // namespace forged_copy
