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
#include "launcher_messages.h"

namespace {

// How long a run waits, in steps of 10 ms, for a sweep or a cleaner that
// holds the tree's mark before it unpacks a tree of its own instead.
constexpr int exclusiveWaitSteps = 100;

const stubformat::Descriptor& descriptor = vandolinStub.descriptor;
const char* treeName = "";
char markName[stubformat::treeNameCapacity + 32];
char programPath[pathCapacity];
char treePath[pathCapacity];
int parentFd = -1;
void (*checkPoint)();
const char* (*extractFresh)();
bool unpacked;  // the attached data is read once per run
// The tree this run unpacked names the kept tree's path in its rooms, so it
// runs only from there.
bool roomsNameKeptTree;
const char* unpackedProgram;
const char* runDirectory = "";

}  // namespace

bool keepsExtractedTree() { return (descriptor.flags & stubformat::keepTree) != 0; }

static const unsigned char* manifest() {
  uintptr_t base = reinterpret_cast<uintptr_t>(&descriptor);
  return reinterpret_cast<const unsigned char*>(base + static_cast<uintptr_t>(descriptor.manifestOffset));
}

[[noreturn]] static void failKeptTree(const char* reason) {
  failLine(launchermessages::keptTreeUnusable, treePath, reason);
}

// The mark, locked shared. -1 with errno ENOENT when there is none, EPERM
// when something that is no mark of this user's stands there, EWOULDBLOCK
// when a sweep, a cleaner or a run that puts its tree in place still holds
// it after a while.
static int takeMark() {
  for (int step = 0;; ++step) {
    int fd = lockUserMark(parentFd, markName, LOCK_SH);
    if (fd >= 0 || errno != EWOULDBLOCK || step == exclusiveWaitSteps) return fd;
    checkPoint();
    usleep(10000);
  }
}

// A new mark that records the tree this run unpacked, locked exclusively
// until the tree is in place; -1 when another run made one first.
static int makeMark() {
  stubformat::MarkRecord record;
  int fd = -1;
  if (recordDirectory(extractionDirectoryDescriptor(), descriptor.keepDays, &record)) {
    int unnamed = -1;
    fd = createMark(parentFd, markName, record, LOCK_EX, &unnamed);
    int error = errno;
    if (unnamed >= 0) close(unnamed);
    if (fd < 0 && (error == EEXIST || error == EWOULDBLOCK || error == ENOENT)) return -1;
    errno = error;
  }
  if (fd < 0) failKeptTree(strerror(errno));
  return fd;
}

// foreign: something that is no directory of this user's stands there.
enum class TreeState { usable, missing, damaged, foreign };

