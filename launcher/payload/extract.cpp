#include "payload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attached_format.h"
#include "support.h"

namespace {

constexpr int createdDirCapacity = 1024;
constexpr uint64_t extractChunkSize = 32768;
constexpr size_t entryNameCapacity = attachedformat::entryTextCapacity;

// Directories known to exist during this run; entries are never freed.
struct CreatedDirCache {
  char* paths[createdDirCapacity];
  int32_t count;
};

CreatedDirCache createdDirCache;
char childProgramPath[pathCapacity];
const char* targetDirectory;
void (*checkPoint)();

char entryName[entryNameCapacity];
char entryPath[pathCapacity];
unsigned char chunkBuffer[extractChunkSize];

}  // namespace

static void rememberDir(const char* path) {
  if (createdDirCache.count < createdDirCapacity) {
    // Without a copy the directory is merely probed again next time.
    char* copy = strdup(path);
    if (copy != nullptr) createdDirCache.paths[createdDirCache.count++] = copy;
  }
}

static bool makeDirOnce(const char* path) {
  for (int i = 0; i < createdDirCache.count; ++i) {
    if (strcmp(createdDirCache.paths[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  rememberDir(path);
  return true;
}

static bool makeParentDirs(const char* path) {
  char parent[pathCapacity] = "";
  appendBounded(parent, path, pathCapacity);
  char* slash = parent + strlen(parent);
  while (slash > parent && *slash != '/') --slash;
  if (slash == parent) return true;
  *slash = '\0';
  if (makeDirOnce(parent)) return true;
  makeParentDirs(parent);
  return makeDirOnce(parent);
}

// Reads a zero-terminated name or link target into entryName.
static void readEntryText() {
  for (size_t length = 0; length < entryNameCapacity; ++length) {
    readPayloadBytes(entryName + length, 1);
    if (entryName[length] == '\0') return;
  }
  fprintf(stderr, "Error, attached data holds a name or link target longer than %zu bytes.\n",
          attachedformat::maxEntryTextLength);
  exit(2);
}

static uint64_t readSize() {
  unsigned char bytes[8];
  readPayloadBytes(bytes, sizeof bytes);
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | bytes[i];
  return size;
}

static void writeSymlink() {
  readEntryText();
  makeParentDirs(entryPath);
  unlink(entryPath);
  if (symlink(entryName, entryPath) != 0) failOpenForWriting(entryPath);
}

static void addExecutePermission(FILE* stream) {
  int descriptor = fileno(stream);
  struct stat info;
  if (fstat(descriptor, &info) != 0) {
    reportErrno("fstat", errno);
    return;
  }
  if (fchmod(descriptor, attachedformat::executableMode(info.st_mode)) != 0) reportErrno("fchmod", errno);
}

static void writeRegularFile(unsigned char flags) {
  uint64_t remaining = readSize();
  makeParentDirs(entryPath);
  FILE* stream = fopen(entryPath, "wb");
  if (stream == nullptr) failOpenForWriting(entryPath);
  while (remaining > 0) {
    checkPoint();
    uint64_t chunk = remaining < extractChunkSize ? remaining : extractChunkSize;
    readPayloadBytes(chunkBuffer, chunk);
    if (fwrite(chunkBuffer, 1, chunk, stream) != chunk) failUnpack();
    remaining -= chunk;
  }
  if (flags & attachedformat::entryExecutable) addExecutePermission(stream);
  if (fclose(stream) != 0) failUnpack();
}

const char* extractPayload(const char* directory, void (*checkPointBetweenWrites)()) {
  targetDirectory = directory;
  checkPoint = checkPointBetweenWrites;
  rememberDir(directory);
  for (;;) {
    checkPoint();
    readEntryText();
    if (entryName[0] == '\0') return childProgramPath;

    entryPath[0] = '\0';
    appendBounded(entryPath, targetDirectory, pathCapacity);
    appendCharBounded(entryPath, '/', pathCapacity);
    appendBounded(entryPath, entryName, pathCapacity);
    if (childProgramPath[0] == '\0') appendBounded(childProgramPath, entryPath, pathCapacity);

    unsigned char flags;
    readPayloadBytes(&flags, 1);
    if (flags & attachedformat::entrySymlink) {
      writeSymlink();
    } else {
      writeRegularFile(flags);
    }
  }
}
