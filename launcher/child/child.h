// Child supervision: the termination signals (SIGINT, SIGQUIT, SIGTERM) and
// their service, starting the extracted program, and turning its end into
// the launcher's exit status.
#pragma once

// From now on a termination signal is only recorded (once armed) and served
// at the main flow's check points.
void installTerminationHandler();
// Signals are recorded from now on; before, they change nothing.
void armTerminationRequests();

// Serves a recorded request, once: with the program running, it asks the
// program to stop (SIGINT unless the signal came from the terminal), waits
// up to the grace period and then kills it. True when a request has been
// served (now or before), so that a caller before the launch ends the run.
bool serviceTerminationRequest();

// Runs program with argv, element zero replaced by argv0 (an empty vector
// gets one), runs whileWaiting (if any) once the program has started, waits
// while serving termination requests, and returns the launcher's exit
// status: the program's code, 128 plus the signal that ended it, or 2 when
// it could not be started.
int launchChild(const char* program, char** argv, const char* argv0, void (*whileWaiting)() = nullptr);

// The program's end as an exit status: 128 plus the signal, or the code.
int exitStatusFrom(int waitStatus);

// For tests: waitpid that zeroes status before each attempt and repeats on
// EINTR; the read end of the pipe the handler writes a byte into (-1 before
// install); the request flags as recorded so far.
int waitRetrying(int pid, int* status, int options);
int terminationWakeDescriptor();
struct RecordedRequest {
  bool requested;
  bool forward;  // SIGINT is to be passed on
};
RecordedRequest recordedTerminationRequest();
