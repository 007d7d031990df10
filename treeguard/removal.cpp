#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crew.h"
#include "launcher_messages.h"
#include "resources.h"
#include "tree_guard.h"

namespace {

constexpr size_t pathCapacity = attachedformat::pathCapacity;
RemovalHooks hooks;

// The kernel's statx record, which not every C library's headers name.
struct StatxRecord {
  uint32_t mask;
  uint32_t blockSize;
  uint64_t attributes;
  unsigned char unused1[40];
  uint64_t attributesMask;
  unsigned char unused2[72];
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint64_t mountId;
  unsigned char unused3[104];
};
static_assert(sizeof(StatxRecord) == 256 && offsetof(StatxRecord, attributesMask) == 56 &&
              offsetof(StatxRecord, deviceMajor) == 136 && offsetof(StatxRecord, mountId) == 144);
constexpr unsigned statxMountId = 0x1000;
constexpr uint64_t statxMountRoot = 0x2000;
constexpr int emptyPath = 0x1000;  // AT_EMPTY_PATH

// Where a directory lies: its file system and, where the kernel tells, its
// mount, so that a bind mount of the same file system is told apart.
struct Place {
  dev_t device;
  uint64_t mountId;
  bool mountIdKnown;
  bool mountRoot;
};

bool placeOf(int fd, Place* place) {
  StatxRecord record;
  if (syscall(SYS_statx, fd, "", emptyPath, statxMountId, &record) == 0) {
    place->device = makedev(record.deviceMajor, record.deviceMinor);
    place->mountIdKnown = (record.mask & statxMountId) != 0;
    place->mountId = record.mountId;
    place->mountRoot = (record.attributesMask & statxMountRoot) != 0 && (record.attributes & statxMountRoot) != 0;
    return true;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  place->device = info.st_dev;
  place->mountIdKnown = place->mountRoot = false;
  return true;
}

// Whether a directory opened below another lies in another mount: the walk
// must never remove what another file system holds, such as a directory
// bind-mounted into the tree. The device alone only where the kernel names
// no mount: a file system may use several (subvolumes) within one mount.
bool anotherMount(const Place& inner, const Place& outer) {
  if (inner.mountRoot) return true;
  if (inner.mountIdKnown && outer.mountIdKnown) return inner.mountId != outer.mountId;
  return inner.device != outer.device;
}

// The path of the directory being walked, for the one message about a
// mount met on the way; cut short where it does not fit. Each walking thread
// has its own.
thread_local char walkPath[pathCapacity];
thread_local size_t walkPathLength;
bool walkReports;
bool mountMet;
// Directories the walks hold open, and how many they may: a subtree is
// handed over only while the descriptors leave room for another walk.
int walkDirectories;
int walkDirectoryBudget;

size_t enterWalkPath(const char* name) {
  size_t before = walkPathLength;
  size_t length = strlen(name);
  if (before + 1 + length < sizeof walkPath) {
    walkPath[before] = '/';
    memcpy(walkPath + before + 1, name, length + 1);
    walkPathLength = before + 1 + length;
  }
  return before;
}

void leaveWalkPath(size_t before) {
  walkPathLength = before;
  walkPath[before] = '\0';
}

void reportMount(const char* name) {
  if (!__atomic_exchange_n(&mountMet, true, __ATOMIC_RELAXED) && walkReports) {
    size_t before = enterWalkPath(name);
    fprintf(stderr, launchermessages::mountInTree, walkPath);
    leaveWalkPath(before);
  }
}

// Threads that take subtrees off the walk: a directory met while one of
// them waits is handed over whole instead of entered. Its parent then
// usually cannot be removed when the walk gets back to it; a second walk
// takes what is left once every subtree is done.
constexpr unsigned helperCapacity = crewCapacity;
constexpr unsigned subtreeCapacity = 64;
constexpr size_t helperStackSize = 65536;

struct Subtree {
  int parentFd;  // a duplicate, the helper's to close
  Place parentPlace;
  char name[256];
  char path[pathCapacity];
};

// The crew's stop says the walk is done: the helpers finish what is queued,
// then end. Its failure is the first subtree's that failed.
struct WalkHelpers {
  Crew crew;
  Subtree queue[subtreeCapacity];
  unsigned first;
  unsigned count;
  unsigned waiting;  // helpers with nothing to do
  unsigned busy;     // subtrees being removed
  unsigned handOvers;  // also read without the lock
};
WalkHelpers helpers;
unsigned helpersWanted;
alignas(4096) unsigned char helperStacks[helperCapacity][helperStackSize];


}  // namespace

// Opens a directory of the tree, making it accessible first when the
// program took the owner's rights away.
static int openTreeDirectory(int parentFd, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, name, flags);
  if (fd < 0 && errno == EACCES && fchmodat(parentFd, name, 0700, 0) == 0) fd = openat(parentFd, name, flags);
  // Out of descriptors, held files give theirs back: they only speed the
  // removal up.
  if (fd < 0 && errno == EMFILE) {
    // Another walk may have had them given back already.
    if (hooks.giveBackHeldFiles != nullptr) hooks.giveBackHeldFiles(~0u);
    fd = openat(parentFd, name, flags);
  }
  if (fd >= 0) __atomic_add_fetch(&walkDirectories, 1, __ATOMIC_RELAXED);
  return fd;
}

