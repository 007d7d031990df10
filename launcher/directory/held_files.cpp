// Files of the run's tree stay referenced until the tree is removed. Removing
// a held file then only takes its name away; its inode and page-cache pages
// are freed when the reference is closed, which a second thread does while
// the walk goes on. For a tree of thousands of files that is most of the
// removal's time. The references are O_PATH: they neither count as an open
// for writing (the program may still execute the file) nor change anything
// on disk, so whether and when one is closed never alters what is removed.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "crew.h"
#include "extraction_directory.h"
#include "resources.h"
#include "support.h"

namespace {

constexpr unsigned heldCapacity = 8192;
// Open addressing from inode number to held file; a power of two.
constexpr unsigned slotCount = 2 * heldCapacity;

struct HeldFile {
  ino_t inode;
  int fd;  // -1 once claimed for closing
  bool queued;  // for closing; a file of several names is queued once
};

pthread_mutex_t holdLock = PTHREAD_MUTEX_INITIALIZER;
bool holdingWanted;
// 0: nothing is held. Lowered under holdLock while writing threads read it
// without: atomic, and the unlocked read only a hint, checked again under the
// lock.
unsigned heldLimit;
unsigned heldCount;
HeldFile held[heldCapacity];
unsigned short slots[slotCount];  // index + 1 into held; 0 is free

// The removal's side: the walk queues the files whose names it removed, and
// the closer closes them; at the end both close what is left. The crew's one
// thread is the closer; its stop says the walk is done, and the closer
// finishes the queue first.
struct Release {
  Crew crew;
  unsigned queue[heldCapacity];
  unsigned queued;
  unsigned taken;
  bool closerWaiting;
  bool closerRunning;  // set before the walks start, read by them
  unsigned sweepNext;
};
Release release;

// One closer, whatever the threads that walk: more closed no faster
// (docs/benchmarks.md).
constexpr size_t closerStackSize = 65536;
alignas(4096) unsigned char closerStack[closerStackSize];

}  // namespace

