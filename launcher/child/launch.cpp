#include "child.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include "child_state.h"
#include "support.h"
#include "launcher_messages.h"

namespace {

constexpr int execAttempts = 10;
constexpr useconds_t execBusyPauseMicroseconds = 100000;
constexpr int fallbackPollMilliseconds = 100;
constexpr int forkAttempts = 5;
constexpr useconds_t forkRetryPauseMicroseconds = 2000;

// SIGCHLD as the launcher's caller left it; the program gets it back.
struct sigaction inheritedChildAction;

// A caller that ignores SIGCHLD would make the system discard the child's
// status; the launcher needs it, and it needs to hear of every child's end
// to collect the orphans it adopts, so it takes SIGCHLD for itself.
void takeChildAction() {
  sigaction(SIGCHLD, nullptr, &inheritedChildAction);
  watchChildEnds();
}

[[noreturn]] void becomeProgram(const char* program, char** argv, const char* argv0, pid_t launcher) {
  // The program goes when the launcher goes, even by SIGKILL; a launcher
  // that died before the request was made is seen as a new parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != launcher) _exit(2);

  // A request that reaches this process before the exec would only be
  // recorded in a copy of the flags nobody serves; with the default actions
  // it ends the child and the launcher reports 128 plus the signal.
  restoreCallersSignalActions();
  sigaction(SIGCHLD, &inheritedChildAction, nullptr);

  // An empty vector has no element zero to replace; give the program one.
  char* ownVector[2] = {const_cast<char*>(argv0), nullptr};
  char** arguments = ownVector;
  if (argv[0] != nullptr) {
    argv[0] = ownVector[0];
    arguments = argv;
  }

  int error;
  for (int attempt = 1;; ++attempt) {
    execv(program, arguments);
    error = errno;
    if (error != ETXTBSY) break;
    usleep(execBusyPauseMicroseconds);
    if (attempt == execAttempts) break;
  }
  reportErrno(launchermessages::execFailure, error);
  explainExecFailure(program, error);
  // Never back into the parent's code: no clean-up or stdio flush twice.
  _exit(2);
}

// Waits for the child while serving termination requests. The handler sets
// the request flags and then writes a byte into the wake pipe; this loop
// checks the flags only after draining the pipe, and sleeps only in a poll
// that watches the pipe. A request recorded before the check is served by it;
// one recorded after it leaves a byte that ends the next poll at once. The
// child's end is seen through a pidfd in the same poll; the end of any other
// child (an adopted orphan) through SIGCHLD's byte, and it is collected at
// once. Returns the child's id with its status, or -1 with errno.
int waitForChild(int* status) {
  int processDescriptor = static_cast<int>(syscall(SYS_pidfd_open, childPid, 0));
  int wakeDescriptor = terminationWakeDescriptor();
  // Without a pidfd (older kernels) or a pipe, poll with a timeout instead.
  int timeout = processDescriptor >= 0 && wakeDescriptor >= 0 ? -1 : fallbackPollMilliseconds;

  int result;
  for (;;) {
    forwardPassedSignals();
    serviceTerminationRequest();
    result = collectEndedChildren();
    if (childStatusKnown) {
      *status = childStatus;
      result = childPid;
      break;
    }
    if (result != 0) break;

    pollfd watched[2] = {{wakeDescriptor, POLLIN, 0}, {processDescriptor, POLLIN, 0}};
    if (poll(watched, 2, timeout) < 0 && errno != EINTR) {
      usleep(fallbackPollMilliseconds * 1000);
    }
    if (wakeDescriptor >= 0) {
      char drained[64];
      while (read(wakeDescriptor, drained, sizeof drained) > 0) {
      }
    }
  }

  int error = errno;
  if (processDescriptor >= 0) close(processDescriptor);
  errno = error;
  return result;
}

}  // namespace

int exitStatusFrom(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int launchChild(const char* program, char** argv, const char* argv0, void (*whileWaiting)()) {
  takeChildAction();
  // Orphans of the program become the launcher's children, so that a
  // shutdown can find and kill them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  pid_t launcher = getpid();
  int pid = fork();
  // A thread of the unpacking, joined just now, may count against a limit
  // on processes until the kernel has reaped it, a moment later.
  for (int attempt = 1; pid < 0 && errno == EAGAIN && attempt < forkAttempts; ++attempt) {
    usleep(forkRetryPauseMicroseconds);
    pid = fork();
  }
  if (pid < 0) return -1;  // errno kept: the caller clears up, then reports
  if (pid == 0) becomeProgram(program, argv, argv0, launcher);
  childPid = pid;
  if (whileWaiting != nullptr) whileWaiting();

  int status = 0;
  int exitStatus;
  if (waitForChild(&status) > 0) {
    exitStatus = exitStatusFrom(status);
  } else if (errno == ECHILD) {
    // No status was collected anywhere: nothing to report but success.
    exitStatus = 0;
  } else {
    // The wait itself failed: the program may still run, so it is stopped
    // before its files are removed.
    shutdownChild(false);
    exitStatus = 2;
  }
  return exitStatus;
}
