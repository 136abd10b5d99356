#pragma once
// The codes a failing file step can leave in IoStatus. They are the tool's exit
// status and the number in its failure report. Each system's errors are
// mapped onto them in one table of its own (posix/posix_errors.h,
// win32/win32_errors.h, dos/dos_errors.h); an error a table lacks is
// OtherSystemError, never its own number, which could read as one of these.
//
// The build reads this file (packaging/shipped_text.cmake) for the codes the
// shipped texts explain, so each code stays one "inline constexpr int"
// line whose value is a number or an earlier code plus a number.

namespace textio::ErrorCode {

// Where a system's error has a DOS counterpart, the code is DOS's number.
inline constexpr int UnsupportedOperation = 1;  // the file system lacks a call the tool needs
inline constexpr int FileNotFound = 2;
inline constexpr int PathNotFound = 3;
inline constexpr int TooManyOpenFiles = 4;
inline constexpr int AccessDenied = 5;  // also: the name is not a regular file
inline constexpr int InvalidHandle = 6;
inline constexpr int NotEnoughMemory = 8;
inline constexpr int InvalidAccess = 12;  // the system refused a step as not valid here
// A copy left for writing the list in place that is damaged, made for another
// list, or from a list that has changed since: it is never written into it.
inline constexpr int InvalidData = 13;
inline constexpr int SharingViolation = 32;  // the list is in use in a way that bars the step
inline constexpr int ListLocked = 33;        // another run held the list for too long
// The list's name is missing, and two or more names of the directory are it in
// other cases: a system that ignores case (DOS, Windows) cannot have made
// both, so the tool cannot know which one the host reads. DOS's "duplicate
// name" (52) says just that.
inline constexpr int AmbiguousListName = 52;
inline constexpr int FileExists = 80;       // a name this run would create is taken
inline constexpr int DiskWriteError = 101;  // disk full, quota, file-size limit, short write
// A device failure: DOS's critical errors and Windows' errors 19 to 31 are the
// same thirteen, in the same order.
inline constexpr int DeviceError = 150;  // plus the device error number below
inline constexpr int WriteProtected = DeviceError + 0;
inline constexpr int UnknownUnit = DeviceError + 1;
inline constexpr int DriveNotReady = DeviceError + 2;
inline constexpr int UnknownCommand = DeviceError + 3;
inline constexpr int CrcError = DeviceError + 4;
inline constexpr int BadRequestLength = DeviceError + 5;
inline constexpr int SeekError = DeviceError + 6;
inline constexpr int UnknownMedium = DeviceError + 7;
inline constexpr int SectorNotFound = DeviceError + 8;
inline constexpr int OutOfPaper = DeviceError + 9;
inline constexpr int WriteFault = DeviceError + 10;
inline constexpr int ReadFault = DeviceError + 11;
inline constexpr int GeneralFailure = DeviceError + 12;
inline constexpr int LastDeviceError = GeneralFailure;
// Any other error of the system below: the step failed for a reason none of
// the codes above names. The tables give it instead of the system's own
// number, which could read as one of them.
inline constexpr int OtherSystemError = 255;

}  // namespace textio::ErrorCode
