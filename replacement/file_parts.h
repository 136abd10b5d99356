#pragma once
// Reading a file a buffer at a time, for the protocol's passes over the
// list and its copies.

#include <algorithm>
#include <cstddef>

#include "replacement/file_system.h"
#include "textio/error_codes.h"

namespace replacement {

// Reads exactly size bytes at offset; a file that ends sooner is ReadFault.
inline int readExactly(fs::File file, fs::Offset offset, char* buffer, std::size_t size) {
  while (size > 0) {
    std::size_t got = 0;
    if (int code = fs::readAt(file, offset, buffer, size, got)) return code;
    if (got == 0) return textio::ErrorCode::ReadFault;
    offset += got;
    buffer += got;
    size -= got;
  }
  return 0;
}

// Reads file's bytes from offset for size bytes into buffer, as many as fit
// at a time, and hands each part to use(at, partSize), stopping at the first
// code it returns; ReadFault where the file ends sooner.
template <std::size_t Capacity, typename Use>
int forEachPart(fs::File file, fs::Offset offset, fs::Offset size, char (&buffer)[Capacity],
                Use&& use) {
  for (fs::Offset done = 0; done < size;) {
    const auto part = static_cast<std::size_t>(std::min<fs::Offset>(Capacity, size - done));
    if (int code = readExactly(file, offset + done, buffer, part)) return code;
    if (int code = use(offset + done, part)) return code;
    done += part;
  }
  return 0;
}

}  // namespace replacement
