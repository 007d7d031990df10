// The service of a termination request: the program's shutdown and, when
// the grace period runs out, the killing of everything it started.
#include "child.h"
#include "child_state.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

static bool requestServed;

bool serviceTerminationRequest() {
  if (requestServed) return true;
  RecordedRequest recorded = recordedTerminationRequest();
  if (!recorded.requested) return false;
  // The terminal's key reached the running program as well, and the program
  // decides what it means (a prompt cancels a line, say): no grace period.
  if (childPid != 0 && !recorded.forward) return false;
  requestServed = true;
  shutdownChild(recorded.forward);
  return true;
}

int waitRetrying(int pid, int* status, int options) {
  int result;
  do {
    if (status != nullptr) *status = 0;
    result = waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

int collectEndedChildren() {
  int status;
  int result;
  while ((result = waitRetrying(-1, &status, WNOHANG)) > 0) {
    if (result == childPid) {
      childStatus = status;
      childStatusKnown = 1;
    }
  }
  return result;
}

namespace {

enum class PollOutcome { running, collected, alreadyCollected, failed };

PollOutcome pollChild() {
  bool knownBefore = childStatusKnown != 0;
  int result = collectEndedChildren();
  if (childStatusKnown) return knownBefore ? PollOutcome::alreadyCollected : PollOutcome::collected;
  if (result == 0) return PollOutcome::running;
  if (errno == ECHILD) return PollOutcome::alreadyCollected;
  perror("waitpid");
  return PollOutcome::failed;
}

constexpr int64_t nanosecondsPerSecond = 1000000000;
constexpr int64_t pollIntervalNanoseconds = 200000000;
constexpr int64_t gracePeriodNanoseconds = 5 * nanosecondsPerSecond;
// How long the killed tree may take to go; past it, what could not be killed
// (another user's program, say) is left rather than waited for.
constexpr int64_t killTimeoutNanoseconds = 3 * nanosecondsPerSecond;
constexpr int64_t reapPauseNanoseconds = 5000000;

int64_t monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * nanosecondsPerSecond + now.tv_nsec;
}

void sleepFor(int64_t nanoseconds) {
  const timespec interval = {static_cast<time_t>(nanoseconds / nanosecondsPerSecond),
                             static_cast<long>(nanoseconds % nanosecondsPerSecond)};
  nanosleep(&interval, nullptr);
}

// Sends SIGKILL to each process id listed in a /proc children file.
void killListed(int directoryFd, const char* taskName) {
  char path[64];
  snprintf(path, sizeof path, "%s/children", taskName);
  int fd = openat(directoryFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[256];
  long pid = 0;
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got; ++at) {
      if (buffer[at] >= '0' && buffer[at] <= '9') {
        pid = pid * 10 + (buffer[at] - '0');
      } else {
        if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
  close(fd);
}

// SIGKILL to every child of this process, from each thread's children list.
// False when the lists cannot be read.
bool killEveryChild() {
  int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  // The layout of the kernel's linux_dirent64; getdents64 has no wrapper in
  // every C library.
  struct Entry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(8) char listing[1024];
  long got;
  bool listed = false;
  while ((got = syscall(SYS_getdents64, tasks, listing, sizeof listing)) > 0) {
    for (long at = 0; at < got;) {
      const Entry* entry = reinterpret_cast<const Entry*>(listing + at);
      if (entry->name[0] != '.') {
        killListed(tasks, entry->name);
        listed = true;
      }
      at += entry->length;
    }
  }
  close(tasks);
  return listed;
}

// The launcher is the program's subreaper, so the descendants of a killed
// process become its children. Only children are signalled: their ids
// cannot go to another process before they are collected here. Each round
// kills every child and collects what has ended, until none is left.
void killProgramTree() {
  const int64_t deadline = monotonicNanoseconds() + killTimeoutNanoseconds;
  for (;;) {
    bool listed = killEveryChild();
    if (!listed && !childStatusKnown) kill(childPid, SIGKILL);
    if (collectEndedChildren() < 0) return;  // ECHILD: nothing is left
    // Without the lists the other children are unknown; the program is all
    // that can be waited for.
    if (!listed && childStatusKnown) return;
    if (monotonicNanoseconds() >= deadline) return;
    sleepFor(reapPauseNanoseconds);
  }
}

}  // namespace

void shutdownChild(bool sendInterrupt) {
  if (childPid == 0) return;
  if (sendInterrupt) kill(childPid, SIGINT);

  // Measured on the clock: signals that cut the pauses short neither stretch
  // nor shorten the grace period.
  const int64_t deadline = monotonicNanoseconds() + gracePeriodNanoseconds;
  PollOutcome outcome = pollChild();
  while (outcome == PollOutcome::running && monotonicNanoseconds() < deadline) {
    forwardPassedSignals();
    sleepFor(pollIntervalNanoseconds);
    outcome = pollChild();
  }

  // A program that ended in time is collected here or by the launch's wait.
  if (outcome == PollOutcome::running || outcome == PollOutcome::failed) killProgramTree();
}
