// One handler for every signal the launcher takes: it only records (a
// request flag or a per-signal count) and writes a byte into the self-pipe
// that the wait polls; the main flow acts on what was recorded.
#include "child.h"
#include "child_state.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Signals whose default action would end the launcher while the program
// runs on; they are meant for the program. The real-time signals join them
// at run time, as the C library numbers them.
constexpr int passedStandardSignals[] = {SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                                         SIGPIPE, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU,   SIGXFSZ};

// Touched by the handler: set once armed, the request flags, the terminal
// keys that arrived, and how often each passed signal arrived.
volatile sig_atomic_t extractionBegun;
volatile sig_atomic_t terminationRequested;
volatile sig_atomic_t forwardRequested;
volatile sig_atomic_t keyFromTerminal[NSIG];
volatile sig_atomic_t received[NSIG];

// Written before the handler is installed, read by it afterwards.
bool passed[NSIG];
bool leadsSession;
pid_t launcherProcessId;

// Self-pipe: the handler writes one byte per signal into wakePipe[1] and the
// wait for the child polls wakePipe[0]. Both ends are non-blocking, so the
// handler never blocks on a full pipe (a full pipe already wakes the poll) and
// draining never blocks on an empty one.
int wakePipe[2] = {-1, -1};

// Main flow only: how many of each passed signal the program has been sent.
sig_atomic_t forwarded[NSIG];

bool isTerminationSignal(int signalNumber) {
  return signalNumber == SIGINT || signalNumber == SIGQUIT || signalNumber == SIGTERM;
}

// Whether a passed signal is meant for the program. The kernel's hang-up
// reaches only a session's leader, so a leading launcher passes it on; any
// other signal the kernel sends went to the program's group too, or concerns
// the launcher's own limits. A failed write of the launcher's own (SIGPIPE,
// SIGXFSZ) names the launcher as its sender; the write reports the failure.
bool meantForProgram(int signalNumber, const siginfo_t* information) {
  if (information == nullptr) return true;
  if (information->si_code == SI_KERNEL) return signalNumber == SIGHUP && leadsSession;
  return !(information->si_code == SI_USER && information->si_pid == launcherProcessId);
}

void onSignal(int signalNumber, siginfo_t* information, void*) {
  bool termination = isTerminationSignal(signalNumber);
  if (termination && !extractionBegun) return;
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
  if (termination) {
    // The terminal's keys reach the child directly (same foreground group);
    // only a signal sent by a process is passed on as SIGINT.
    if (information == nullptr || information->si_code != SI_KERNEL) {
      forwardRequested = 1;
    } else {
      keyFromTerminal[signalNumber] = 1;
    }
    terminationRequested = 1;
  } else {
    if (!meantForProgram(signalNumber, information)) {
      errno = savedErrno;
      return;
    }
    received[signalNumber] = received[signalNumber] + 1;
  }
  if (wakePipe[1] >= 0) {
    const char byte = 0;
    if (write(wakePipe[1], &byte, 1) < 0) {
      // EAGAIN: the pipe is full, so the wait wakes anyway.
    }
  }
  errno = savedErrno;
}

// The kernel's real-time signals start at 32; a C library may keep the first
// few for its threads and refuse them to sigaction (musl keeps 32 to 34,
// glibc 32 and 33). A process of a glibc system sends SIGRTMIN as 34, so a
// launcher built with musl takes the ones below its own SIGRTMIN from the
// kernel directly: it has no threads that would need them.
constexpr int kernelRealTimeMin = 32;
#ifdef __GLIBC__
bool takenFromKernel(int) { return false; }
#else
bool takenFromKernel(int signalNumber) { return signalNumber >= kernelRealTimeMin && signalNumber < SIGRTMIN; }
#endif

extern "C" void vandolinSignalReturn();
// The kernel returns from a handler through the restorer it is given.
#if defined(__x86_64__)
asm(".text\n"
    ".type vandolinSignalReturn,@function\n"
    "vandolinSignalReturn:\n"
    "  mov $15, %rax\n"  // rt_sigreturn
    "  syscall\n"
    ".size vandolinSignalReturn,.-vandolinSignalReturn\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".p2align 2\n"
    ".type vandolinSignalReturn,%function\n"
    "vandolinSignalReturn:\n"
    "  mov x8, #139\n"  // rt_sigreturn
    "  svc #0\n"
    ".size vandolinSignalReturn,.-vandolinSignalReturn\n");
