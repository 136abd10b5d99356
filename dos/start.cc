// The start of ADDONTGL.COM and the few functions the compiler expects a C
// library to provide. DOS jumps to offset 0x100 with every segment register
// on the program's segment; the compiler's code needs a 386, a zeroed .bss, a
// stack whose 32-bit pointer has a clear upper half, and the direction flag
// clear. Everything up to the processor test is 8086 code (.arch i8086 holds
// the assembler to it; dos/check_start.py checks the program), so that an
// 8086, 80186 or 286 is told, and ends with code 11, instead of hanging on an
// instruction it does not have.
//
// The build reads the memory the program needs from its first bytes
// (packaging/shipped_text.cmake): the program begins with cld, the load of
// DOS's end of memory, the subtraction of CS and the compare with
// __paragraphs_needed, in that order.

#include <cstddef>

asm(R"(
    .section .startup,"ax",@progbits
    .code16
    .arch i8086
    .globl _start
_start:
    cld
    /* DOS leaves the first paragraph past the program's memory at 0002h. */
    movw 0x0002, %ax
    movw %cs, %bx
    subw %bx, %ax
    cmpw $__paragraphs_needed, %ax
    jae 1f
    movw $0x4C08, %ax           /* not enough memory: DOS's own code, 8 */
    int $0x21
    /* The processor, by what it lets a program do to bits 12 to 15 of FLAGS:
       an 8086, 8088, 80186 or 80188 keeps them all set, a 286 in real mode
       keeps them all clear; a 386 (also in virtual 8086 mode) lets NT change. */
1:  pushf
    popw %bx                    /* FLAGS as DOS left them */
    movw %bx, %ax
    andw $0x0FFF, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je 4f
    movw %bx, %ax
    orw $0xF000, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    pushw %bx
    popf                        /* FLAGS back as they were */
    testw $0xF000, %ax
    jnz 5f
    /* Older than a 386: say so, and end with DOS's "invalid format", 11. */
4:  movw $cpuTooOld, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4C0B, %ax
    int $0x21
    .arch i386
5:  movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorw %ax, %ax
    rep stosb
    movl $__stack_top, %esp
    movl $__init_array_start, %esi
2:  cmpl $__init_array_end, %esi
    jae 3f
    calll *(%esi)
    addl $4, %esi
    jmp 2b
3:  calll main
    pushl %eax
    calll _ZN6textio8platform11exitProcessEi
    .section .rodata
cpuTooOld:
    .ascii "ADDONTGL needs a 386 or later processor.\r\n$"
    .code16gcc
    .text
)");

// Plain loops: the build forbids the compiler to turn them back into calls of
// the functions they implement.
extern "C" {

void* memcpy(void* destination, const void* source, std::size_t size) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  while (size-- != 0) *to++ = *from++;
  return destination;
}

void* memmove(void* destination, const void* source, std::size_t size) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if (to <= from) return memcpy(destination, source, size);
  while (size-- != 0) to[size] = from[size];
  return destination;
}

void* memset(void* destination, int value, std::size_t size) {
  auto* to = static_cast<unsigned char*>(destination);
  while (size-- != 0) *to++ = static_cast<unsigned char>(value);
  return destination;
}

void* memchr(const void* bytes, int wanted, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  for (; size != 0; --size, ++at) {
    if (*at == static_cast<unsigned char>(wanted)) return const_cast<unsigned char*>(at);
  }
  return nullptr;
}

int memcmp(const void* left, const void* right, std::size_t size) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  for (; size != 0; --size, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
