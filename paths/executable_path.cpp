#include "paths/executable_path.h"
#include <cstdlib>
// TODO(paths): not yet built.
const char* launcherExecutablePath() { abort(); }
const char* launcherPath(bool) { abort(); }
const char* launcherDirectory(const char*) { abort(); }
void setLauncherExecutablePathForTesting(const char*) { abort(); }
