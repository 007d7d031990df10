// The processor's free-running counter, for seeds where no random bytes
// could be had: different in every run even within one microsecond.
#pragma once

#include <stdint.h>

inline uint64_t cycleCounter() {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
  uint64_t value;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(value));
  return value;
#else
#error "no cycle counter for this machine"
#endif
}
