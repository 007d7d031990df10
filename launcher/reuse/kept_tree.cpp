#include "kept_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extraction_directory.h"
#include "payload.h"
#include "support.h"

namespace {

// Times a run looks for the tree again after a race with another run.
constexpr int attemptLimit = 8;

const stubformat::Descriptor& descriptor = vandolinStub.descriptor;
const char* treeName = "";
char markName[stubformat::treeNameCapacity + 32];
char programPath[pathCapacity];
int parentFd = -1;
void (*checkPoint)();

}  // namespace

bool keepsExtractedTree() { return (descriptor.flags & stubformat::keepTree) != 0; }

static const unsigned char* manifest() {
  uintptr_t base = reinterpret_cast<uintptr_t>(&descriptor);
  return reinterpret_cast<const unsigned char*>(base + static_cast<uintptr_t>(descriptor.manifestOffset));
}

[[noreturn]] static void failKeptTree(const char* reason) {
  runFailureCleanup();
  fprintf(stderr, "Error, couldn't use the kept tree '%s/%s': %s.\n", extractionParentPath(), treeName, reason);
  exit(2);
}

// The mark, locked shared; with create, made when missing and given the
// tree's days. -1 when it is missing (without create) or held exclusively
// by a sweep that is about to remove it.
static int takeMark(bool create) {
  for (int attempt = 0; attempt < attemptLimit; ++attempt) {
    int fd = lockUserMark(parentFd, markName, LOCK_SH);
    if (fd >= 0) return fd;
    if (errno == EWOULDBLOCK) {
      // A sweep or a cleaner is looking at the tree; it lets go soon.
      usleep(10000);
      continue;
    }
    if (!create) return -1;
    fd = openat(parentFd, markName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      failKeptTree(strerror(errno));
    }
    char days[16];
    int length = snprintf(days, sizeof days, "%u\n", descriptor.keepDays);
    if (write(fd, days, static_cast<size_t>(length)) != length) failKeptTree(strerror(errno));
    close(fd);
  }
  failKeptTree("its mark keeps changing");
}

enum class TreeState { usable, missing, damaged };

static TreeState checkTree() {
  int treeFd = openat(parentFd, treeName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (treeFd < 0) {
    if (errno == ENOENT) return TreeState::missing;
    failKeptTree("something other than a directory of this user stands there");
  }
  struct stat info;
  if (fstat(treeFd, &info) != 0 || info.st_uid != geteuid()) {
    close(treeFd);
    failKeptTree("it belongs to another user");
  }
  bool contents = (descriptor.flags & stubformat::verifyContents) != 0;
  bool usable = treeMatchesManifest(treeFd, manifest(), descriptor.manifestLength, contents, checkPoint);
  close(treeFd);
  return usable ? TreeState::usable : TreeState::damaged;
}

// A damaged tree is never changed under a program that may still run in
// it: it moves aside with its mark, whose locks those programs hold, and
// becomes a per-run leftover that a sweep removes once they have ended.
static void setAside() {
  char aside[stubformat::treeNameCapacity + 32];
  snprintf(aside, sizeof aside, "%s.%ld.damaged", treeName, static_cast<long>(getpid()));
  if (syscall(SYS_renameat2, parentFd, treeName, parentFd, aside, renameNoReplace) != 0) return;
  char asideMark[sizeof aside + 16];
  snprintf(asideMark, sizeof asideMark, ".%s%s", aside, stubformat::runMarkSuffix);
  if (renameat(parentFd, markName, parentFd, asideMark) != 0) {
    int fd = openat(parentFd, asideMark, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
}

// The run uses the tree: the stamp of this use, the lock for the program.
static const char* enter(int markFd) {
  futimens(markFd, nullptr);
  fcntl(markFd, F_SETFD, 0);
  return programPath;
}

const char* enterKeptTree(const char* target, const char* placeAdvice, void (*checkPointBetweenEntries)(),
                          const char* (*extractFresh)()) {
  checkPoint = checkPointBetweenEntries;
  treeName = descriptor.treeName;
  size_t nameLength = strnlen(treeName, sizeof descriptor.treeName);
  const char* program = manifestMainProgram(manifest(), descriptor.manifestLength);
  if (nameLength == 0 || nameLength == sizeof descriptor.treeName || strchr(treeName, '/') != nullptr ||
      treeName[0] == '.' || program == nullptr) {
    failPlain("Error, couldn't find attached data header.");
  }
  parentFd = openExtractionParent(target, 0, placeAdvice);
  snprintf(markName, sizeof markName, ".%s%s", treeName, stubformat::keptMarkSuffix);
  copyBounded(programPath, extractionParentPath(), pathCapacity);
  appendCharBounded(programPath, '/', pathCapacity);
  appendBounded(programPath, treeName, pathCapacity);
  appendCharBounded(programPath, '/', pathCapacity);
  appendBounded(programPath, program, pathCapacity);

  int markFd = -1;
  bool built = false;
  for (int attempt = 0; attempt < attemptLimit; ++attempt) {
    checkPoint();
    if (markFd < 0) markFd = takeMark(false);
    if (markFd >= 0) {
      TreeState state = checkTree();
      if (state == TreeState::usable) return enter(markFd);
      if (state == TreeState::damaged) {
        if (built) failKeptTree("it changed right after it was made");
        setAside();
        close(markFd);
        markFd = -1;
        continue;
      }
    }
    if (built) failKeptTree("it disappeared right after it was made");
    extractFresh();
    built = true;
    if (markFd < 0) markFd = takeMark(true);
    if (moveExtractionDirectory(treeName)) return enter(markFd);
    if (errno != EEXIST && errno != ENOTEMPTY) failKeptTree(strerror(errno));
    // Another first run was quicker: its tree is used, this one goes.
    removeExtractionDirectory();
  }
  failKeptTree("other runs keep changing it");
}
