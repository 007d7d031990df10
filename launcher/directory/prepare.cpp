#include "extraction_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cycle_counter.h"
#include "support.h"
#include "launcher_messages.h"

namespace {

// A run's directory <name> is marked by the file .<name><markSuffix> beside
// it, made before the directory and removed after it. It holds a record
// from the moment it has its name: that the directory is about to be made,
// then the directory made. An exclusive flock on the mark says the run is
// alive; the program inherits the descriptor, so the lock lasts as long as
// the program, even when the launcher itself is killed. The mark lives
// beside the directory so that the program's own tree stays exactly as
// packed.
constexpr const char* markSuffix = stubformat::runMarkSuffix;
// Runs that share a path take <path>.1, <path>.2, ...: the first free one,
// so that no number of simultaneous runs a user could start runs out.
constexpr int siblingLimit = 1000000;
// Times a run tries one name again after a race with another run.
constexpr int raceLimit = 16;
// The sweep removes at most this many dead runs' trees per run, so that
// the launcher is free soon after the program has ended; the next run's
// sweep takes the rest.
constexpr int sweepRemovalLimit = 8;

const char* targetDirectory = "";  // as expanded, for messages
char directoryPath[pathCapacity];  // where this run extracts: the target or a sibling
char parentPath[pathCapacity];
char directoryName[pathCapacity];
char markName[pathCapacity];
int parentFd = -1;
int directoryFd = -1;
int markFd = -1;
int unnamedMark = -1;  // made for a name that was taken, for the next one
const char* targetName = "";  // the target's last component
uid_t user;
// How the user moves the place elsewhere, for the lines that refuse it.
const char* advice = "";

}  // namespace

[[noreturn]] static void refuseExtraction(const char* reason) {
  fprintf(stderr, launchermessages::refusingTarget, targetDirectory, reason);
  exit(2);
}

[[noreturn]] static void refuseBecauseOf(const char* offender, const char* reason) {
  fprintf(stderr, launchermessages::refusingTargetBecauseOf, targetDirectory, offender, reason, advice);
  exit(2);
}

static WayWalk way;

// Follows the way to the extraction directory's parent as the kernel would,
// link by link, and checks every directory passed and every link followed
// (tree_guard.h). It stops where the way ends: what is missing there,
// extraction makes. True when the whole way to the parent exists.
static bool checkAncestors() {
  switch (checkWay(targetDirectory, false, user, &way)) {
    case WayVerdict::whole:
      return true;
    case WayVerdict::refused:
      refuseBecauseOf(way.reached, way.reason);
    case WayVerdict::cwdUnreadable:
      refuseExtraction("the working directory cannot be read");
    case WayVerdict::tooLong:
      abort();
    default:
      return false;
  }
}

// Makes every missing ancestor of path, mode 0700; false when one cannot be
// made, with errno and the ancestor in failed.
static bool makeAncestors(const char* path, char* failed) {
  char ancestor[pathCapacity];
  copyBounded(ancestor, path, pathCapacity);
  char* last = strrchr(ancestor, '/');
  if (last == nullptr || last == ancestor) return true;
  *last = '\0';
  for (char* slash = strchr(ancestor + 1, '/');; slash = strchr(slash + 1, '/')) {
    if (slash != nullptr) *slash = '\0';
    if (mkdir(ancestor, 0700) != 0 && errno != EEXIST) {
      copyBounded(failed, ancestor, pathCapacity);
      return false;
    }
    if (slash == nullptr) return true;
    *slash = '/';
  }
}

[[noreturn]] static void failToMake(const char* path, int error) {
  fprintf(stderr, launchermessages::directoryNotCreated, path, strerror(error), advice);
  exit(2);
}

[[noreturn]] static void failToOpen(const char* path, int error) {
  fprintf(stderr, launchermessages::directoryNotOpened, path, strerror(error), advice);
  exit(2);
}

// The mark is a file, not the directory: say so, with the cause.
[[noreturn]] static void failToMark(const char* mark, int error) {
  fprintf(stderr, launchermessages::markNotCreated, parentPath, mark, strerror(error), advice);
  exit(2);
}

