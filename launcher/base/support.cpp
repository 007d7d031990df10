/*
 * Ends a failed run and supplies string, environment and memory helpers. The fail* functions
 * follow one path: the registered clean-up, then the message, then exit. The clean-up and the
 * advice on a full disk are process-wide pointers, so they have to be set before the failure they
 * are meant for. failOpenForWriting and failUnpack report errno as they find it, so nothing that
 * changes it may come between the failed call and them.
 */
#include "support.h"

#include "byte_copy.h"
#include "launcher_messages.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void (*failureCleanup)();

void setFailureCleanup(void (*cleanup)()) { failureCleanup = cleanup; }

void runFailureCleanup() {
  void (*cleanup)() = failureCleanup;
  failureCleanup = nullptr;  // a failure inside the clean-up must not recurse
  if (cleanup != nullptr) cleanup();
}

void failPlain(const char* message) {
  runFailureCleanup();
  fputs(message, stdout);
  fputc('\n', stdout);
  exit(2);
}

void failLine(const char* format, ...) {
  // The clean-up runs before the arguments are formatted, so strings passed here must still be
  // valid after it.
  runFailureCleanup();
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  exit(2);
}

static const char* placeAdvice;

void setPlaceAdvice(const char* advice) { placeAdvice = advice; }

// A full disk is the user's to mend: say how, after the fixed line.
static bool adviseOnFullDisk(int error) {
  // Without advice this returns false even on a full disk, and failOpenForWriting then prints the
  // plain cause instead, so the user always gets a second line.
  if ((error != ENOSPC && error != EDQUOT) || placeAdvice == nullptr) return false;
  fprintf(stderr, "The disk where the program unpacks is full; free some space there, or %s.\n", placeAdvice);
  return true;
}

void failOpenForWriting(const char* path) {
  int error = errno;
  runFailureCleanup();
  errno = error;
  fprintf(stderr, launchermessages::openForWritingFailure, path);
  // The fixed line names no cause.
  if (!adviseOnFullDisk(error)) reportErrno(launchermessages::openFailureCause, error);
  exit(2);
}

void reportErrno(const char* text, int errorNumber) {
  fprintf(stderr, "%s: %s\n", text, strerror(errorNumber));
}

void failUnpack() {
  // Saved first, because the clean-up makes calls of its own that may overwrite errno.
  int error = errno;
  runFailureCleanup();
  reportErrno(launchermessages::unpackFailure, error);
  adviseOnFullDisk(error);
  exit(2);
}

void appendBounded(char* buffer, const char* text, size_t capacity) {
  size_t used = strlen(buffer);
  size_t added = strlen(text);
  // Equality aborts too, since the terminator needs a byte: with capacity 8, 3 characters take 4
  // more but not 5.
  if (used + added >= capacity) abort();
  memcpy(buffer + used, text, added + 1);
}

void appendCharBounded(char* buffer, char character, size_t capacity) {
  const char text[2] = {character, '\0'};
  appendBounded(buffer, text, capacity);
}

void copyBounded(char* buffer, const char* text, size_t capacity) {
  size_t length = strlen(text);
  // Checked before the self-copy returns, so a buffer copied onto itself must also fit. memmove
  // below allows text to overlap the buffer.
  if (length >= capacity) abort();
  if (buffer == text) return;
  memmove(buffer, text, length + 1);
}

void replaceEnv(const char* name, const char* value) {
  // unsetenv takes every copy, in musl as in glibc.
  unsetenv(name);
  setenv(name, value, 1);
}

void setEnvNumber(const char* name, int64_t value) {
  char text[128];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  replaceEnv(name, text);
}

uintptr_t streamedCopyStart, streamedCopyEnd;

void streamCopiesInto(const void* start, const void* end) {
  streamedCopyStart = reinterpret_cast<uintptr_t>(start);
  streamedCopyEnd = reinterpret_cast<uintptr_t>(end);
}

void dropWholePages(const void* from, const void* to) {
  uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so bytes outside the range that share a page with it
  // are kept. With pages of 4096, 5000 to 13000 drops only 8192 to 12288.
  uintptr_t start = (reinterpret_cast<uintptr_t>(from) + pageSize - 1) & ~(pageSize - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(pageSize - 1);
  // A range inside one page ends up with start above end; the check keeps the length from
  // wrapping.
  if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}