static int removeInside(int directoryFd, const Place& place);
static bool handOver(int directoryFd, const Place& place, const char* name);

// Removes the directory name below parentFd with everything in it. A
// directory that gained entries meanwhile survives; that is not a failure,
// and neither is a mount left in place (it is reported once, at the end).
static int removeDirectory(int parentFd, const Place& parentPlace, const char* name, bool* parentMadeWritable) {
  int fd = openTreeDirectory(parentFd, name);
  if (fd < 0) return -1;
  Place place;
  bool known = placeOf(fd, &place);
  if (!known || anotherMount(place, parentPlace)) {
    int error = errno;
    close(fd);
    __atomic_sub_fetch(&walkDirectories, 1, __ATOMIC_RELAXED);
    if (!known) {
      errno = error;
      return -1;
    }
    reportMount(name);
    return 0;
  }
  size_t before = enterWalkPath(name);
  int inside = removeInside(fd, place);
  __atomic_sub_fetch(&walkDirectories, 1, __ATOMIC_RELAXED);
  leaveWalkPath(before);
  if (inside != 0) return -1;
  if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !*parentMadeWritable) {
    // The parent is a directory the program made read-only.
    *parentMadeWritable = true;
    if (fchmod(parentFd, 0700) == 0 && unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  }
  return errno == ENOTEMPTY || errno == EEXIST ? 0 : -1;
}

// Removes one entry that is not a directory, giving the directory back its
// owner's write bit when the program took it away.
static int removeFile(int directoryFd, const char* name, bool* madeWritable) {
  if (unlinkat(directoryFd, name, 0) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !*madeWritable) {
    *madeWritable = true;
    if (fchmod(directoryFd, 0700) == 0 && unlinkat(directoryFd, name, 0) == 0) return 0;
  }
  return -1;
}

// Removes every entry of the open directory and closes it.
static int removeInside(int directoryFd, const Place& place) {
  DIR* directory = fdopendir(directoryFd);
  if (directory == nullptr) {
    int error = errno;
    close(directoryFd);
    errno = error;
    return -1;
  }
  bool madeWritable = false;
  int result = 0;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        result = -1;
        break;
      }
      isDirectory = S_ISDIR(info.st_mode);
    }
    if (isDirectory && handOver(directoryFd, place, name)) continue;
    if ((isDirectory ? removeDirectory(directoryFd, place, name, &madeWritable)
                     : removeFile(directoryFd, name, &madeWritable)) != 0) {
      result = -1;
      break;
    }
    if (!isDirectory && hooks.releaseHeldFile != nullptr) hooks.releaseHeldFile(entry->d_ino);
  }
  int error = errno;
  closedir(directory);
  errno = error;
  return result;
}

