// Termination signals (SIGINT, SIGQUIT, SIGTERM) and the shutdown sequence.
#pragma once

#include <csignal>

extern int childPid;
extern int childStatusKnown;
extern int childStatus;
extern volatile sig_atomic_t terminationRequested;
extern volatile sig_atomic_t forwardRequested;

void installTerminationHandler();
void onTerminationSignal(int signalNumber, siginfo_t* information, void* context);
// Serves a pending request once. Before a child exists it removes the
// extraction directory and exits with status 2.
void serviceTerminationRequest();
// SIGINT if asked, grace period, SIGKILL, then removal of targetDirectory.
void shutdownAndPurge(bool sendInterrupt);
// waitpid that zeroes status before each attempt and repeats on EINTR.
int waitRetrying(int pid, int* status, int options);
// Read end of the pipe the handler writes a byte into; -1 before install.
int terminationWakeDescriptor();
