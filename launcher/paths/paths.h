// Runtime paths: expanding specs, path templates with keys in braces such as
// "{CACHE_DIR}/vandolin/{PID}", and where the launcher's own executable lies.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expands spec into output (capacity bytes, terminator included). Returns
// false on an unknown or empty key, a literal that does not fit, a missing
// home directory or an empty launcher path; aborts on a value that does not
// fit or an invalid TAVRIN_ONEFILE_PARENT.
// Also false on a '}' with no key open and on a key name that reaches
// keyNameCapacity characters: no spec that means something contains either.
bool expandRuntimeSpec(char* output, const char* spec, size_t capacity);

// How a user moves the extraction directory that spec names elsewhere, to
// complete "...; <advice>.": the variable of the key it starts with.
const char* relocationAdvice(const char* spec);

// The text of the /proc/self/exe link, cached; aborts when it cannot be read.
const char* launcherExecutablePath();
// A cached copy of launcherExecutablePath().
const char* launcherPath();
// dirname() of path in a static buffer, valid until the next call.
const char* launcherDirectory(const char* path);

// The pieces of expansion that tests check at their boundaries.

// Returns only when text is present, non-empty and all ASCII digits.
void requireDecimalDigits(const char* text);
// Returns only when text is present and can stand inside a path component:
// not empty, "." or "..", and without '/'. For the values of {RANDOM},
// {TIME_US} and {TIME} taken over from the environment.
void requireNamePiece(const char* text);
// The fallback for /dev/urandom: xorshift32 (13, 17, 5) from seed (0 -> 1),
// one byte per step from the low 8 bits of the state.
void fallbackRandomBytes(uint32_t seed, unsigned char bytes[8]);
// base64url of the 8 bytes, no padding: 11 characters and a terminator.
void encodeRandomToken(const unsigned char bytes[8], char token[12]);

// Test seams: read the random bytes from path instead of /dev/urandom
// (nullptr restores it); make the path caches hold path as if
// /proc/self/exe had said so (nullptr clears them).
void setRandomDeviceForTesting(const char* path);
void setLauncherExecutablePathForTesting(const char* path);
