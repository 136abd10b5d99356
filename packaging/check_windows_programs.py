#!/usr/bin/env python3
"""Checks that each Windows program starts on the oldest Windows it is for.

Usage: check_windows_programs.py PROGRAM.exe...

A program is for Windows XP (i686) or Windows XP x64 / Server 2003 (x86-64),
by its machine. It passes when:
  - every function it imports is one the allow-list below has for its DLL and
    machine: functions of the system's DLLs that those systems export, as
    their documentation gives them; a function that is missing there stops
    the program from starting at all, whatever the run would do;
  - nothing is imported by ordinal, which the list cannot judge;
  - its header asks for that system's version (5.1 or 5.2), both as OS and
    as subsystem version;
  - it carries an application manifest that asks for no elevation
    (requestedExecutionLevel asInvoker).
A new import goes into the list only once its documentation says that XP
(or XP x64) has it. Every failure is printed as DLL!function or as what is
wrong; the exit status is 1 when anything failed.
"""

import struct
import sys

I686 = 0x014C
X86_64 = 0x8664

# What both machines' DLLs export of what the programs use.
COMMON = {
    "advapi32.dll": """
        EqualSid GetLengthSid GetSecurityDescriptorControl GetSecurityInfo GetTokenInformation
        IsValidSid IsWellKnownSid OpenProcessToken SetSecurityInfo""",
    "kernel32.dll": """
        CloseHandle CreateFileW CreateMutexW CreateSemaphoreW DeleteCriticalSection DeleteFileW
        EnterCriticalSection ExitProcess FindClose FindFirstFileW FindNextFileW FlushFileBuffers
        FreeLibrary GetCurrentProcess GetCurrentProcessId GetCurrentThreadId GetFileAttributesW
        GetFileInformationByHandle GetFileType GetFullPathNameW GetLastError GetModuleHandleA
        GetModuleHandleW GetProcAddress GetStartupInfoA GetStdHandle GetTickCount
        InitializeCriticalSection IsDBCSLeadByteEx LeaveCriticalSection LoadLibraryA LoadLibraryW
        LocalFree MoveFileExW MultiByteToWideChar QueryPerformanceCounter RaiseException ReadFile ReleaseMutex
        ReleaseSemaphore SetConsoleCtrlHandler SetEndOfFile SetErrorMode SetFilePointerEx
        SetLastError SetUnhandledExceptionFilter Sleep TlsAlloc TlsFree TlsGetValue TlsSetValue
        VirtualProtect VirtualQuery WaitForSingleObject WideCharToMultiByte WriteFile""",
    # The msvcrt.dll of Windows XP (7.0).
    "msvcrt.dll": """
        __getmainargs __initenv __set_app_type __setusermatherr _amsg_exit _cexit _close _errno
        _initterm _onexit _read abort calloc exit fprintf fputc fputs fputwc free fwprintf fwrite
        localeconv malloc memchr memcmp memcpy memmove memset realloc signal strcmp strerror
        strlen strncmp vfprintf wcslen""",
}
# And each machine's own: the 32-bit runtime reaches the C library's data
# through functions, the 64-bit one unwinds through kernel32's Rtl calls,
# which the x64 kernel32 has had from its first release (XP x64).
OWN = {
    I686: {
        "msvcrt.dll": "__mb_cur_max __p__acmdln __p__commode __p__fmode _iob atoi setlocale strchr",
    },
    X86_64: {
        "kernel32.dll": """
            RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind
            __C_specific_handler""",
        "msvcrt.dll": "___lc_codepage_func ___mb_cur_max_func __iob_func _acmdln _commode _fmode",
    },
}
SYSTEM = {I686: ("Windows XP", (5, 1)), X86_64: ("Windows XP x64 / Server 2003", (5, 2))}


def allowed(machine):
    table = {dll: set(names.split()) for dll, names in COMMON.items()}
    for dll, names in OWN[machine].items():
        table.setdefault(dll, set()).update(names.split())
    return table


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.pe32_plus = magic == 0x20B
        # Major and minor OS, image and subsystem versions follow the entry
        # point, bases and alignments: at 40 in both forms of the header.
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        directories = optional + (112 if self.pe32_plus else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.sections = [
            struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)
        ]  # virtual size, virtual address, raw size, raw offset

    def offset(self, rva):
        for virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"address {rva:#x} in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """(dll, function or None for an ordinal) for every import."""
        rva, size = self.directories[1]
        if size == 0:
            return
        entry = self.offset(rva)
        thunk_size, ordinal_flag = (8, 1 << 63) if self.pe32_plus else (4, 1 << 31)
        while True:
            lookup, _, _, name, address = struct.unpack_from("<IIIII", self.data, entry)
            if name == 0:
                return
            dll = self.string(name)
            thunks = self.offset(lookup or address)
            while True:
                value = int.from_bytes(self.data[thunks : thunks + thunk_size], "little")
                if value == 0:
                    break
                yield dll, None if value & ordinal_flag else self.string((value & 0x7FFFFFFF) + 2)
                thunks += thunk_size
            entry += 20

    def resource(self, *path):
        """The bytes of the resource at path (type, id, ...), the first entry at each level past it."""
        rva, size = self.directories[2]
        if size == 0:
            return None
        base = self.offset(rva)
        directory = base
        for level in range(3):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            entries = [
                struct.unpack_from("<II", self.data, directory + 16 + 8 * i) for i in range(named + numbered)
            ]
            if level < len(path):
                entries = [e for e in entries if e[0] == path[level]]
            if not entries:
                return None
            target = entries[0][1]
            if not target & 0x80000000:
                break
            directory = base + (target & 0x7FFFFFFF)
        else:
            return None
        data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
        start = self.offset(data_rva)
        return self.data[start : start + data_size]


def check(path):
    failures = []
    with open(path, "rb") as file:
        image = Image(file.read())
    if image.machine not in SYSTEM:
        return [f"machine {image.machine:#x} is neither i686 nor x86-64"]
    system, version = SYSTEM[image.machine]
    table = allowed(image.machine)
    count = 0
    for dll, function in image.imports():
        count += 1
        if function is None:
            failures.append(f"{dll}: a function imported by ordinal")
        elif function not in table.get(dll.lower(), ()):
            failures.append(f"{dll}!{function}: not on the list of what {system} has")
    for what, found in (("OS", image.os_version), ("subsystem", image.subsystem_version)):
        if found != version:
            failures.append(f"the header's {what} version is {found[0]}.{found[1]}, not {version[0]}.{version[1]}")
    manifest = image.resource(24, 1)
    if manifest is None:
        failures.append("no application manifest")
    elif b'requestedExecutionLevel level="asInvoker"' not in manifest:
        failures.append("the manifest asks for more than the runner's rights (no asInvoker)")
    if not failures:
        print(f"ok: {path}: {count} imports, all in {system}; version {version[0]}.{version[1]}; asInvoker")
    return failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    for path in sys.argv[1:]:
        for failure in check(path):
            print(f"FAIL: {path}: {failure}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
