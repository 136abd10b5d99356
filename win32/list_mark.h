#pragma once
// The list's mark on Windows (replacement/file_system.h): a named stream of
// the list itself, which shares the list's security descriptor, so that only
// a writer of the list can set or remove it. Only where the volume says it
// has named streams: elsewhere a name with a colon is another file (wine on
// a Linux directory makes "list:stream" beside the list), which anyone who
// may write the directory could have made. Each stream is opened by the
// list's path and proven, by its volume and file index, to be the locked
// list's own.

#include <cstddef>

#include "win32/list_lock.h"

namespace win32 {

// Whether the volume of list, an open file, keeps named streams
// (FILE_NAMED_STREAMS); false where the system cannot tell (before Vista,
// and wine, which never says so).
bool holdsNamedStreams(HANDLE list);

// Where where.namedStreams is false the list holds no mark: setMark is
// UnsupportedOperation, readMark FileNotFound, removeMark does nothing.
// Sets the mark and writes it to the disk; one that fails is removed again,
// so that no mark names a copy the run then removes.
int setMark(const ListPlace& where, const char* bytes, std::size_t size);
// FileNotFound where the list holds no mark, InvalidData for more than capacity.
int readMark(const ListPlace& where, char* bytes, std::size_t capacity, std::size_t& size);
// Removes the mark, if there is one, on the disk: emptied through the stream
// proven the list's, then deleted. An empty stream is no mark.
int removeMark(const ListPlace& where);

}  // namespace win32
