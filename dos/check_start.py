#!/usr/bin/env python3
"""Checks that ADDONTGL.COM runs nothing but 8086 code until it has told a 386.

Usage: check_start.py OBJDUMP PROGRAM.COM

The start (dos/start.cc) checks the memory, then tells the processor by FLAGS
and, on one older than a 386, ends with "mov ax, 4C0Bh; int 21h". Every
instruction from the first byte up to that exit must be one an 8086 has: no
operand- or address-size prefix, no FS or GS, no two-byte (0Fh) opcode, and
none of what the 80186 added (PUSHA, PUSH imm, IMUL imm, INS/OUTS, shifts by
an immediate, ENTER/LEAVE, BOUND), which an 8086 would run as something else.
The check disassembles the start (objdump -m i8086) and reads the opcode byte
of each instruction. It then proves itself: a 386 instruction (push eax)
planted at each instruction boundary before the exit must be refused.
"""

import os
import re
import subprocess
import sys
import tempfile

EIGHT_086_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}
NOT_ON_AN_8086 = {0x0F, 0xC0, 0xC1, 0xC8, 0xC9, 0xD6, 0xF1} | set(range(0x60, 0x70))
EXIT_OLDER_THAN_386 = [[0xB8, 0x0B, 0x4C], [0xCD, 0x21]]  # mov ax, 4C0Bh; int 21h
PLANTED = bytes([0x66, 0x50])  # push eax
START = 0x100


def instructions(objdump, program):
    """(address, bytes, text) of the first instructions, as objdump decodes them."""
    output = subprocess.run(
        [objdump, "-D", "-b", "binary", "-m", "i8086", f"--adjust-vma={START:#x}",
         f"--stop-address={START + 0x200:#x}", program],
        check=True, capture_output=True, text=True).stdout
    decoded = []
    for line in output.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if not match:
            continue
        address, raw, text = int(match[1], 16), [int(b, 16) for b in match[2].split()], match[3]
        if not text and decoded:  # objdump's continuation line of a long instruction
            decoded[-1] = (decoded[-1][0], decoded[-1][1] + raw, decoded[-1][2])
        else:
            decoded.append((address, raw, text))
    return decoded


def problems(objdump, program):
    """What stands before the exit that an 8086 lacks, and the boundaries before it."""
    found = []
    boundaries = []
    code = instructions(objdump, program)
    for index, (address, raw, text) in enumerate(code):
        boundaries.append(address - START)
        opcode = next((b for b in raw if b not in EIGHT_086_PREFIXES), None)
        if opcode is None or opcode in NOT_ON_AN_8086 or "(bad)" in text:
            found.append(f"{address:#06x}: {' '.join(f'{b:02x}' for b in raw)}  {text}")
        if [c[1] for c in code[index:index + 2]] == EXIT_OLDER_THAN_386:
            return found, boundaries
    return found + ["no exit for a processor older than a 386 (mov ax, 4C0Bh; int 21h)"], boundaries


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    objdump, program = sys.argv[1:]
    found, boundaries = problems(objdump, program)
    if found:
        print(f"FAIL: {program}: not 8086 code before the processor test's exit:")
        for line in found:
            print(f"  {line}")
        sys.exit(1)
    with open(program, "rb") as file:
        image = file.read()
    missed = []
    with tempfile.TemporaryDirectory() as scratch:
        planted = os.path.join(scratch, "PLANTED.COM")
        for offset in boundaries:
            with open(planted, "wb") as file:
                file.write(image[:offset] + PLANTED + image[offset:])
            if not problems(objdump, planted)[0]:
                missed.append(f"{START + offset:#06x}")
    if missed:
        print(f"FAIL: the check does not see a 386 instruction planted at {', '.join(missed)}")
        sys.exit(1)
    print(f"ok: {program}: {len(boundaries)} instructions of 8086 code up to the processor test's exit;"
          f" a 386 instruction planted before any of them is refused")


if __name__ == "__main__":
    main()
