#pragma once
// The DOS file layer reaches the system through one door, INT 21h, and this is
// it: a test can put a wrapper in front of it and fail any call the way DOS
// would, through the critical-error handler. The tool itself only ever uses
// the real call. Here too are INT 21h's function numbers, the only place
// they are defined, for the layer and the test programs alike.

#include <cstdint>

namespace dos {

// The registers a DOS call takes and gives back; DS and ES are always the
// program's own segment. A register the call does not name is 0.
struct DosRegisters {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t di = 0;
};

// INT 21h's functions that the tool calls or its test programs look for, by
// the number DOS takes in AH.
namespace Function {
inline constexpr std::uint8_t DiskReset = 0x0D;
inline constexpr std::uint8_t SetDiskTransferArea = 0x1A;
inline constexpr std::uint8_t SetVector = 0x25;
inline constexpr std::uint8_t GetVector = 0x35;
inline constexpr std::uint8_t GetFreeSpace = 0x36;
inline constexpr std::uint8_t Create = 0x3C;
inline constexpr std::uint8_t Open = 0x3D;  // AL: 0 to read, 2 to read and write
inline constexpr std::uint8_t Close = 0x3E;
inline constexpr std::uint8_t Read = 0x3F;
inline constexpr std::uint8_t Write = 0x40;
inline constexpr std::uint8_t Delete = 0x41;
inline constexpr std::uint8_t Seek = 0x42;
inline constexpr std::uint8_t Attributes = 0x43;  // AL: 0 to get, 1 to set
inline constexpr std::uint8_t Exit = 0x4C;        // AL: the exit status
inline constexpr std::uint8_t FindFirst = 0x4E;
inline constexpr std::uint8_t FindNext = 0x4F;
inline constexpr std::uint8_t Rename = 0x56;
inline constexpr std::uint8_t FileTime = 0x57;
inline constexpr std::uint8_t CreateTemporary = 0x5A;
inline constexpr std::uint8_t CreateNew = 0x5B;
inline constexpr std::uint8_t Commit = 0x68;
inline constexpr std::uint8_t ExtendedOpen = 0x6C;
}  // namespace Function

// AX for a call of function with al in AL, and the function a call's AX asks for.
constexpr std::uint16_t functionAx(std::uint8_t function, std::uint8_t al = 0) {
  return static_cast<std::uint16_t>(function << 8 | al);
}
constexpr std::uint8_t functionOf(std::uint16_t ax) { return static_cast<std::uint8_t>(ax >> 8); }

// Issues INT 21h with registers and stores what DOS returns in them; true when
// DOS set the carry flag (the call failed and ax holds the error number).
using DosCall = bool (*)(DosRegisters& registers);

bool realDosCall(DosRegisters& registers);

// Routes every later call of the file layer through call.
void useDosCall(DosCall call);

// One call through the door, its failure as the tool's code (dos_errors.h):
// the device error the critical-error handler saw, else DOS's own error
// number. AX keeps DOS's number.
int call(DosRegisters& registers);
// The same for a call whose carry flag means nothing: only a device error
// fails it.
int callIgnoringCarry(DosRegisters& registers);

}  // namespace dos