static TreeState checkTree() {
  int treeFd = openat(parentFd, treeName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (treeFd < 0) return errno == ENOENT ? TreeState::missing : TreeState::foreign;
  struct stat info;
  if (fstat(treeFd, &info) != 0 || info.st_uid != geteuid()) {
    close(treeFd);
    return TreeState::foreign;
  }
  bool contents = (descriptor.flags & stubformat::verifyContents) != 0;
  // A tree that matches may be used, but only a record its builder wrote
  // lets anyone remove it: a directory of the user's that happens to hold
  // the program's files, beside files of their own, is not to be adopted.
  bool usable = treeMatchesManifest(treeFd, manifest(), descriptor.manifestLength, contents, checkPoint);
  close(treeFd);
  return usable ? TreeState::usable : TreeState::damaged;
}

// The run uses the tree: the stamp of this use, the lock for the program.
static const char* enter(int markFd) {
  runDirectory = treePath;
  futimens(markFd, nullptr);
  fcntl(markFd, F_SETFD, 0);
  return programPath;
}

// Renames the tree this run unpacked into place, under the mark that this
// run holds exclusively and that records the tree already, so that a run
// killed on either side of the rename leaves a mark that proves the tree.
// False when something stands there already (this run's tree stays claimed,
// for the caller to use or remove).
static bool moveIntoPlace(int markFd) {
  if (!moveExtractionDirectory(treeName)) {
    if (errno != EEXIST && errno != ENOTEMPTY) failKeptTree(strerror(errno));
    return false;
  }
  // Stamped before the lock is shared, so that no sweep takes it for unused
  // in between.
  futimens(markFd, nullptr);
  flock(markFd, LOCK_SH);
  return true;
}

// forKeptTree: the tree is to be moved into place, so its rooms name the
// kept tree's path; otherwise the run uses it where it is unpacked.
static void unpackOnce(bool forKeptTree) {
  unpacked = true;
  roomsNameKeptTree = forKeptTree && treeRooms() != 0;
  setRoomDirectory(forKeptTree ? treePath : nullptr);
  unpackedProgram = extractFresh();
  runDirectory = extractionDirectoryPath();
}

// A damaged or vanished tree is replaced only when no other run holds it, so
// that a program running in it keeps its files; and only when its mark
// proves it this user's run's. True when the tree was replaced: the run
// then holds the mark shared.
static bool replaceTree(int* markFd, TreeState state) {
  close(*markFd);
  *markFd = lockUserMark(parentFd, markName, LOCK_EX);
  if (*markFd < 0) return false;
  int treeFd = -1;
  struct stat gone;
  if (state == TreeState::damaged &&
      (!markRecordsTree(*markFd, parentFd, treeName, &treeFd) ||
       purgeOpenedTreeAt(parentFd, treeName, treeFd, treePath) != 0 ||
       fstatat(parentFd, treeName, &gone, AT_SYMLINK_NOFOLLOW) == 0)) {
    close(*markFd);
    *markFd = -1;
    return false;
  }
  if (!unpacked) unpackOnce(true);
  stubformat::MarkRecord record;
  if (!recordDirectory(extractionDirectoryDescriptor(), descriptor.keepDays, &record) ||
      !writeMarkRecord(*markFd, record)) {
    failKeptTree(strerror(errno));
  }
  if (moveIntoPlace(*markFd)) return true;
  // Something came to the tree's name meanwhile: the mark, which records
  // this run's tree, goes; the run uses the tree it unpacked.
  unlinkat(parentFd, markName, 0);
  close(*markFd);
  *markFd = -1;
  return false;
}

const char* enterKeptTree(const char* target, const char* placeAdvice, void (*checkPointBetweenEntries)(),
                          const char* (*extractForThisRun)()) {
  checkPoint = checkPointBetweenEntries;
  extractFresh = extractForThisRun;
  treeName = descriptor.treeName;
  size_t nameLength = strnlen(treeName, sizeof descriptor.treeName);
  const char* program = manifestMainProgram(manifest(), descriptor.manifestLength);
  if (nameLength == 0 || nameLength == sizeof descriptor.treeName || strchr(treeName, '/') != nullptr ||
      treeName[0] == '.' || program == nullptr) {
    failPlain(launchermessages::headerMissing);
  }
  parentFd = openExtractionParent(target, 0, placeAdvice);
  snprintf(markName, sizeof markName, ".%s%s", treeName, stubformat::keptMarkSuffix);
  copyBounded(treePath, extractionParentPath(), pathCapacity);
  appendCharBounded(treePath, '/', pathCapacity);
  appendBounded(treePath, treeName, pathCapacity);
  copyBounded(programPath, treePath, pathCapacity);
  appendCharBounded(programPath, '/', pathCapacity);
  appendBounded(programPath, program, pathCapacity);

  checkPoint();
  int markFd = takeMark();
  if (markFd < 0 && errno == ENOENT) {
    // The first run. The mark comes after the tree is unpacked, so that an
    // interrupted first run leaves only what its own run's mark proves; a
    // first run that was quicker has made it meanwhile, and its tree is used.
    unpackOnce(true);
    markFd = makeMark();
    if (markFd >= 0) {
      if (moveIntoPlace(markFd)) return enter(markFd);
      // Something that no run of this program made stands at the tree's
      // name: it stays as it is, and the mark, which records this run's
      // tree, goes. A tree that matches may be used all the same.
      unlinkat(parentFd, markName, 0);
      if (checkTree() == TreeState::usable) {
        removeExtractionDirectory();
        return enter(markFd);
      }
      close(markFd);
      markFd = -1;
    } else {
      // Another run's mark; it may still be renaming its tree into place.
      markFd = takeMark();
    }
  }
  if (markFd >= 0) {
    TreeState state = checkTree();
    if (state == TreeState::usable) {
      // A run that unpacked as well removes its own.
      removeExtractionDirectory();
      return enter(markFd);
    }
    if (state != TreeState::foreign && replaceTree(&markFd, state)) return enter(markFd);
    if (markFd >= 0) close(markFd);
  }
  // The kept tree cannot be used now (another run holds a damaged one, a
  // sweep is removing it, something not this user's stands there): this run
  // unpacks a tree of its own, removed at its end, as a run without --reuse
  // does.
  if (!unpacked) unpackOnce(false);
  if (extractionDirectoryDescriptor() < 0) failKeptTree("other runs keep changing it");
  // Its executables and scripts would start the kept tree's interpreters,
  // which are not there, or not this program's.
  if (roomsNameKeptTree) failKeptTree("it cannot be put in place now, and the program starts only from there");
  return unpackedProgram;
}

const char* keptRunDirectory() { return runDirectory; }
