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

[[noreturn]] static void refuseExtraction(const char* reason) {
  fprintf(stderr, "Error, refusing to extract to '%s': %s.\n", targetDirectory, reason);
  exit(2);
}

[[noreturn]] static void refuseBecauseOf(const char* offender, const char* reason) {
  fprintf(stderr, "Error, refusing to extract to '%s': '%s' %s.\n", targetDirectory, offender, reason);
  exit(2);
}

// Whoever may change a directory on the way, or a link followed on it, could
// swap the extraction directory under us: only the user and root may, and a
// directory of root's that everybody may write to must be sticky.
static void checkOnTheWay(const char* path, const struct stat& info, uid_t user) {
  if (info.st_uid != user && info.st_uid != 0) refuseBecauseOf(path, "belongs to another user");
  if (S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_IWOTH) != 0 &&
      (info.st_mode & S_ISVTX) == 0) {
    refuseBecauseOf(path, "is writable by all users and not sticky");
  }
}

static char walkPending[pathCapacity];
static char walkResolved[pathCapacity];
static char walkScratch[pathCapacity];

// Follows the way to the extraction directory's parent as the kernel would,
// link by link, and checks every directory passed and every link followed.
// It stops where the way ends: what is missing there, extraction makes.
// True when the whole way to the parent exists.
static bool checkAncestors(uid_t user) {
  constexpr int linkLimit = 40;  // as the kernel's; beyond it mkdir fails anyway
  walkPending[0] = '\0';
  if (targetDirectory[0] != '/') {
    if (getcwd(walkPending, sizeof walkPending) == nullptr) return false;
    appendCharBounded(walkPending, '/', pathCapacity);
  }
  appendBounded(walkPending, targetDirectory, pathCapacity);
  char* last = strrchr(walkPending, '/');
  last[0] = '\0';  // the way to the parent only

  struct stat info;
  if (stat("/", &info) == 0) checkOnTheWay("/", info, user);
  walkResolved[0] = '\0';  // the root
  int links = 0;
  const char* rest = walkPending;
  while (*rest != '\0') {
    while (*rest == '/') ++rest;
    const char* end = rest;
    while (*end != '\0' && *end != '/') ++end;
    size_t length = static_cast<size_t>(end - rest);
    if (length == 0) break;
    if (length == 1 && rest[0] == '.') {
      rest = end;
      continue;
    }
    if (length == 2 && rest[0] == '.' && rest[1] == '.') {
      char* slash = strrchr(walkResolved, '/');
      if (slash != nullptr) *slash = '\0';
      rest = end;
      continue;
    }
    size_t base = strlen(walkResolved);
    appendCharBounded(walkResolved, '/', pathCapacity);
    if (base + 1 + length >= pathCapacity) abort();
    memcpy(walkResolved + base + 1, rest, length);
    walkResolved[base + 1 + length] = '\0';
    if (lstat(walkResolved, &info) != 0) return false;
    checkOnTheWay(walkResolved, info, user);
    if (S_ISDIR(info.st_mode)) {
      rest = end;
      continue;
    }
    if (!S_ISLNK(info.st_mode) || ++links > linkLimit) return false;
    ssize_t got = readlink(walkResolved, walkScratch, sizeof walkScratch - 1);
    if (got <= 0) return false;
    walkScratch[got] = '\0';
    walkResolved[base] = '\0';  // the link's own directory
    if (walkScratch[0] == '/') walkResolved[0] = '\0';
    appendBounded(walkScratch, end, pathCapacity);  // the link's text, then what was left
    copyBounded(walkPending, walkScratch, pathCapacity);
    rest = walkPending;
  }
  return true;
}

// Every run extracts into a directory it made itself: a leftover of an
// earlier run with the same process id could hold links that lead writes
// outside, and a shared place could hold a tree planted by someone else.
static void prepareExtractionDirectory() {
  // The run clears and removes its directory, so it must name one of its
  // own: "." or ".." (or nothing after a last '/') would be a place that
  // exists without the run, such as the home directory or its parent.
  const char* slash = strrchr(targetDirectory, '/');
  const char* last = slash != nullptr ? slash + 1 : targetDirectory;
  if (strcmp(last, "") == 0 || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
    refuseExtraction("its last component must be a name of its own, not '.', '..' or empty");
  }

  const uid_t user = geteuid();
  // Before anything is made, so that nothing lands in a place of another
  // user's; and where something was missing, again after, for what appeared
  // in between.
  if (!checkAncestors(user)) {
    makeParentDirs(targetDirectory);
    checkAncestors(user);
  }

  struct stat info;
  if (lstat(targetDirectory, &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      refuseExtraction(S_ISLNK(info.st_mode) ? "a symbolic link stands there"
                                             : "something other than a directory stands there");
    }
    if (info.st_uid != user) refuseExtraction("a directory of another user stands there");
    purgeTree(targetDirectory);  // a leftover of an earlier run of ours
  }
  if (mkdir(targetDirectory, 0700) != 0) {
    if (errno == EEXIST) refuseExtraction("it could not be cleared, or it reappeared");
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
