/*
 * Each function here ignores its arguments and ends the process through abort().
 */
#include "paths/runtime_spec.h"
#include <cstdlib>
// TODO(paths): not yet built.
bool expandRuntimeSpec(char*, const char*, size_t) { abort(); }
void requireDecimalDigits(const char*) { abort(); }
void fallbackRandomBytes(uint32_t, unsigned char*) { abort(); }
