// The core linked on its own, with no C or C++ library: if anything in it
// needs more than a freestanding build has (the heap, exceptions, stdio,
// std::string), this program does not link. Its platform has no list, so it
// reports a missing one, through raw Linux system calls.

#include <cstddef>

#include "addon_list/addon_list_toggle.h"
#include "textio/error_codes.h"
#include "textio/platform.h"

namespace {

long systemCall(long number, long a, long b, long c) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
}

}  // namespace

namespace textio::platform {

int openList(const char*) { return ErrorCode::FileNotFound; }
int readList(char*, std::size_t, std::size_t& got) { return got = 0; }
int createNewList() { return ErrorCode::AccessDenied; }
int writeNewList(const char*, std::size_t) { return ErrorCode::DiskWriteError; }
bool keepInNewList(const char*, std::size_t) { return false; }
int commitNewList() { return ErrorCode::DiskWriteError; }
bool newListInPlace() { return false; }
void discardNewList() {}
void releaseList() {}

void writeStandardOutput(const char* bytes, std::size_t size) {
  systemCall(1, 1, reinterpret_cast<long>(bytes), static_cast<long>(size));
}

void exitProcess(int status) {
  for (;;) systemCall(60, status, 0, 0);
}

}  // namespace textio::platform

// What a compiler may call even in a freestanding program.
extern "C" {
void* memcpy(void* to, const void* from, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  while (size--) *out++ = *in++;
  return to;
}
void* memmove(void* to, const void* from, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (out < in) return memcpy(to, from, size);
  while (size--) out[size] = in[size];
  return to;
}
void* memset(void* to, int value, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  while (size--) *out++ = static_cast<unsigned char>(value);
  return to;
}
int memcmp(const void* a, const void* b, std::size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; size--; ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}
std::size_t strlen(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}
void* memchr(const void* bytes, int wanted, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (; size--; ++in)
    if (*in == static_cast<unsigned char>(wanted)) return const_cast<unsigned char*>(in);
  return nullptr;
}

// The system enters with the stack as it is, not as a call leaves it: align
// it the way a called function expects before running any compiled code.
[[noreturn]] void startCore() {
  addon_list::AddonListToggle();
  textio::platform::exitProcess(0);
}
}

asm(R"(
    .globl _start
_start:
    xorl %ebp, %ebp
    andq $-16, %rsp
    call startCore
)");