// The run clears and removes its directory, so it must name one of its own:
// "." or ".." (or nothing after a last '/') would be a place that exists
// without the run, such as the home directory or its parent.
static void splitTarget() {
  const char* slash = strrchr(targetDirectory, '/');
  const char* last = slash != nullptr ? slash + 1 : targetDirectory;
  if (strcmp(last, "") == 0 || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
    refuseExtraction("its last component must be a name of its own, not '.', '..' or empty");
  }
  targetName = last;
  if (slash == nullptr) {
    copyBounded(parentPath, ".", pathCapacity);
  } else if (slash == targetDirectory) {
    copyBounded(parentPath, "/", pathCapacity);
  } else {
    size_t length = static_cast<size_t>(slash - targetDirectory);
    memcpy(parentPath, targetDirectory, length);
    parentPath[length] = '\0';
  }
}

// Before anything is written: a place where the program cannot run, or too
// small for what will be unpacked, fails now rather than halfway.
static void checkPlace(const struct statvfs& place, uint64_t neededBytes, const char* placeAdvice) {
  if ((place.f_flag & ST_NOEXEC) != 0) {
    fprintf(stderr, launchermessages::placeNoexec, parentPath, placeAdvice);
    exit(2);
  }
  uint64_t available = static_cast<uint64_t>(place.f_bavail) * place.f_frsize;
  if (neededBytes > available) {
    fprintf(stderr, launchermessages::placeTooSmall, parentPath, neededBytes, available, placeAdvice);
    exit(2);
  }
}

enum class Claim { claimed, taken, foreign, retry };

// Why a run passes by, or refuses, what stands at a name it would claim.
static const char* standing(const struct stat& info) {
  return S_ISLNK(info.st_mode)    ? "a symbolic link stands there"
         : !S_ISDIR(info.st_mode) ? "something other than a directory stands there"
         : info.st_uid != user    ? "a directory of another user stands there"
                                  : "a directory that no run made stands there";
}

// Takes name for this run: the mark first, locked and saying that the
// directory is about to be made, then the directory, then the mark's record
// of it. A leftover of a dead run (lock free, and its mark's record names it,
// or it is an empty directory whose mark awaited it) is cleared and reused; a
// live run's directory, and one that no record proves a run's, is passed by;
// anything unmarked at the name is never touched. A run killed at any step
// leaves a mark that proves what it made.
static Claim claim(const char* name, const char** reason) {
  copyBounded(markName, ".", pathCapacity);
  appendBounded(markName, name, pathCapacity);
  appendBounded(markName, markSuffix, pathCapacity);
  const stubformat::MarkRecord awaiting = awaitingRecord();
  int fd = createMark(parentFd, markName, awaiting, LOCK_EX, &unnamedMark);
  bool madeMark = fd >= 0;
  if (!madeMark) {
    // Another run took it as a leftover's mark the moment it was made, or
    // a sweep removed it.
    if (errno == EWOULDBLOCK) return Claim::taken;
    if (errno == ENOENT) return Claim::retry;
    if (errno != EEXIST) failToMark(markName, errno);
    fd = lockUserMark(parentFd, markName, LOCK_EX);
    if (fd < 0 && errno == EWOULDBLOCK) return Claim::taken;
    if (fd < 0 && errno == ENOENT) return Claim::retry;  // removed since the attempt above
  }

  struct stat info;
  if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (fd < 0) {
      *reason = "something that is no mark of a run stands beside it";
      return Claim::foreign;
    }
  } else if (madeMark || fd < 0) {
    // Unmarked until a moment ago: not a run's.
    if (madeMark) unlinkat(parentFd, markName, 0);
    if (fd >= 0) close(fd);
    *reason = standing(info);
    return Claim::foreign;
  } else {
    int treeFd = -1;
    if (markRecordsTree(fd, parentFd, name, &treeFd)) {
      purgeOpenedTreeAt(parentFd, name, treeFd);  // a dead run's leftover
    } else if (!clearAwaitedDirectory(fd, parentFd, name)) {
      // A mark that does not prove it: a mark of another version stays.
      close(fd);
      *reason = standing(info);
      // A directory of the user's own beside a mark of the user's that names
      // nothing: most likely a killed run of an older version. Passed by.
      return !S_ISDIR(info.st_mode) || info.st_uid != user ? Claim::foreign : Claim::taken;
    }
  }
  if (!madeMark) {
    // The old record goes only once what it proved is gone: a tree that
    // could not be cleared (a mount in it) stays proven.
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      close(fd);
      *reason = "it could not be cleared, or it reappeared";
      return Claim::taken;
    }
    if (!writeMarkRecord(fd, awaiting)) {
      int error = errno;
      close(fd);
      failToMark(markName, error);
    }
  }
  if (mkdirat(parentFd, name, 0700) != 0) {
    // The mark awaited a directory that is not the run's: it goes.
    int error = errno;
    unlinkat(parentFd, markName, 0);
    close(fd);
    if (error == EEXIST) {
      *reason = "it could not be cleared, or it reappeared";
      return Claim::taken;
    }
    failToMake(targetDirectory, error);
  }
  directoryFd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  stubformat::MarkRecord made;
  if (directoryFd < 0 || !recordDirectory(directoryFd, 0, &made) || !writeMarkRecord(fd, made)) {
    // Just made and empty: it goes with its mark, as after any failure.
    int error = errno;
    bool opened = directoryFd >= 0;
    unlinkat(parentFd, name, AT_REMOVEDIR);
    unlinkat(parentFd, markName, 0);
    if (opened) failToMark(markName, error);
    fprintf(stderr, launchermessages::madeDirectoryNotOpened, parentPath, name, strerror(error));
    exit(2);
  }
  // The program inherits the lock.
  fcntl(fd, F_SETFD, 0);
  markFd = fd;
  copyBounded(directoryName, name, pathCapacity);
  return Claim::claimed;
}

