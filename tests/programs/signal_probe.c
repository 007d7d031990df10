// Test application: writes "ready <pid>", then one line per SIGINT, SIGQUIT
// or SIGTERM it receives, naming the signal and whether the kernel or a
// process sent it ("SIGINT kernel", "SIGINT sent", "SIGRTMIN+1 sent").
//   argv[1]  default: SIGINT ends it by its default action (after its line)
//            catch:   it exits 7, 300 ms after the first SIGINT
//            ignore:  SIGINT is ignored
//            live:    a terminal's SIGINT is reported and changes nothing (as
//                     at a prompt); one sent by a process makes it exit 6
//   argv[2]  optional lifetime in milliseconds; then it exits 5 by itself
// With PROBE_SIGNAL_PARENT set it sends SIGTERM to its parent before "ready".
// With PROBE_CATCH_PASSED set it also reports SIGHUP, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE and the real-time signals.
// With PROBE_OUTPUT set its lines go to that file instead (appended), so
// they survive a terminal's hang-up.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t interrupts;
static volatile sig_atomic_t sentInterrupts;
static int endOnInterrupt;
static int output = 1;

static const struct {
  int number;
  const char* name;
} names[] = {{SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
             {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
             {SIGPROF, "SIGPROF"}, {SIGPIPE, "SIGPIPE"}};

static void writeText(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(output, text, length);
    if (written <= 0) return;
    text += written;
    length -= (size_t)written;
  }
}

static void onSignal(int signalNumber, siginfo_t* information, void* context) {
  (void)context;
  char line[64] = "SIGRTMIN+";
  if (signalNumber >= SIGRTMIN) {
    char offset[8] = {(char)('0' + (signalNumber - SIGRTMIN) / 10), (char)('0' + (signalNumber - SIGRTMIN) % 10)};
    strcat(line, offset[0] == '0' ? offset + 1 : offset);
  }
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (names[i].number == signalNumber) strcpy(line, names[i].name);
  }
  strcat(line, information->si_code == SI_KERNEL ? " kernel\n" : " sent\n");
  writeText(line);
  if (signalNumber != SIGINT) return;
  ++interrupts;
  if (information->si_code != SI_KERNEL) ++sentInterrupts;
  if (endOnInterrupt) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);  // delivered when the handler returns
  }
}

static long long nowMilliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "default";
  long long lifetime = argc > 2 ? atoll(argv[2]) : 0;
  endOnInterrupt = strcmp(mode, "default") == 0;
  int livesOn = strcmp(mode, "live") == 0;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGQUIT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  if (getenv("PROBE_OUTPUT") != NULL) output = open(getenv("PROBE_OUTPUT"), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (getenv("PROBE_CATCH_PASSED") != NULL) {
    for (size_t i = 3; i < sizeof names / sizeof names[0]; ++i) sigaction(names[i].number, &action, NULL);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaction(signalNumber, &action, NULL);
  }
  if (strcmp(mode, "ignore") == 0) {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaction(SIGINT, &action, NULL);
  }

  if (getenv("PROBE_SIGNAL_PARENT") != NULL) kill(getppid(), SIGTERM);

  char ready[64];
  snprintf(ready, sizeof ready, "ready %ld\n", (long)getpid());
  writeText(ready);

  long long start = nowMilliseconds();
  long long firstInterrupt = -1;
  const struct timespec step = {0, 5 * 1000 * 1000};
  for (;;) {
    long long now = nowMilliseconds();
    if (livesOn && sentInterrupts > 0) exit(6);
    if (interrupts > 0 && firstInterrupt < 0 && !livesOn) firstInterrupt = now;
    if (firstInterrupt >= 0 && now - firstInterrupt >= 300) exit(7);
    if (lifetime > 0 && now - start >= lifetime) exit(5);
    nanosleep(&step, NULL);
  }
}
