// The termination handler, the wait primitive and the launch with an empty
// argument vector, inside the test process (state-changing parts in a child).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "process.h"

namespace {

using testsupport::ProcessResult;

// Sends signalNumber to this process with the given origin code.
void sendToSelf(int signalNumber, int code) {
  siginfo_t information;
  std::memset(&information, 0, sizeof information);
  information.si_signo = signalNumber;
  information.si_code = code;
  information.si_pid = getpid();
  information.si_uid = getuid();
  syscall(SYS_rt_sigqueueinfo, getpid(), signalNumber, &information);
}

bool wakeByteWaiting() {
  pollfd fd = {terminationWakeDescriptor(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1;
}

TEST(TerminationHandler, RecordsOnlyOnceExtractionBegan) {
  ProcessResult result = testsupport::runInChild([] {
    installSignalHandler();
    raise(SIGTERM);  // armed, not yet extracting: no effect
    auto recorded = recordedTerminationRequest();
    std::printf("armed: %d %d %d\n", recorded.requested, recorded.forward, wakeByteWaiting());
    armTerminationRequests();
    sendToSelf(SIGINT, SI_KERNEL);  // the terminal's key: not passed on
    recorded = recordedTerminationRequest();
    std::printf("kernel: %d %d %d\n", recorded.requested, recorded.forward, wakeByteWaiting());
    sendToSelf(SIGQUIT, SI_QUEUE);
    recorded = recordedTerminationRequest();
    std::printf("sent: %d %d\n", recorded.requested, recorded.forward);
  });
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.out, "armed: 0 0 0\nkernel: 1 0 1\nsent: 1 1\n");
}

// Passed signals are counted per arrival, except what the kernel sends to a
// launcher that does not lead its session and what the launcher's own failed
// write raises; each counted one wakes the wait.
TEST(SignalHandler, CountsPassedSignalsMeantForTheProgram) {
  ProcessResult result = testsupport::runInChild([] {
    installSignalHandler();
    struct Case {
      const char* name;
      int signalNumber;
      int code;
      int times;
    } cases[] = {
        {"SIGUSR1 queued", SIGUSR1, SI_QUEUE, 3}, {"SIGRTMIN queued", SIGRTMIN, SI_QUEUE, 2},
        {"SIGHUP sent", SIGHUP, SI_USER, 1},     {"SIGHUP from the kernel", SIGHUP, SI_KERNEL, 1},
        {"SIGPIPE sent", SIGPIPE, SI_QUEUE, 1},
    };
    for (const Case& c : cases) {
      while (wakeByteWaiting()) {
        char drained[64];
        if (read(terminationWakeDescriptor(), drained, sizeof drained) <= 0) break;
      }
      for (int i = 0; i < c.times; ++i) {
        if (c.code == SI_USER) {
          // From another process: kill from this one would name it as the sender.
          pid_t sender = fork();
          if (sender == 0) {
            kill(getppid(), c.signalNumber);
            _exit(0);
          }
          waitpid(sender, nullptr, 0);
        } else {
          sendToSelf(c.signalNumber, c.code);
        }
      }
      std::printf("%s: %d %d\n", c.name, recordedArrivals(c.signalNumber), wakeByteWaiting());
    }
    int ends[2];
    if (pipe(ends) != 0) return;
    close(ends[0]);
    errno = 0;
    bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
    std::printf("own write: %d %d\n", failed, recordedArrivals(SIGPIPE));
  });
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.out,
            "SIGUSR1 queued: 3 1\nSIGRTMIN queued: 2 1\nSIGHUP sent: 1 1\nSIGHUP from the kernel: 1 0\n"
            "SIGPIPE sent: 1 1\nown write: 1 1\n");
}

// The byte write fails once the pipe is full; errno must survive that.
TEST(TerminationHandler, KeepsErrnoWhenThePipeIsFull) {
  ProcessResult result = testsupport::runInChild([] {
    installSignalHandler();
    armTerminationRequests();
    for (int i = 0; i < 70000; ++i) raise(SIGTERM);
    errno = EDOM;
    raise(SIGTERM);
    std::printf("%s\n", errno == EDOM ? "kept" : std::strerror(errno));
  });
  EXPECT_EQ(result.out, "kept\n") << result.describe();
}

// A signal that reaches the child before it resets its handlers ends it,
// instead of being recorded in a copy of the flags that nobody serves.
TEST(TerminationHandler, ForkedCopyTakesTheDefaultAction) {
  ProcessResult result = testsupport::runInChild([] {
    installSignalHandler();
    armTerminationRequests();
    // By hand: the runner would reset the handler this copy must inherit.
    pid_t pid = fork();
    if (pid == 0) {
      raise(SIGTERM);
      _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      std::printf("signal %d\n", WTERMSIG(status));
    } else {
      std::printf("exit %d\n", WEXITSTATUS(status));
    }
    std::printf("parent: %d\n", recordedTerminationRequest().requested);
  });
  EXPECT_EQ(result.out, "signal " + std::to_string(SIGTERM) + "\nparent: 0\n") << result.describe();
}

TEST(WaitRetrying, FailedWaitLeavesStatusZero) {
  int status = 12345;
  errno = 0;
  EXPECT_EQ(waitRetrying(getpid(), &status, 0), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(waitRetrying(getpid(), nullptr, WNOHANG), -1);
}

TEST(WaitRetrying, NoHangReportsRunningChildWithStatusZero) {
  testsupport::Process child([] { pause(); });
  pid_t pid = child.pid();
  int status = 777;
  EXPECT_EQ(waitRetrying(pid, &status, WNOHANG), 0);
  EXPECT_EQ(status, 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(waitRetrying(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  child.finish();
}

volatile sig_atomic_t alarms;
void onAlarm(int) { alarms = alarms + 1; }

TEST(WaitRetrying, RepeatsInterruptedWait) {
  struct sigaction action = {};
  struct sigaction previous;
  action.sa_handler = onAlarm;  // no SA_RESTART: a blocked wait fails with EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &previous);
  const itimerval soon = {{0, 0}, {0, 50000}};

  testsupport::Process child([] {
    usleep(400000);
    _exit(9);
  });
  pid_t pid = child.pid();
  // The fixture interrupts a plain waitpid.
  setitimer(ITIMER_REAL, &soon, nullptr);
  int status;
  errno = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), -1);
  EXPECT_EQ(errno, EINTR);

  alarms = 0;
  setitimer(ITIMER_REAL, &soon, nullptr);
  EXPECT_EQ(waitRetrying(pid, &status, 0), pid);
  EXPECT_EQ(alarms, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  sigaction(SIGALRM, &previous, nullptr);
  child.finish();
}

// exec cannot produce an empty vector on current kernels, so launchChild is
// called with one directly.
TEST(LaunchChild, EmptyArgumentVectorGetsTheLauncherPath) {
  ProcessResult result = testsupport::runInChild([&] {
    armTerminationRequests();
    char* argv[] = {nullptr};
    int status = launchChild(ARGS_PROBE, argv, "/opt/app/run");
    std::printf("launchChild=%d\n", status);
  });
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.out.substr(0, result.out.find("ppid=")), "argc=1\narg[0]=</opt/app/run>\n");
  EXPECT_NE(result.out.find("launchChild=0\n"), std::string::npos) << result.out;
}

// A request whose handler runs just before the wait enters poll interrupts
// nothing; only the wake-up can end the wait. Modelled here by letting the
// handler run on another thread while the launching thread blocks SIGTERM.
TEST(LaunchChild, RequestThatInterruptsNoCallStillEndsTheWait) {
  ProcessResult result = testsupport::runInChild([&] {
    installSignalHandler();
    armTerminationRequests();
    std::thread requester([] {
      usleep(300000);
      kill(getpid(), SIGTERM);  // taken by this thread, the only one that allows it
    });
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    // The probe catches SIGINT and exits 7, or exits 5 by itself after 5 s.
    char mode[] = "catch";
    char lifetime[] = "5000";
    char name[] = "probe";
    char* argv[] = {name, mode, lifetime, nullptr};
    int status = launchChild(SIGNAL_PROBE, argv, "/opt/app/run");
    requester.join();
    std::printf("launchChild=%d\n", status);
  });
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_NE(result.out.find("SIGINT sent\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("launchChild=7\n"), std::string::npos) << result.out;
}

}  // namespace