int openExtractionParent(const char* path, uint64_t neededBytes, const char* placeAdvice) {
  if (parentFd >= 0) {
    struct statvfs place;
    if (neededBytes > 0 && fstatvfs(parentFd, &place) == 0) checkPlace(place, neededBytes, placeAdvice);
    return parentFd;
  }
  targetDirectory = path;
  user = geteuid();
  advice = placeAdvice;
  splitTarget();

  // Before anything is made, so that nothing lands in a place of another
  // user's; and where something was missing, again after, for what appeared
  // in between.
  struct statvfs place;
  if (!checkAncestors()) {
    // The way reached ends in the first component that is missing: what is
    // before it exists, and holds everything that would be made.
    char* missing = strrchr(way.reached, '/');
    if (missing != nullptr) *missing = '\0';
    if (statvfs(way.reached[0] != '\0' ? way.reached : "/", &place) == 0) {
      checkPlace(place, neededBytes, placeAdvice);
    }
    char failed[pathCapacity];
    if (!makeAncestors(targetDirectory, failed)) failToMake(failed, errno);
    if (!checkAncestors()) refuseExtraction("the way to it changed while it was made");
  }
  // From here on the parent is used through this descriptor only, so a
  // directory swapped on the way after the check changes nothing.
  parentFd = open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) failToOpen(parentPath, errno);
  if (fstatvfs(parentFd, &place) == 0) checkPlace(place, neededBytes, placeAdvice);
  return parentFd;
}

const char* extractionParentPath() { return parentPath; }

const char* prepareExtractionDirectory(const char* path, uint64_t neededBytes, const char* placeAdvice) {
  openExtractionParent(path, neededBytes, placeAdvice);
  const char* name = targetName;
  char candidate[pathCapacity];
  copyBounded(candidate, name, pathCapacity);
  int sibling = 0;
  int races = 0;
  while (directoryFd < 0) {
    const char* reason = "";
    Claim result = claim(candidate, &reason);
    if (result == Claim::claimed) break;
    if (result == Claim::retry && ++races < raceLimit) continue;
    races = 0;
    // Something that no run made stands at the path itself: refuse. Beside
    // it, merely pass by.
    if (result == Claim::foreign && sibling == 0) refuseExtraction(reason);
    if (++sibling > siblingLimit) {
      refuseExtraction("a million runs of this program are using it; give each run a name of its own with {PID}");
    }
    char number[16];
    snprintf(number, sizeof number, ".%d", sibling);
    copyBounded(candidate, name, pathCapacity);
    appendBounded(candidate, number, pathCapacity);
  }
  if (unnamedMark >= 0) {
    close(unnamedMark);
    unnamedMark = -1;
  }

  // The target with this run's own last component.
  size_t prefix = static_cast<size_t>(targetName - targetDirectory);
  memcpy(directoryPath, targetDirectory, prefix);
  directoryPath[prefix] = '\0';
  appendBounded(directoryPath, directoryName, pathCapacity);
  return directoryPath;
}

