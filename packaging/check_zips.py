#!/usr/bin/env python3
"""Checks the release zips for what the programs that read them need.

The DOS zip must be readable by DOS unzip programs and shown rightly by BBS
file areas: an 8.3 name, 8.3 upper-case member names, stored or deflated
members only, DOS dates and attributes, no extra fields (the Unix ones confuse
old unzippers), the texts in CR LF and plain ASCII, ADDONTGL.TXT at most 80
columns, FILE_ID.DIZ at most 10 lines of at most 45 characters. The Windows
zips hold addon-toggle.exe, README.txt and LICENSE.txt, the texts in CR LF.
Every member's date is the commit's (SOURCE_DATE_EPOCH), and members are in
sorted order, so that two builds give the same bytes.

Usage: check_zips.py --source-date-epoch N --dos ZIP --windows ZIP...
Prints one line per problem and exits 1 if there is any.
"""

import argparse
import re
import struct
import sys
import time
import zipfile

EIGHT_THREE = re.compile(r"^[A-Z0-9_$~!#%&'(){}@^`-]{1,8}(\.[A-Z0-9_$~!#%&'(){}@^`-]{1,3})?$")
DOS_MEMBERS = ["ADDONTGL.COM", "ADDONTGL.TXT", "FILE_ID.DIZ", "LICENSE.TXT"]
WINDOWS_MEMBERS = ["LICENSE.txt", "README.txt", "addon-toggle.exe"]
MS_DOS_SYSTEM = 0
STORED_OR_DEFLATED = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
# Bits 1 and 2 only tell the deflate level; anything else (encryption, data
# descriptors, UTF-8 names) is more than a DOS unzipper knows.
ALLOWED_FLAG_BITS = 0x0006

problems = []


def problem(archive, text):
    problems.append(f"{archive}: {text}")


def local_extra_length(raw, info):
    """The length of the extra field in the member's local header, which zipfile does not show."""
    signature, = struct.unpack_from("<I", raw, info.header_offset)
    if signature != 0x04034B50:
        return None
    name_length, extra_length = struct.unpack_from("<HH", raw, info.header_offset + 26)
    return extra_length


def check_text(archive, name, data, max_columns=None, max_lines=None):
    if b"\n" in data.replace(b"\r\n", b""):
        problem(archive, f"{name} has a line feed without a carriage return before it")
    if b"\r" in data.replace(b"\r\n", b""):
        problem(archive, f"{name} has a carriage return without a line feed after it")
    if not data.endswith(b"\r\n"):
        problem(archive, f"{name} does not end with CR LF")
    if any(byte > 0x7E or (byte < 0x20 and byte not in (0x0D, 0x0A)) for byte in data):
        problem(archive, f"{name} is not plain printable ASCII")
    lines = data.decode("ascii", "replace").split("\r\n")[:-1]
    for number, line in enumerate(lines, 1):
        if max_columns is not None and len(line) > max_columns:
            problem(archive, f"{name} line {number} is {len(line)} columns wide, more than {max_columns}")
    if max_lines is not None and len(lines) > max_lines:
        problem(archive, f"{name} has {len(lines)} lines, more than {max_lines}")


def check_zip(path, expected_members, epoch, dos):
    archive = path.rsplit("/", 1)[-1]
    if dos and not EIGHT_THREE.match(archive):
        problem(archive, "the zip's own name is not 8.3 upper case")
    with open(path, "rb") as file:
        raw = file.read()
    with zipfile.ZipFile(path) as zip_file:
        infos = zip_file.infolist()
        names = [info.filename for info in infos]
        if names != expected_members:
            problem(archive, f"members {names}, not {expected_members} in this order")
        if zip_file.comment:
            problem(archive, "has an archive comment")
        # The DOS date of the commit, in UTC: two-second steps, which zip
        # rounds up.
        expected_time = time.gmtime(epoch + epoch % 2)[:6]
        for info in infos:
            name = info.filename
            if dos and not EIGHT_THREE.match(name):
                problem(archive, f"{name} is not an 8.3 upper-case name")
            if info.compress_type not in STORED_OR_DEFLATED:
                problem(archive, f"{name} is neither stored nor deflated (method {info.compress_type})")
            if info.extra:
                problem(archive, f"{name} has extra fields in the central directory: {info.extra!r}")
            if local_extra_length(raw, info) != 0:
                problem(archive, f"{name} has extra fields in its local header")
            if info.flag_bits & ~ALLOWED_FLAG_BITS:
                problem(archive, f"{name} has general purpose flags {info.flag_bits:#06x}")
            if info.date_time != expected_time:
                problem(archive, f"{name} is dated {info.date_time}, not the commit's {expected_time}")
            if dos and info.create_system != MS_DOS_SYSTEM:
                problem(archive, f"{name} was made by system {info.create_system}, not MS-DOS: Unix attributes")
        if zip_file.testzip() is not None:
            problem(archive, "a member fails its CRC check")
        contents = {info.filename: zip_file.read(info) for info in infos}
    if dos:
        if "ADDONTGL.TXT" in contents:
            check_text(archive, "ADDONTGL.TXT", contents["ADDONTGL.TXT"], max_columns=80)
        if "FILE_ID.DIZ" in contents:
            check_text(archive, "FILE_ID.DIZ", contents["FILE_ID.DIZ"], max_columns=45, max_lines=10)
        if "LICENSE.TXT" in contents:
            check_text(archive, "LICENSE.TXT", contents["LICENSE.TXT"], max_columns=80)
        program = contents.get("ADDONTGL.COM", b"")
        # A .COM file is loaded into one 64 KiB segment at offset 100h.
        if not 0 < len(program) <= 0xFF00:
            problem(archive, f"ADDONTGL.COM is {len(program)} bytes, not a .COM program's size")
    else:
        for name in ("README.txt", "LICENSE.txt"):
            if name in contents:
                check_text(archive, name, contents[name])
        if not contents.get("addon-toggle.exe", b"").startswith(b"MZ"):
            problem(archive, "addon-toggle.exe is not a Windows program")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-date-epoch", type=int, required=True)
    parser.add_argument("--dos", required=True)
    parser.add_argument("--windows", nargs="+", default=[])
    arguments = parser.parse_args()
    check_zip(arguments.dos, DOS_MEMBERS, arguments.source_date_epoch, dos=True)
    for path in arguments.windows:
        check_zip(path, WINDOWS_MEMBERS, arguments.source_date_epoch, dos=False)
    for line in problems:
        print(line)
    checked = 1 + len(arguments.windows)
    if problems:
        print(f"check_zips: {len(problems)} problems in {checked} zips")
        return 1
    print(f"check_zips: {checked} zips as DOS and Windows unzip programs expect them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
