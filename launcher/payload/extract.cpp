#include "payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attached_format.h"
#include "support.h"

namespace {

constexpr uint64_t extractChunkSize = 32768;
constexpr size_t entryNameCapacity = attachedformat::entryTextCapacity;
// Open directories of the current entry's parent, top down.
constexpr int openDirectoryCapacity = 128;

// The directories of the last entry's parent, kept open from the top down:
// entries come directory by directory, so the next entry mostly shares them,
// and none is looked up by path again.
struct OpenDirectories {
  char parent[entryNameCapacity];  // the parent's name relative to the top
  size_t ends[openDirectoryCapacity];  // where each component ends in parent
  int fds[openDirectoryCapacity];
  int depth;
};

OpenDirectories openDirectories;
char childProgramPath[pathCapacity];
int topFd = -1;
void (*checkPoint)();

char entryName[entryNameCapacity];
char entryPath[pathCapacity];
unsigned char chunkBuffer[extractChunkSize];

}  // namespace

static bool isOwnComponent(const char* start, size_t length) {
  return length > 0 && !(length == 1 && start[0] == '.') && !(length == 2 && start[0] == '.' && start[1] == '.');
}

[[noreturn]] static void failEntry(int error) {
  errno = error;
  failOpenForWriting(entryPath);
}

// The directory that holds the entry named name, made where missing (mode
// 0700), opened without following links; returns it and sets *base to the
// entry's last component. A name that could leave the top (absolute, or with
// an empty, "." or ".." component) fails like an entry that cannot be opened.
static int parentOf(const char* name, const char** base) {
  const char* slash = strrchr(name, '/');
  *base = slash != nullptr ? slash + 1 : name;
  if (!isOwnComponent(*base, strlen(*base))) failEntry(EINVAL);
  size_t parentLength = slash != nullptr ? static_cast<size_t>(slash - name) : 0;

  OpenDirectories& open = openDirectories;
  // Keep the directories that the last parent shares with this one.
  int kept = 0;
  while (kept < open.depth) {
    size_t end = open.ends[kept];
    if (end > parentLength || memcmp(open.parent, name, end) != 0 ||
        (end < parentLength && name[end] != '/')) {
      break;
    }
    ++kept;
  }
  while (open.depth > kept) close(open.fds[--open.depth]);

  size_t start = kept == 0 ? 0 : open.ends[kept - 1] + 1;
  memcpy(open.parent, name, parentLength);
  open.parent[parentLength] = '\0';
  while (start < parentLength) {
    const char* component = open.parent + start;
    const char* next = strchr(component, '/');
    size_t length = next != nullptr ? static_cast<size_t>(next - component) : strlen(component);
    if (!isOwnComponent(component, length)) failEntry(EINVAL);
    if (open.depth == openDirectoryCapacity) failEntry(ENAMETOOLONG);
    open.parent[start + length] = '\0';
    int at = open.depth == 0 ? topFd : open.fds[open.depth - 1];
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(at, component, flags);
    if (fd < 0 && errno == ENOENT && (mkdirat(at, component, 0700) == 0 || errno == EEXIST)) {
      fd = openat(at, component, flags);
    }
    if (fd < 0) failEntry(errno);
    if (next != nullptr) open.parent[start + length] = '/';
    open.fds[open.depth] = fd;
    open.ends[open.depth] = start + length;
    ++open.depth;
    start += length + 1;
  }
  return open.depth == 0 ? topFd : open.fds[open.depth - 1];
}

// Reads a zero-terminated name or link target into entryName.
static void readEntryText() {
  for (size_t length = 0; length < entryNameCapacity; ++length) {
    readPayloadBytes(entryName + length, 1);
    if (entryName[length] == '\0') return;
  }
  runFailureCleanup();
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

static void writeSymlink(const char* name) {
  const char* base;
  int parentFd = parentOf(name, &base);
  readEntryText();
  // A later record of the same name replaces an earlier one.
  unlinkat(parentFd, base, 0);
  if (symlinkat(entryName, parentFd, base) != 0) failOpenForWriting(entryPath);
}

static void writeRegularFile(const char* name, unsigned char flags) {
  uint64_t remaining = readSize();
  const char* base;
  int parentFd = parentOf(name, &base);
  constexpr int flagsForNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, base, flagsForNew, 0666);
  // A later record of the same name replaces an earlier one; never a
  // directory, and never through a link.
  if (fd < 0 && errno == EEXIST && unlinkat(parentFd, base, 0) == 0) fd = openat(parentFd, base, flagsForNew, 0666);
  if (fd < 0) failOpenForWriting(entryPath);
  while (remaining > 0) {
    checkPoint();
    uint64_t chunk = remaining < extractChunkSize ? remaining : extractChunkSize;
    readPayloadBytes(chunkBuffer, chunk);
    for (uint64_t written = 0; written < chunk;) {
      ssize_t result = write(fd, chunkBuffer + written, chunk - written);
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) failUnpack();
      written += static_cast<uint64_t>(result);
    }
    remaining -= chunk;
  }
  if (flags & attachedformat::entryExecutable) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      reportErrno("fstat", errno);
    } else if (fchmod(fd, attachedformat::executableMode(info.st_mode)) != 0) {
      reportErrno("fchmod", errno);
    }
  }
  if (close(fd) != 0) failUnpack();
}

const char* extractPayload(int directoryFd, const char* directory, void (*checkPointBetweenWrites)()) {
  topFd = directoryFd;
  checkPoint = checkPointBetweenWrites;
  static char name[entryNameCapacity];
  for (;;) {
    checkPoint();
    readEntryText();
    if (entryName[0] == '\0') break;
    memcpy(name, entryName, sizeof name);

    // For messages and the program's path; the writes go through topFd.
    if (strlen(directory) + 1 + strlen(name) >= pathCapacity) {
      errno = ENAMETOOLONG;
      failUnpack();
    }
    entryPath[0] = '\0';
    appendBounded(entryPath, directory, pathCapacity);
    appendCharBounded(entryPath, '/', pathCapacity);
    appendBounded(entryPath, name, pathCapacity);
    if (childProgramPath[0] == '\0') appendBounded(childProgramPath, entryPath, pathCapacity);

    unsigned char flags;
    readPayloadBytes(&flags, 1);
    if (flags & attachedformat::entrySymlink) {
      writeSymlink(name);
    } else {
      writeRegularFile(name, flags);
    }
  }
  while (openDirectories.depth > 0) close(openDirectories.fds[--openDirectories.depth]);
  return childProgramPath;
}
