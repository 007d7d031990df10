#include "extraction_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.h"

namespace {

// The directory this run made, empty until it exists.
char madeDirectory[pathCapacity];
const char* targetDirectory = "";

}  // namespace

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
// Makes every missing ancestor of path, mode 0700; false when one cannot be
// made.
static bool makeAncestors(const char* path) {
  char ancestor[pathCapacity];
  copyBounded(ancestor, path, pathCapacity);
  char* last = strrchr(ancestor, '/');
  if (last == nullptr || last == ancestor) return true;
  *last = '\0';
  for (char* slash = strchr(ancestor + 1, '/');; slash = strchr(slash + 1, '/')) {
    if (slash != nullptr) *slash = '\0';
    if (mkdir(ancestor, 0700) != 0 && errno != EEXIST) return false;
    if (slash == nullptr) return true;
    *slash = '/';
  }
}

void prepareExtractionDirectory(const char* path) {
  targetDirectory = path;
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
    makeAncestors(targetDirectory);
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
  copyBounded(madeDirectory, targetDirectory, pathCapacity);
}

void removeExtractionDirectory() {
  if (madeDirectory[0] == '\0') return;
  purgeTree(madeDirectory);
  madeDirectory[0] = '\0';
}

