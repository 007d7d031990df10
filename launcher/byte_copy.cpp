// The stub's memcpy and memmove, in place of musl's (see byte_copy.h).
#include <stddef.h>

#include "byte_copy.h"

extern "C" void* memcpy(void* __restrict destination, const void* __restrict source, size_t n) {
  vandolinCopy(destination, source, n);
  return destination;
}

extern "C" void* memmove(void* destination, const void* source, size_t n) {
  vandolinMove(destination, source, n);
  return destination;
}
