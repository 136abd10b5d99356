#!/usr/bin/python3
"""ADDONTGL.COM's start on an 8086, a 286 and a 386, in an emulator.

Usage: older_processors.py ADDONTGL.COM

No emulator at hand runs an 8086 or a 286 (DOSBox's oldest is a 386), so this
runs the program's first instructions in Unicorn, which runs 16-bit code as a
386 does, and makes it an older processor where the start tells them apart:
after each POPF, bits 12 to 15 of FLAGS read as an 8086 or 80186 keeps them
(all set) or as a 286 in real mode does (all clear). A run that comes to an
instruction the processor it plays lacks has failed: the real one would hang
or run something else there. DOS is the program segment prefix and two INT
21h functions, 09h (print up to '$') and 4Ch (exit).

  8086, 286: the run prints the one line and exits with 11, nothing else
  386: the run goes past the test to the first 386 instruction, silent
  8086 with too little memory: the run exits with 8 before the test, silent

Exits 0 when every case holds, 1 when one does not, and 77 (skipped) where
Python's unicorn module is missing (python3-unicorn), but under CI=true it
is a failure there.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dos"))
from check_start import EIGHT_086_PREFIXES, NOT_ON_AN_8086  # noqa: E402

try:
    import unicorn
    from unicorn import x86_const as x86
except ImportError:
    if os.environ.get("CI") == "true":
        print("FAIL: Python's unicorn module (python3-unicorn) is missing, and CI needs this test")
        sys.exit(1)
    print("skipped: Python's unicorn module (python3-unicorn) is missing")
    sys.exit(77)

SEGMENT = 0x1000
REPORT = b"ADDONTGL needs a 386 or later processor.\r\n"
# What each processor lacks that a 386 has: the 286 has the 80186's
# instructions and its own protected-mode ones, none of which a start needs.
LACKS = {
    "8086": NOT_ON_AN_8086,
    "286": {0x64, 0x65, 0x66, 0x67},
    "386": set(),
}


def run(program, processor, top_segment):
    """(printed, exit code or None, why it stopped) of a run of the start."""
    emulator = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_16)
    emulator.mem_map(0, 0x100000)
    base = SEGMENT * 16
    emulator.mem_write(base, b"\xcd\x20" + top_segment.to_bytes(2, "little"))
    emulator.mem_write(base + 0x100, program)
    for register in (x86.UC_X86_REG_CS, x86.UC_X86_REG_DS, x86.UC_X86_REG_ES, x86.UC_X86_REG_SS):
        emulator.reg_write(register, SEGMENT)
    emulator.reg_write(x86.UC_X86_REG_SP, 0xFFFE)
    state = {"printed": b"", "exit": None, "stopped": "ran out of instructions", "after_popf": False}

    def set_bits_12_to_15():
        flags = emulator.reg_read(x86.UC_X86_REG_EFLAGS)
        if processor == "8086":
            flags |= 0xF000
        elif processor == "286":
            flags &= ~0xF000
        emulator.reg_write(x86.UC_X86_REG_EFLAGS, flags)

    def on_instruction(uc, address, size, _):
        if state["after_popf"]:
            set_bits_12_to_15()
        code = bytes(uc.mem_read(address, size))
        opcode = next((b for b in code if b not in EIGHT_086_PREFIXES), None)
        if opcode in LACKS[processor] or (processor == "386" and code[0] in (0x66, 0x67)):
            state["stopped"] = f"came to {code.hex(' ')} at {address - base:#06x}"
            uc.emu_stop()
        state["after_popf"] = opcode == 0x9D

    def on_interrupt(uc, number, _):
        ax = uc.reg_read(x86.UC_X86_REG_AX)
        if number == 0x21 and ax >> 8 == 0x09:
            at = uc.reg_read(x86.UC_X86_REG_DS) * 16 + uc.reg_read(x86.UC_X86_REG_DX)
            text = bytes(uc.mem_read(at, 256))
            state["printed"] += text[: text.index(b"$")]
            return
        if number == 0x21 and ax >> 8 == 0x4C:
            state["exit"] = ax & 0xFF
            state["stopped"] = "exited"
        else:
            state["stopped"] = f"called INT {number:02X}h with AX={ax:04X}"
        uc.emu_stop()

    set_bits_12_to_15()
    emulator.hook_add(unicorn.UC_HOOK_CODE, on_instruction)
    emulator.hook_add(unicorn.UC_HOOK_INTR, on_interrupt)
    emulator.emu_start(base + 0x100, 0, count=1_000_000)
    return state["printed"], state["exit"], state["stopped"]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as file:
        program = file.read()
    cases = [
        ("8086", 0xA000, (REPORT, 11, "exited")),
        ("286", 0xA000, (REPORT, 11, "exited")),
        ("8086", SEGMENT + 0x10, (b"", 8, "exited")),
    ]
    failed = False
    for processor, top, expected in cases:
        got = run(program, processor, top)
        if got != expected:
            print(f"FAIL: a {processor} with {top - SEGMENT:#x} paragraphs: {got}, not {expected}")
            failed = True
        else:
            print(f"ok: a {processor} with {top - SEGMENT:#x} paragraphs: exit {got[1]}, printed {got[0]!r}")
    printed, code, stopped = run(program, "386", 0xA000)
    if printed or code is not None or not stopped.startswith("came to 66") and not stopped.startswith("came to 67"):
        print(f"FAIL: a 386 did not go past the test: printed {printed!r}, exit {code}, {stopped}")
        failed = True
    else:
        print(f"ok: a 386 goes past the test, silent, and {stopped}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
