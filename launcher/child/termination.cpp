#include "child.h"
#include "child_state.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int childPid;
int childStatusKnown;
int childStatus;

// Touched by the handler: set once armed, and the two request flags.
static volatile sig_atomic_t extractionBegun;
static volatile sig_atomic_t terminationRequested;
static volatile sig_atomic_t forwardRequested;

// Self-pipe: the handler writes one byte per request into wakePipe[1] and the
// wait for the child polls wakePipe[0]. Both ends are non-blocking, so the
// handler never blocks on a full pipe (a full pipe already wakes the poll) and
// draining never blocks on an empty one. Made before the handler is installed
// and never changed afterwards, so the handler can read them.
static int wakePipe[2] = {-1, -1};
static pid_t launcherProcessId;
static bool requestServed;

static void onTerminationSignal(int signalNumber, siginfo_t* information, void*) {
  if (!extractionBegun) return;
  int savedErrno = errno;
  if (getpid() != launcherProcessId) {
    // The child between fork and its reset of the handlers: nobody would
    // serve a request here, so the signal takes its default action, as it
    // would a moment later.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    errno = savedErrno;
    return;
  }
  // The terminal's keys reach the child directly (same foreground group);
  // only a signal sent by a process is passed on as SIGINT.
  if (information == nullptr || information->si_code != SI_KERNEL) forwardRequested = 1;
  terminationRequested = 1;
  if (wakePipe[1] >= 0) {
    const char byte = 0;
    if (write(wakePipe[1], &byte, 1) < 0) {
      // EAGAIN: the pipe is full, so the wait wakes anyway.
    }
  }
  errno = savedErrno;
}

void installTerminationHandler() {
  launcherProcessId = getpid();
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe the wait falls back to polling with a timeout.
    wakePipe[0] = -1;
    wakePipe[1] = -1;
  }

  struct sigaction action = {};
  action.sa_sigaction = onTerminationSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void armTerminationRequests() { extractionBegun = 1; }

int terminationWakeDescriptor() { return wakePipe[0]; }

RecordedRequest recordedTerminationRequest() {
  return {terminationRequested != 0, forwardRequested != 0};
}

bool serviceTerminationRequest() {
  if (requestServed) return true;
  if (!terminationRequested) return false;
  requestServed = true;
  shutdownChild(forwardRequested != 0);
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

namespace {

enum class PollOutcome { running, collected, alreadyCollected, failed };

PollOutcome pollChild() {
  int status;
  int result = waitRetrying(childPid, &status, WNOHANG);
  if (result == 0) return PollOutcome::running;
  if (result > 0) {
    childStatus = status;
    childStatusKnown = 1;
    return PollOutcome::collected;
  }
  if (errno == ECHILD) return PollOutcome::alreadyCollected;
  perror("waitpid");
  return PollOutcome::failed;
}

constexpr int64_t nanosecondsPerSecond = 1000000000;
constexpr int64_t pollIntervalNanoseconds = 200000000;
constexpr int64_t gracePeriodSeconds = 5;
constexpr int64_t gracePeriodNanoseconds = 0;

}  // namespace

void shutdownChild(bool sendInterrupt) {
  if (childPid != 0) {
    if (sendInterrupt) kill(childPid, SIGINT);

    PollOutcome outcome = pollChild();
    if (outcome == PollOutcome::running) {
      int64_t elapsedSeconds = 0;
      int64_t elapsedNanoseconds = 0;
      const timespec interval = {0, pollIntervalNanoseconds};
      do {
        outcome = pollChild();
        if (outcome != PollOutcome::running) break;
        // An interrupted sleep counts in full, so a stream of signals cannot
        // stretch the grace period.
        nanosleep(&interval, nullptr);
        elapsedNanoseconds += pollIntervalNanoseconds;
        elapsedSeconds += elapsedNanoseconds / nanosecondsPerSecond;
        elapsedNanoseconds %= nanosecondsPerSecond;
      } while (elapsedSeconds < gracePeriodSeconds ||
               (elapsedSeconds == gracePeriodSeconds &&
                elapsedNanoseconds < gracePeriodNanoseconds));
    }

    // Not collected here: the main flow's wait does that.
    if (outcome == PollOutcome::running || outcome == PollOutcome::failed) kill(childPid, SIGKILL);
  }
}
