// Failure reporting, bounded string helpers and memory given back, for every
// part of the launcher. Nothing here allocates; the fail* helpers never
// return.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "attached_format.h"

inline constexpr size_t pathCapacity = attachedformat::pathCapacity;

// Runs before every fail* helper reports: removes what the run has written,
// so that a failed run leaves nothing. Runs at most once.
void setFailureCleanup(void (*cleanup)());
void runFailureCleanup();

// Message and newline on standard output, then exit status 2.
[[noreturn]] void failPlain(const char* message);
// A line of the catalogue that is a format, filled in, on standard error,
// then exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void failLine(const char* format, ...);
// launchermessages::openForWritingFailure on standard error, status 2.
[[noreturn]] void failOpenForWriting(const char* path);
// "<text>: <strerror(errorNumber)>" on standard error; returns.
void reportErrno(const char* text, int errorNumber);
// reportErrno of the unpack message with the current errno, status 2.
[[noreturn]] void failUnpack();
// How the user moves the extraction elsewhere ("set TMPDIR to another
// place"): failUnpack and failOpenForWriting add it in a second line when
// the disk is full.
void setPlaceAdvice(const char* advice);

// Append text to the NUL-terminated buffer; abort() when the result and its
// terminator would not fit into capacity bytes.
void appendBounded(char* buffer, const char* text, size_t capacity);
void appendCharBounded(char* buffer, char character, size_t capacity);
// Copy text with its terminator; abort() when it does not fit. Copying a
// buffer onto itself is a no-op.
void copyBounded(char* buffer, const char* text, size_t capacity);

// Gives the whole pages within [from, to) back to the kernel: memory that a
// step of the run is done with, so that it does not stay resident while the
// program runs. Anonymous pages read as zero afterwards.
void dropWholePages(const void* from, const void* to);
// From now on, the stub's long copies into [start, end) use streaming
// stores: for buffers that a thread on another core reads next. Filled
// through the cache, their lines would move to that core and back again on
// the next fill, slowing down the thread that fills them. No range when
// start == end; no effect where memcpy is the C library's.
void streamCopiesInto(const void* start, const void* end);

// Sets environment variable name to value, leaving no other copy of it: a
// caller's raw environment may hold a name twice, and setenv replaces only
// the first copy while the program may read another (a shell, the last).
void replaceEnv(const char* name, const char* value);
// replaceEnv with value formatted with "%ld".
void setEnvNumber(const char* name, int64_t value);
