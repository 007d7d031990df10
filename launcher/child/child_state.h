// Inside child supervision only: what the launch and the service of a
// termination request share. Written by the main flow alone, never by the
// signal handler.
#pragma once

// The running program's process id, 0 before the launch.
extern int childPid;
// Set when the shutdown sequence collected the program, with its status.
extern int childStatusKnown;
extern int childStatus;

// SIGINT if asked, then up to the grace period for the program to end, then
// SIGKILL. Leaves collecting the program to the launch's wait.
void shutdownChild(bool sendInterrupt);
