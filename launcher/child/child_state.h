// Inside child supervision only: what the signals, the launch and the
// service of a termination request share. Written by the main flow alone,
// never by the signal handler.
#pragma once

// The running program's process id, 0 before the launch.
extern int childPid;
// Set once the program has been collected, with its wait status.
extern int childStatusKnown;
extern int childStatus;

// Collects every child that has ended: the program (its status is kept) and
// the orphans adopted as subreaper, which would otherwise stay zombies for
// the whole run. Returns waitpid's last result: 0 while children still run,
// -1 with errno (ECHILD: none is left).
int collectEndedChildren();
// From now on the end of any child wakes the wait.
void watchChildEnds();

// SIGINT if asked, then up to the grace period for the program to end, then
// SIGKILL for it and every descendant, collected before returning. A program
// that ended in time is left for the launch's wait to collect.
void shutdownChild(bool sendInterrupt);

// In the child before exec: the dispositions the caller left, for every
// signal the launcher took over.
void restoreCallersSignalActions();
// Sends the program each passed signal as often as it arrived since the last
// call; nothing before the launch or once the program is collected.
void forwardPassedSignals();

// In the child after a failed exec, below the fixed line: one line that
// names the program's path and what is wrong with it (an interpreter that
// does not exist, no "#!" line, no execute permission, a file another
// process has open for writing), naming the very file that refused; none
// where the cause lies past what it can see.
void explainExecFailure(const char* program, int error);
