/* ADDONTGL.COM: one flat image that DOS loads at offset 0x100 of a segment
   it gives the program whole; CS, DS, ES and SS all point at that segment.
   Code, data, the zeroed storage and the stack must share its 64 KiB. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The command tail DOS leaves in the program segment prefix. */
dosCommandTail = 0x80;

SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __bss_end = .;
  }
  . = ALIGN(16);
  . += 4096;
  __stack_top = .;
  /* Paragraphs the program needs from the start of its segment. */
  __paragraphs_needed = (__stack_top + 15) / 16;
  ASSERT(__stack_top <= 0xFFF0, "code, data and stack must fit one 64 KiB segment")
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.got*) }
}
