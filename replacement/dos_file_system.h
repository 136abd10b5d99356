#pragma once
// What the DOS replacement (dos_replacement.cc) needs of DOS: INT 21h's file
// services, each failure already the tool's code (a device error through the
// critical-error handler is 150 plus its number). dos/file_system_dos.cc
// implements it. Paths are DOS paths of at most 80 characters.

#include <cstddef>
#include <cstdint>

namespace replacement::dosfs {

using Handle = std::uint16_t;
inline constexpr Handle NoHandle = 0xFFFF;

namespace Attribute {
inline constexpr std::uint16_t ReadOnly = 0x01;
inline constexpr std::uint16_t Hidden = 0x02;
inline constexpr std::uint16_t System = 0x04;
}  // namespace Attribute

// Takes the critical-error and Ctrl-C vectors for the run (they are given
// back at exit) and gives find-first an area of its own.
int beginRun();

// What stands under path: nothing (0, exists false), plain files only (0,
// exists true, with their attributes), or AccessDenied for a directory or a
// volume label.
int lookUp(const char* path, bool& exists, std::uint16_t& attributes);

int openForReading(const char* path, Handle& handle);
int openForReadingAndWriting(const char* path, Handle& handle);
// A new file with attributes, which must not exist yet.
int createNew(const char* path, std::uint16_t attributes, Handle& handle);
int read(Handle handle, char* buffer, std::size_t size, std::size_t& got);
// Writes all of size bytes; fewer is DiskWriteError.
int write(Handle handle, const char* bytes, std::size_t size);
// The file's data on the disk; DOS before 3.3 writes it out at close instead.
int commit(Handle handle);
// Closes handle, if open, and sets it to NoHandle.
int close(Handle& handle);
int rename(const char* from, const char* to);
int remove(const char* path);
// Writes every buffer DOS holds to the disk, so that each step of the
// replacement is there before the next begins.
int flushBuffers();
// The current drive's free clusters and their size (0 where DOS cannot tell).
int freeSpace(std::uint32_t& freeClusters, std::uint32_t& bytesPerCluster);

}  // namespace replacement::dosfs
