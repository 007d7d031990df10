// Where the launcher's own executable lies, read once from /proc/self/exe.
#pragma once

// The text of the /proc/self/exe link, cached; aborts when it cannot be read.
const char* launcherExecutablePath();
// A cached copy of launcherExecutablePath(); with resolve, the realpath of it.
const char* launcherPath(bool resolve);
// dirname() of path in a static buffer, valid until the next call.
const char* launcherDirectory(const char* path);

// Test seam: make the caches hold path as if /proc/self/exe had said so
// (nullptr clears them so the next call reads the link again).
void setLauncherExecutablePathForTesting(const char* path);
