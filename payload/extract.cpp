#include "payload/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child/purge.h"
#include "child/termination.h"
#include "launcher/run_state.h"
#include "payload/payload_stream.h"

CreatedDirCache createdDirCache;
char childProgramPath[pathCapacity];

static char entryName[entryNameCapacity];
static char entryPath[pathCapacity];
static unsigned char chunkBuffer[extractChunkSize];

static constexpr unsigned char entryExecutable = 0x01;
static constexpr unsigned char entrySymlink = 0x02;

static void rememberDir(const char* path) {
  if (createdDirCache.count < createdDirCapacity) {
    // Without a copy the directory is merely probed again next time.
    char* copy = strdup(path);
    if (copy != nullptr) createdDirCache.paths[createdDirCache.count++] = copy;
  }
}

bool makeDirOnce(const char* path) {
  for (int i = 0; i < createdDirCache.count; ++i) {
    if (strcmp(createdDirCache.paths[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  rememberDir(path);
  return true;
}

bool makeParentDirs(const char* path) {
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

[[noreturn]] static void refuseExtraction(const char* path, const char* reason) {
  fprintf(stderr, "Error, refusing to extract to '%s': %s.\n", path, reason);
  exit(2);
}

// Directories above the extraction directory must be the user's own or
// root's, and a root directory that anyone may write to must be sticky:
// otherwise another user could swap the path under us.
static void checkAncestor(const char* path, uid_t user) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return;  // mkdir will report
  if (info.st_uid != user && info.st_uid != 0) {
    refuseExtraction(path, "a directory above it belongs to another user");
  }
  if (info.st_uid == 0 && (info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    refuseExtraction(path, "a directory above it is writable by all users and not sticky");
  }
}

static void checkAncestors(const char* directory, uid_t user) {
  char prefix[pathCapacity] = "";
  appendBounded(prefix, directory, pathCapacity);
  if (prefix[0] != '/') checkAncestor(".", user);
  for (char* cursor = prefix; *cursor != '\0'; ++cursor) {
    if (*cursor != '/') continue;
    if (cursor == prefix) {
      checkAncestor("/", user);
      continue;
    }
    *cursor = '\0';
    checkAncestor(prefix, user);
    *cursor = '/';
  }
}

// Every run extracts into a directory it made itself: a leftover of an
// earlier run with the same process id could hold links that lead writes
// outside, and a shared place could hold a tree planted by someone else.
static void prepareExtractionDirectory() {
  const uid_t user = geteuid();
  makeParentDirs(targetDirectory);
  checkAncestors(targetDirectory, user);

  struct stat info;
  if (lstat(targetDirectory, &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      refuseExtraction(targetDirectory, S_ISLNK(info.st_mode) ? "a symbolic link stands there"
                                                              : "something other than a directory stands there");
    }
    if (info.st_uid != user) {
      refuseExtraction(targetDirectory, "a directory of another user stands there");
    }
    purgeTree(targetDirectory);  // a leftover of an earlier run of ours
  }
  if (mkdir(targetDirectory, 0700) != 0) {
    if (errno == EEXIST) refuseExtraction(targetDirectory, "it could not be cleared or reappeared");
    failOpenForWriting(targetDirectory);
  }
  rememberDir(targetDirectory);
}

// Reads a zero-terminated name or link target into entryName.
static void readEntryText() {
  for (int length = 0; length < entryNameCapacity; ++length) {
    readPayloadBytes(entryName + length, 1);
    if (entryName[length] == '\0') return;
  }
  fprintf(stderr, "Error, attached data holds a name or link target longer than %d bytes.\n",
          entryNameCapacity - 1);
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

// Owner-execute always; group and others get execute where they may read,
// as chmod +x would give it under the same umask.
static void addExecutePermission(FILE* stream) {
  int descriptor = fileno(stream);
  struct stat info;
  if (fstat(descriptor, &info) != 0) {
    reportErrno("fstat", errno);
    return;
  }
  mode_t mode = info.st_mode & 07777;
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (fchmod(descriptor, mode) != 0) reportErrno("fchmod", errno);
}

static void writeRegularFile(unsigned char flags) {
  uint64_t remaining = readSize();
  makeParentDirs(entryPath);
  FILE* stream = fopen(entryPath, "wb");
  if (stream == nullptr) failOpenForWriting(entryPath);
  while (remaining > 0) {
    serviceTerminationRequest();
    uint64_t chunk = remaining < extractChunkSize ? remaining : extractChunkSize;
    readPayloadBytes(chunkBuffer, chunk);
    if (fwrite(chunkBuffer, 1, chunk, stream) != chunk) failUnpack();
    remaining -= chunk;
  }
  if (flags & entryExecutable) addExecutePermission(stream);
  if (fclose(stream) != 0) failUnpack();
}

void extractPayload() {
  prepareExtractionDirectory();
  for (;;) {
    serviceTerminationRequest();
    readEntryText();
    if (entryName[0] == '\0') return;

    entryPath[0] = '\0';
    appendBounded(entryPath, targetDirectory, pathCapacity);
    appendCharBounded(entryPath, '/', pathCapacity);
    appendBounded(entryPath, entryName, pathCapacity);
    if (childProgramPath[0] == '\0') appendBounded(childProgramPath, entryPath, pathCapacity);

    unsigned char flags;
    readPayloadBytes(&flags, 1);
    if (flags & entrySymlink) {
      writeSymlink();
    } else {
      writeRegularFile(flags);
    }
  }
}