// Local file systems, where a name removed from a held file is simply gone.
// Network and FUSE file systems instead rename a file still open elsewhere
// to a hidden name in its directory, which would then outlive the removal.
static bool holdsOn(int directoryFd) {
  struct statfs place;
  if (fstatfs(directoryFd, &place) != 0) return false;
  switch (static_cast<unsigned long>(place.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

static unsigned slotOf(ino_t inode) {
  return static_cast<unsigned>((inode * 0x9E3779B97F4A7C15ull) >> 40) & (slotCount - 1);
}

// The removal (tree_guard.h) gives held files back when it runs out of
// descriptors and lets each go as it unlinks it.
static void lendToRemoval() {
  setRemovalHooks({heldFileCount, giveBackHeldFiles, releaseHeldFile});
}

void removeOnThreads(unsigned threads) {
  lendToRemoval();
  shareRemoval(threads);
}

void holdFilesForRemoval() { holdingWanted = true; }

bool startHoldingFiles(int directoryFd) {
  lendToRemoval();
  __atomic_store_n(&heldLimit, 0u, __ATOMIC_RELAXED);
  if (!holdingWanted || !holdsOn(directoryFd)) return false;
  // Beside the held files, heldFilesLeave descriptors for everything else
  // (crew.h).
  uint64_t soft = descriptorSoftLimit(0);
  if (soft <= heldFilesLeave) return false;
  uint64_t usable = soft - heldFilesLeave;
  unsigned limitNow = usable < heldCapacity ? static_cast<unsigned>(usable) : heldCapacity;
  // The descriptor table grows now, while the launcher has one thread: the
  // kernel waits for a grace period of RCU (milliseconds) on every growth of
  // a table that threads share.
  int high = fcntl(directoryFd, F_DUPFD_CLOEXEC, static_cast<int>(limitNow + heldFilesLeave - 1));
  if (high < 0) return false;
  close(high);
  __atomic_store_n(&heldLimit, limitNow, __ATOMIC_RELAXED);
  return true;
}

void holdWrittenFile(int parentFd, const char* name, int fileFd) {
  if (__atomic_load_n(&heldCount, __ATOMIC_RELAXED) >= __atomic_load_n(&heldLimit, __ATOMIC_RELAXED)) return;
  struct stat info;
  if (fstat(fileFd, &info) != 0) return;
  int fd = openat(parentFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Threads that unpack frames side by side hold files at the same time.
  pthread_mutex_lock(&holdLock);
  if (heldCount >= heldLimit) {
    pthread_mutex_unlock(&holdLock);
    close(fd);
    return;
  }
  unsigned index = heldCount;
  __atomic_store_n(&heldCount, index + 1, __ATOMIC_RELAXED);
  held[index] = {info.st_ino, fd, false};
  unsigned slot = slotOf(info.st_ino);
  while (slots[slot] != 0) slot = (slot + 1) & (slotCount - 1);
  slots[slot] = static_cast<unsigned short>(index + 1);
  pthread_mutex_unlock(&holdLock);
}

unsigned heldFileCount() { return heldCount; }

unsigned giveBackHeldFiles(unsigned count) {
  pthread_mutex_lock(&holdLock);
  // No more are held: the descriptors are needed elsewhere.
  __atomic_store_n(&heldLimit, heldCount, __ATOMIC_RELAXED);
  unsigned closed = 0;
  for (unsigned index = heldCount; index-- > 0 && closed < count;) {
    int fd = __atomic_exchange_n(&held[index].fd, -1, __ATOMIC_ACQ_REL);
    if (fd < 0) continue;
    close(fd);
    ++closed;
  }
  pthread_mutex_unlock(&holdLock);
  return closed;
}

static void closeHeld(unsigned index) {
  int fd = __atomic_exchange_n(&held[index].fd, -1, __ATOMIC_ACQ_REL);
  if (fd >= 0) close(fd);
}

// Closes the held files that nobody has claimed yet: those replaced or moved
// by the program, and those whose names the walk did not reach.
static void closeUnclaimed() {
  for (;;) {
    unsigned index = __atomic_fetch_add(&release.sweepNext, 1, __ATOMIC_RELAXED);
    if (index >= heldCount) return;
    closeHeld(index);
  }
}

static void* closeReleased(void*) {
  Release& r = release;
  pthread_mutex_lock(&r.crew.lock);
  for (;;) {
    while (r.taken == r.queued && !r.crew.stopping) {
      r.closerWaiting = true;
      crewWait(r.crew);
      r.closerWaiting = false;
    }
    if (r.taken == r.queued) break;
    unsigned from = r.taken;
    unsigned to = r.queued;
    r.taken = to;
    pthread_mutex_unlock(&r.crew.lock);
    for (unsigned i = from; i < to; ++i) closeHeld(r.queue[i]);
    pthread_mutex_lock(&r.crew.lock);
  }
  pthread_mutex_unlock(&r.crew.lock);
  closeUnclaimed();
  return nullptr;
}

void releaseHeldFile(ino_t inode) {
  Release& r = release;
  if (!r.closerRunning) return;  // closed at the end, if at all
  for (unsigned slot = slotOf(inode); slots[slot] != 0; slot = (slot + 1) & (slotCount - 1)) {
    unsigned index = slots[slot] - 1u;
    if (held[index].inode != inode) continue;
    // Walking threads may meet two names of one file at once.
    pthread_mutex_lock(&r.crew.lock);
    if (held[index].queued) {
      pthread_mutex_unlock(&r.crew.lock);
      return;
    }
    held[index].queued = true;
    r.queue[r.queued++] = index;
    if (r.closerWaiting) pthread_cond_signal(&r.crew.changed);
    pthread_mutex_unlock(&r.crew.lock);
    return;
  }
}

static void startReleasing() {
  Release& r = release;
  r.queued = r.taken = r.sweepNext = 0;
  crewBegin(r.crew);
  // Without the thread everything is closed at the walk's end.
  r.closerRunning = crewStart(r.crew, closeReleased, closerStack, sizeof closerStack);
}

static void finishReleasing() {
  Release& r = release;
  crewStop(r.crew);
  closeUnclaimed();
  crewJoin(r.crew);
  r.closerRunning = false;
  heldCount = 0;
  memset(slots, 0, sizeof slots);
}

int purgeTreeReleasingHeldFiles(int parentFd, const char* name, int treeFd, const char* shownPath) {
  if (heldCount == 0) return purgeOpenedTreeOnThreads(parentFd, name, treeFd, shownPath);
  startReleasing();
  int result = purgeOpenedTreeOnThreads(parentFd, name, treeFd, shownPath);
  int error = errno;
  finishReleasing();
  errno = error;
  return result;
}