static bool handOver(int directoryFd, const Place& place, const char* name) {
  WalkHelpers& h = helpers;
  if (__atomic_load_n(&h.waiting, __ATOMIC_RELAXED) == 0) return false;
  if (__atomic_load_n(&walkDirectories, __ATOMIC_RELAXED) + 64 > walkDirectoryBudget) return false;
  size_t length = strlen(name);
  if (length >= sizeof h.queue[0].name) return false;
  pthread_mutex_lock(&h.crew.lock);
  bool taken = h.waiting > h.count && h.count < subtreeCapacity;
  if (taken) {
    int parentFd = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    taken = parentFd >= 0;
    if (taken) {
      Subtree& subtree = h.queue[(h.first + h.count++) % subtreeCapacity];
      subtree.parentFd = parentFd;
      subtree.parentPlace = place;
      memcpy(subtree.name, name, length + 1);
      memcpy(subtree.path, walkPath, walkPathLength + 1);
      __atomic_add_fetch(&h.handOvers, 1, __ATOMIC_RELAXED);
      pthread_cond_signal(&h.crew.changed);
    }
  }
  pthread_mutex_unlock(&h.crew.lock);
  return taken;
}

// Removes one subtree from the queue; the lock is held on entry and on
// return.
static void removeSubtree() {
  WalkHelpers& h = helpers;
  Subtree& subtree = h.queue[h.first];
  h.first = (h.first + 1) % subtreeCapacity;
  --h.count;
  ++h.busy;
  int parentFd = subtree.parentFd;
  Place parentPlace = subtree.parentPlace;
  char name[sizeof subtree.name];
  memcpy(name, subtree.name, sizeof name);
  size_t length = strnlen(subtree.path, sizeof walkPath - 1);
  memcpy(walkPath, subtree.path, length);
  walkPath[length] = '\0';
  walkPathLength = length;
  pthread_mutex_unlock(&h.crew.lock);
  bool madeWritable = false;
  int result = removeDirectory(parentFd, parentPlace, name, &madeWritable);
  int error = errno;
  close(parentFd);
  pthread_mutex_lock(&h.crew.lock);
  // Out of descriptors, with other walks each deep in the tree: what is left
  // goes in the second walk, alone.
  if (result != 0 && error != EMFILE) crewFail(h.crew, error != 0 ? error : EIO);
  --h.busy;
  pthread_cond_broadcast(&h.crew.changed);
}

static void* helpRemoving(void*) {
  WalkHelpers& h = helpers;
  pthread_mutex_lock(&h.crew.lock);
  for (;;) {
    if (h.count > 0) {
      removeSubtree();
      continue;
    }
    if (h.crew.stopping) break;
    // Atomic as well: the walk looks at it without the lock.
    __atomic_add_fetch(&h.waiting, 1, __ATOMIC_RELAXED);
    crewWait(h.crew);
    __atomic_sub_fetch(&h.waiting, 1, __ATOMIC_RELAXED);
  }
  pthread_mutex_unlock(&h.crew.lock);
  return nullptr;
}

static void startHelpers() {
  WalkHelpers& h = helpers;
  uint64_t descriptors = descriptorSoftLimit(1024);
  uint64_t taken = (hooks.heldFileCount != nullptr ? hooks.heldFileCount() : 0) + launcherOwnDescriptors;
  walkDirectoryBudget = descriptors > taken ? static_cast<int>(descriptors - taken) : 0;
  walkDirectories = 0;
  h.first = h.count = h.waiting = h.busy = h.handOvers = 0;
  crewBegin(h.crew);
  for (unsigned i = 0; i < helpersWanted; ++i) {
    if (!crewStart(h.crew, helpRemoving, helperStacks[i], helperStackSize)) break;
  }
}

// Takes subtrees too until all are done, then stops the helpers: 0, or the
// errno of the first subtree that failed.
static int finishHelpers() {
  WalkHelpers& h = helpers;
  if (h.crew.started == 0) return 0;
  pthread_mutex_lock(&h.crew.lock);
  for (;;) {
    if (h.count > 0) {
      removeSubtree();
      continue;
    }
    if (h.busy == 0) break;
    crewWait(h.crew);
  }
  pthread_mutex_unlock(&h.crew.lock);
  crewStop(h.crew);
  crewJoin(h.crew);
  return h.crew.failed ? h.crew.failureErrno : 0;
}

