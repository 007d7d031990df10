/*
 * Defines the process-wide child state and signal flags that the header declares extern.
 */
#include "child/termination.h"
#include <cstdlib>
// TODO(child): not yet built.
int childPid;
int childStatusKnown;
int childStatus;
// A signal handler may store to this type while ordinary code polls it.
volatile sig_atomic_t terminationRequested;
volatile sig_atomic_t forwardRequested;
void installTerminationHandler() {}
void onTerminationSignal(int, siginfo_t*, void*) {}
void serviceTerminationRequest() {}
void shutdownAndPurge(bool) { abort(); }
int waitRetrying(int, int*, int) { abort(); }
int terminationWakeDescriptor() { return -1; }
