#pragma once
// Large static buffers go after all other variables on x86-64 ELF systems, so
// that the few small variables every run uses share the pages they are on
// instead of lying spread between the buffers, and a run faults in no page of
// a buffer it never touches.

// bench/run measures it against a build without (ADDON_TOGGLE_PLAIN_SECTIONS).
#if defined(__ELF__) && defined(__x86_64__) && __STDC_HOSTED__ && \
    !defined(ADDON_TOGGLE_PLAIN_SECTIONS)
#define ADDON_TOGGLE_LARGE_BUFFER __attribute__((section(".lbss")))
#else
#define ADDON_TOGGLE_LARGE_BUFFER
#endif
