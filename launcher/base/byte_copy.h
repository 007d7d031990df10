// Byte copies for the stub: musl's memcpy moves the unaligned head and the
// tail of every copy a byte at a time, and the decoder makes many short
// copies. Plain x86-64 (SSE2), so the stub still runs on every x86-64;
// elsewhere the same 16-byte vectors (NEON on aarch64), without the
// streaming stores and the string copy.
// Whoever compiles these into memcpy must keep the compiler from turning
// the loops back into memcpy calls (-fno-tree-loop-distribute-patterns).
#ifndef VANDOLIN_BYTE_COPY_H
#define VANDOLIN_BYTE_COPY_H

#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <stddef.h>
#include <stdint.h>

// Long copies into [streamedCopyStart, streamedCopyEnd) go around the
// caches (see streamCopiesInto in support.h).
extern uintptr_t streamedCopyStart, streamedCopyEnd;

namespace bytecopy {

typedef char Chunk __attribute__((vector_size(16)));

// Unaligned loads and stores of a fixed size: single moves once compiled.
template <typename T>
inline T load(const unsigned char* p) {
  T value;
  __builtin_memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
inline void store(unsigned char* p, T value) {
  __builtin_memcpy(p, &value, sizeof value);
}

// The first and the last sizeof(T) bytes, both loaded before either store.
template <typename T>
inline void copyEnds(unsigned char* d, const unsigned char* s, size_t n) {
  T first = load<T>(s);
  T last = load<T>(s + n - sizeof(T));
  store(d, first);
  store(d + n - sizeof(T), last);
}

// Up to 64 bytes: every load before any store, so overlap is harmless.
inline void copySmall(unsigned char* d, const unsigned char* s, size_t n) {
  if (n > 32) {
    Chunk a = load<Chunk>(s), b = load<Chunk>(s + 16);
    Chunk c = load<Chunk>(s + n - 32), e = load<Chunk>(s + n - 16);
    store(d, a);
    store(d + 16, b);
    store(d + n - 32, c);
    store(d + n - 16, e);
  } else if (n >= 16) {
    copyEnds<Chunk>(d, s, n);
  } else if (n >= 8) {
    copyEnds<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(d, s, n);
  } else if (n >= 2) {
    copyEnds<uint16_t>(d, s, n);
  } else if (n == 1) {
    *d = *s;
  }
}

}  // namespace bytecopy

// Copies n bytes between buffers that may overlap.
inline void vandolinMove(void* destination, const void* source, size_t n) {
  using namespace bytecopy;
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  if (n <= 64) {
    copySmall(d, s, n);
    return;
  }
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n) {
    // Forward: the destination does not start inside the source. The last
    // 16 bytes are loaded before the loop may overwrite them.
    Chunk last = load<Chunk>(s + n - 16);
    unsigned char* end = d + n - 16;
    for (size_t i = 0; d + i < end; i += 16) store(d + i, load<Chunk>(s + i));
    store(end, last);
  } else {
    // Backward, the first 16 bytes loaded first.
    Chunk first = load<Chunk>(s);
    for (size_t i = n - 16; i > 0; i = i > 16 ? i - 16 : 0) store(d + i, load<Chunk>(s + i));
    store(d, first);
  }
}

#if defined(__x86_64__)
// Copies n (at least 64) bytes with streaming stores, which write whole
// cache lines to memory without reading them into any cache first.
inline void streamedCopy(unsigned char* d, const unsigned char* s, size_t n) {
  using namespace bytecopy;
  size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
  copySmall(d, s, head);
  d += head;
  s += head;
  n -= head;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  // Streaming stores are not ordered with the others: visible before
  // whatever hands the bytes over.
  _mm_sfence();
  copySmall(d + i, s + i, n - i);
}

#endif

// Copies n bytes between buffers that do not overlap.
inline void vandolinCopy(void* destination, const void* source, size_t n) {
#if defined(__x86_64__)
  uintptr_t to = reinterpret_cast<uintptr_t>(destination);
  if (n >= 4096 && to - streamedCopyStart < streamedCopyEnd - streamedCopyStart) {
    streamedCopy(static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source), n);
    return;
  }
  if (n >= 4096) {
    // Long copies: the processor's string copy moves whole cache lines.
    __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(n) : : "memory");
    return;
  }
#endif
  vandolinMove(destination, source, n);
}

#endif