void setRemovalHooks(const RemovalHooks& given) { hooks = given; }

unsigned removalHandOvers() { return __atomic_load_n(&helpers.handOvers, __ATOMIC_RELAXED); }

void shareRemoval(unsigned threads) {
  helpersWanted = threads <= 1 ? 0 : threads - 1 > helperCapacity ? helperCapacity : threads - 1;
}

static int purgeOpened(int parentFd, const char* name, int treeFd, const char* shownPath, bool withHelpers) {
  walkReports = shownPath != nullptr;
  mountMet = false;
  walkPathLength = 0;
  walkPath[0] = '\0';
  if (shownPath != nullptr) {
    size_t length = strnlen(shownPath, sizeof walkPath - 1);
    memcpy(walkPath, shownPath, length);
    walkPath[length] = '\0';
    walkPathLength = length;
  }
  Place outer;
  Place place;
  if (!placeOf(parentFd, &outer) || !placeOf(treeFd, &place)) {
    int error = errno;
    close(treeFd);
    errno = error;
    return -1;
  }
  if (anotherMount(place, outer)) {
    close(treeFd);
    if (walkReports) {
      fprintf(stderr, launchermessages::mountInTree, walkPath);
    }
    errno = EXDEV;
    return -1;
  }
  int again = -1;
  if (withHelpers && helpersWanted > 0) {
    again = fcntl(treeFd, F_DUPFD_CLOEXEC, 0);
    if (again >= 0) startHelpers();
  }
  int result = removeInside(treeFd, place);
  int error = errno;
  if (again >= 0) {
    bool outOfDescriptors = result != 0 && error == EMFILE;
    if (outOfDescriptors) result = 0;
    int failure = finishHelpers();
    if (result == 0 && failure != 0) {
      result = -1;
      error = failure;
    }
    // What the subtrees' parents kept while they were being removed, and
    // what walks out of descriptors left.
    if (result == 0 && (helpers.handOvers > 0 || outOfDescriptors)) {
      // The duplicate shares the first walk's place in the directory.
      lseek(again, 0, SEEK_SET);
      result = removeInside(again, place);
      error = errno;
    } else {
      close(again);
    }
  }
  if (result != 0) {
    errno = error;
    return -1;
  }
  // A directory that gained entries meanwhile survives, and so does one
  // whose parent the walk may not change; neither is a failure of the walk.
  unlinkat(parentFd, name, AT_REMOVEDIR);
  if (mountMet) {
    errno = EXDEV;
    return -1;
  }
  return 0;
}

int purgeOpenedTreeAt(int parentFd, const char* name, int treeFd, const char* shownPath) {
  return purgeOpened(parentFd, name, treeFd, shownPath, false);
}

int purgeOpenedTreeOnThreads(int parentFd, const char* name, int treeFd, const char* shownPath) {
  return purgeOpened(parentFd, name, treeFd, shownPath, true);
}

int purgeTreeAt(int parentFd, const char* name, const char* shownPath) {
  int fd = openTreeDirectory(parentFd, name);
  if (fd < 0) return -1;
  return purgeOpenedTreeAt(parentFd, name, fd, shownPath);
}

int purgeTree(const char* path) {
  char parent[pathCapacity];
  size_t length = strlen(path);
  if (length >= pathCapacity) abort();
  memcpy(parent, path, length + 1);
  char* slash = strrchr(parent, '/');
  const char* name = path;
  if (slash == parent) {
    parent[1] = '\0';
    name = path + 1;
  } else if (slash != nullptr) {
    *slash = '\0';
    name = path + (slash - parent) + 1;
  } else {
    memcpy(parent, ".", 2);
  }
  int parentFd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return -1;
  int result = purgeTreeAt(parentFd, name, path);
  int error = errno;
  close(parentFd);
  errno = error;
  return result;
}