int extractionDirectoryDescriptor() { return directoryFd; }

const char* extractionDirectoryPath() { return directoryPath; }

// A private place is named after the taken one: '.' and 16 hex digits.
constexpr size_t privateSuffixLength = stubformat::privatePlaceSuffixLength;

static bool isPrivatePlace(int holderFd, const char* name) {
  struct stat info;
  return fstatat(holderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user &&
         (info.st_mode & 07777) == 0700;
}

// Another user can see the name once it is made, but not before: it
// cannot be made first.
static void privateSuffix(char suffix[privateSuffixLength + 1]) {
  uint64_t value = 0;
  if (syscall(SYS_getrandom, &value, sizeof value, 0) != static_cast<long>(sizeof value)) {
    value = (reinterpret_cast<uintptr_t>(&value) ^ cycleCounter()) * 0x9e3779b97f4a7c15ULL;
  }
  snprintf(suffix, privateSuffixLength + 1, ".%016llx", static_cast<unsigned long long>(value));
}

const char* avoidTakenParent(const char* path, const char* placeAdvice) {
  static char place[pathCapacity];
  static char moved[pathCapacity];
  copyBounded(place, path, pathCapacity);
  char* last = strrchr(place, '/');
  if (last == nullptr || last == place) return path;
  *last = '\0';
  const char* runName = path + (last - place) + 1;
  user = geteuid();
  struct stat info;
  // A link of the user's own is the user's choice of place, followed and
  // checked as any other way.
  if (lstat(place, &info) != 0 || (info.st_uid == user && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)))) {
    return path;
  }

  // Taken. The way to what holds it is checked as any target's is, before
  // anything is made there; nothing is made in or through the taken name.
  targetDirectory = place;
  advice = placeAdvice;
  if (!checkAncestors()) return path;
  char* slash = strrchr(place, '/');
  if (slash == nullptr) return path;
  *slash = '\0';
  const char* holder = slash == place ? "/" : place;
  const char* takenName = slash + 1;
  size_t takenLength = strlen(takenName);
  int holderFd = open(holder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (holderFd < 0) return path;
  char name[pathCapacity];
  bool found = false;
  // One an earlier run made is used again, so that a later run's sweep
  // finds the leftovers of those killed there.
  int listFd = dup(holderFd);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr && listFd >= 0) close(listFd);
  while (listing != nullptr && !found) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    const char* candidate = entry->d_name;
    if (strncmp(candidate, takenName, takenLength) == 0 && candidate[takenLength] == '.' &&
        strlen(candidate) == takenLength + privateSuffixLength && isPrivatePlace(holderFd, candidate)) {
      copyBounded(name, candidate, pathCapacity);
      found = true;
    }
  }
  if (listing != nullptr) closedir(listing);
  for (int attempt = 0; !found && attempt < 16; ++attempt) {
    char suffix[privateSuffixLength + 1];
    privateSuffix(suffix);
    copyBounded(name, takenName, pathCapacity);
    appendBounded(name, suffix, pathCapacity);
    if (mkdirat(holderFd, name, 0700) == 0) {
      found = isPrivatePlace(holderFd, name);
    } else if (errno != EEXIST) {
      break;
    }
  }
  close(holderFd);
  // Without one, the run goes on to refuse the taken name with its line.
  if (!found) return path;
  copyBounded(moved, slash == place ? "" : place, pathCapacity);
  appendCharBounded(moved, '/', pathCapacity);
  appendBounded(moved, name, pathCapacity);
  appendCharBounded(moved, '/', pathCapacity);
  appendBounded(moved, runName, pathCapacity);
  return moved;
}

void keepExtractionDirectory() {
  if (directoryFd < 0) return;
  close(directoryFd);
  directoryFd = -1;
  unlinkat(parentFd, markName, 0);
  close(markFd);
  markFd = -1;
}

