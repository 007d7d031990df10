// Writing the decoded entry stream below targetDirectory.
#pragma once

#include <cstdint>

#include "launcher/support.h"

inline constexpr int createdDirCapacity = 1024;
inline constexpr uint64_t extractChunkSize = 32768;
inline constexpr int entryNameCapacity = 1024;

// Directories known to exist during this run; entries are never freed.
struct CreatedDirCache {
  char* paths[createdDirCapacity];
  int32_t count;
};
extern CreatedDirCache createdDirCache;

// Path of the first record, the program to run; empty until it is read.
extern char childProgramPath[pathCapacity];

// Reads records until the end marker and writes them below targetDirectory.
// Every failure ends the process.
void extractPayload();
bool makeParentDirs(const char* path);
bool makeDirOnce(const char* path);