#else
#error "no signal return for this machine"
#endif

struct KernelAction {
  void* handler;
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr unsigned long kernelRestorerFlag = 0x04000000;

// sigaction for every signal number, the ones the C library keeps included.
int setKernelAction(int signalNumber, const struct sigaction* action, struct sigaction* old) {
  if (!takenFromKernel(signalNumber)) return sigaction(signalNumber, action, old);
  KernelAction next = {};
  KernelAction previous = {};
  if (action != nullptr) {
    next.handler = (action->sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action->sa_sigaction)
                                                        : reinterpret_cast<void*>(action->sa_handler);
    next.flags = static_cast<unsigned long>(action->sa_flags) | kernelRestorerFlag;
    next.restorer = vandolinSignalReturn;
  }
  long result = syscall(SYS_rt_sigaction, signalNumber, action != nullptr ? &next : nullptr, &previous,
                        sizeof next.mask);
  if (result == 0 && old != nullptr) {
    *old = {};
    old->sa_handler = reinterpret_cast<void (*)(int)>(previous.handler);
  }
  return static_cast<int>(result);
}

void setAction(int signalNumber, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  setKernelAction(signalNumber, &action, nullptr);
}

}  // namespace

void installSignalHandler() {
  launcherProcessId = getpid();
  leadsSession = getsid(0) == launcherProcessId;
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe the wait falls back to polling with a timeout.
    wakePipe[0] = -1;
    wakePipe[1] = -1;
  }

  struct sigaction action = {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    bool candidate = (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX) || takenFromKernel(signalNumber);
    for (int standard : passedStandardSignals) candidate = candidate || standard == signalNumber;
    if (!candidate) continue;
    // Ignored by the caller (as nohup leaves SIGHUP): stays ignored, here and
    // in the program.
    struct sigaction inherited;
    if (setKernelAction(signalNumber, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
    passed[signalNumber] = true;
  }
  // Passed signals may come often (timers, profilers); calls they interrupt
  // during extraction are restarted.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (passed[signalNumber]) setKernelAction(signalNumber, &action, nullptr);
  }
}

void armTerminationRequests() { extractionBegun = 1; }

namespace {
// The program's own end wakes the wait through its process descriptor.
void onChildEnded(int, siginfo_t* information, void*) {
  if (information != nullptr && information->si_pid == childPid) return;
  int savedErrno = errno;
  if (wakePipe[1] >= 0) {
    const char byte = 0;
    if (write(wakePipe[1], &byte, 1) < 0) {
      // EAGAIN: the pipe is full, so the wait wakes anyway.
    }
  }
  errno = savedErrno;
}
}  // namespace

void watchChildEnds() {
  struct sigaction action = {};
  action.sa_sigaction = onChildEnded;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

int terminationWakeDescriptor() { return wakePipe[0]; }

RecordedRequest recordedTerminationRequest() {
  return {terminationRequested != 0, forwardRequested != 0};
}

int recordedArrivals(int signalNumber) { return received[signalNumber]; }

void restoreCallersSignalActions() {
  setAction(SIGINT, SIG_DFL);
  setAction(SIGQUIT, SIG_DFL);
  setAction(SIGTERM, SIG_DFL);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (passed[signalNumber]) setAction(signalNumber, SIG_DFL);
  }
}

void forwardPassedSignals() {
  if (childPid == 0 || childStatusKnown) return;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (!passed[signalNumber]) continue;
    while (forwarded[signalNumber] != received[signalNumber]) {
      kill(childPid, signalNumber);
      forwarded[signalNumber] = forwarded[signalNumber] + 1;
    }
  }
}

void endLikeProgram(int exitStatus) {
  if (childStatusKnown && WIFSIGNALED(childStatus)) {
    int signalNumber = WTERMSIG(childStatus);
    if ((signalNumber == SIGINT || signalNumber == SIGQUIT) && keyFromTerminal[signalNumber]) {
      fflush(nullptr);
      // The program has dumped its core if it was to; the launcher's own
      // would only be noise. A core_pattern pipe ignores the limit, hence
      // the dumpable flag as well.
      rlimit noCore;
      if (getrlimit(RLIMIT_CORE, &noCore) == 0) {
        noCore.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &noCore);
      }
      prctl(PR_SET_DUMPABLE, 0);
      setAction(signalNumber, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, signalNumber);
      sigprocmask(SIG_UNBLOCK, &only, nullptr);
      raise(signalNumber);
    }
  }
  exit(exitStatus);
}