bool moveExtractionDirectory(const char* name) {
  if (syscall(SYS_renameat2, parentFd, directoryName, parentFd, name, renameNoReplace) != 0) return false;
  close(directoryFd);
  directoryFd = -1;
  unlinkat(parentFd, markName, 0);
  close(markFd);
  markFd = -1;
  return true;
}

void removeExtractionDirectory() {
  if (directoryFd < 0) return;
  int treeFd = directoryFd;
  directoryFd = -1;
  if (purgeTreeReleasingHeldFiles(parentFd, directoryName, treeFd, directoryPath) != 0) {
    // A mount left in place has been reported by the walk.
    if (errno != EXDEV) fprintf(stderr, launchermessages::removalFailure, directoryPath, strerror(errno));
    return;  // marked, so that a later run's sweep tries again
  }
  struct stat info;
  if (fstatat(parentFd, directoryName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(parentFd, directoryName, AT_REMOVEDIR) != 0) {
    fprintf(stderr, launchermessages::removalFailure, directoryPath, strerror(errno));
    return;
  }
  unlinkat(parentFd, markName, 0);
  close(markFd);
  markFd = -1;
}

// Removes what the locked mark proves a dead run's at name, then the mark:
// the tree its record names, or an empty directory whose run died before
// recording it. True when a tree was removed.
static bool removeMarkedTree(int markFd, const char* mark, const char* name) {
  struct stat info;
  if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // The directory went before its mark, or never came. A mark of another
    // version stays: only what it holds says that it is a run's own.
    if (errno == ENOENT && markMayGoAlone(markFd)) unlinkat(parentFd, mark, 0);
    return false;
  }
  int treeFd = -1;
  if (!markRecordsTree(markFd, parentFd, name, &treeFd)) {
    if (clearAwaitedDirectory(markFd, parentFd, name)) unlinkat(parentFd, mark, 0);
    return false;
  }
  if (purgeOpenedTreeAt(parentFd, name, treeFd) == 0 && fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    unlinkat(parentFd, mark, 0);
  }
  return true;
}

// A kept tree goes when no run holds it and none has used it for its days;
// its mark goes alone as soon as no tree stands at its name.
static bool sweepKeptTree(const char* mark, const char* name) {
  int fd = lockUserMark(parentFd, mark, LOCK_EX, true);
  if (fd < 0) return false;
  bool removed = false;
  struct stat used;
  struct stat tree;
  if (fstat(fd, &used) == 0) {
    uint32_t days = markKeepDays(fd);
    time_t now = time(nullptr);
    bool due = days != 0 && now - used.st_mtime >= static_cast<time_t>(days) * 86400;
    if (due || fstatat(parentFd, name, &tree, AT_SYMLINK_NOFOLLOW) != 0) removed = removeMarkedTree(fd, mark, name);
  }
  close(fd);
  return removed;
}

static bool sweepRunLeftover(const char* mark, const char* name) {
  if (strcmp(name, directoryName) == 0) return false;
  int fd = lockUserMark(parentFd, mark, LOCK_EX, true);
  if (fd < 0) return false;
  bool removed = removeMarkedTree(fd, mark, name);
  close(fd);
  return removed;
}

void sweepStaleSiblings() {
  if (parentFd < 0) return;
  int listFd = openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* listing = fdopendir(listFd);
  if (listing == nullptr) {
    close(listFd);
    return;
  }
  // Every entry is read (names only, which is cheap), so that no leftover
  // hides behind many others; only the removals are bounded, and those done
  // are gone when the next sweep reads past them.
  int removals = 0;
  char name[pathCapacity];
  while (const dirent* entry = readdir(listing)) {
    const char* mark = entry->d_name;
    if (mark[0] != '.') continue;
    bool removed = markedTreeName(mark, stubformat::keptMarkSuffix, name, sizeof name)
                       ? sweepKeptTree(mark, name)
                       : markedTreeName(mark, markSuffix, name, sizeof name) && sweepRunLeftover(mark, name);
    if (removed && ++removals == sweepRemovalLimit) break;
  }
  closedir(listing);
}
