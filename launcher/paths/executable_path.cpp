#include "paths.h"

#include <libgen.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include "support.h"

// One byte more than a path buffer: a copy of any text the link can yield
// fits with room to spare.
static constexpr size_t launcherPathCapacity = pathCapacity + 1;

static char executablePathCache[pathCapacity];
static char launcherPathCache[launcherPathCapacity];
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

const char* launcherPath() {
  if (launcherPathCache[0] == '\0') {
    copyBounded(launcherPathCache, launcherExecutablePath(), launcherPathCapacity);
  }
  return launcherPathCache;
}

const char* launcherDirectory(const char* path) {
  copyBounded(directoryBuffer, path, launcherPathCapacity);
  return dirname(directoryBuffer);
}

void setLauncherExecutablePathForTesting(const char* path) {
  memset(executablePathCache, 0, sizeof executablePathCache);
  memset(launcherPathCache, 0, sizeof launcherPathCache);
  memset(directoryBuffer, 0, sizeof directoryBuffer);
  if (path != nullptr) copyBounded(executablePathCache, path, sizeof executablePathCache);
}
