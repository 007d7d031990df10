#include "paths/executable_path.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "launcher/support.h"

// One byte more than a path buffer: a copy of any text the link can yield
// fits with room to spare.
static constexpr size_t launcherPathCapacity = pathCapacity + 1;

static char executablePathCache[pathCapacity];
static char plainLauncherPathCache[launcherPathCapacity];
static char resolvedLauncherPathCache[launcherPathCapacity];
static char directoryBuffer[launcherPathCapacity];

const char* launcherExecutablePath() {
  if (executablePathCache[0] != '\0') return executablePathCache;
  // readlink does not terminate; the zeroed last byte does, and a longer
  // link text is simply cut.
  memset(executablePathCache, 0, sizeof executablePathCache);
  if (readlink("/proc/self/exe", executablePathCache, sizeof executablePathCache - 1) < 0) {
    abort();
  }
  return executablePathCache;
}

const char* launcherPath(bool resolve) {
  char* cache = resolve ? resolvedLauncherPathCache : plainLauncherPathCache;
  if (cache[0] != '\0') return cache;
  copyBounded(cache, launcherExecutablePath(), launcherPathCapacity);
  if (resolve) {
    char resolved[pathCapacity];
    if (realpath(cache, resolved) == nullptr) abort();
    copyBounded(cache, resolved, launcherPathCapacity);
  }
  return cache;
}

const char* launcherDirectory(const char* path) {
  copyBounded(directoryBuffer, path, launcherPathCapacity);
  return dirname(directoryBuffer);
}

void setLauncherExecutablePathForTesting(const char* path) {
  memset(executablePathCache, 0, sizeof executablePathCache);
  memset(plainLauncherPathCache, 0, sizeof plainLauncherPathCache);
  memset(resolvedLauncherPathCache, 0, sizeof resolvedLauncherPathCache);
  memset(directoryBuffer, 0, sizeof directoryBuffer);
  if (path != nullptr) copyBounded(executablePathCache, path, sizeof executablePathCache);
}
