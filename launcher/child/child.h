// Child supervision: the launcher's signals (termination requests and the
// signals passed on to the program), starting the extracted program, and
// turning its end into the launcher's own.
#pragma once

// From now on a termination signal (SIGINT, SIGQUIT, SIGTERM) is only
// recorded (once armed) and served at the main flow's check points, and the
// signals meant for the program (SIGHUP, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ and
// the real-time signals, unless the caller ignores them) are counted and
// passed on once the program runs.
void installSignalHandler();
// Termination signals are recorded from now on; before, they change nothing.
void armTerminationRequests();

// Serves a recorded request, once: with the program running, a request sent
// by a process sends the program SIGINT, waits up to the grace period and
// then kills it with all its descendants; the terminal's keys, which the
// program heard itself, are left to it. Before the launch any request is
// served. True when a request has been served (now or before), so that a
// caller before the launch ends the run.
bool serviceTerminationRequest();

// Runs program with argv, element zero replaced by argv0 (an empty vector
// gets one), runs whileWaiting (if any) once the program has started, waits
// while serving termination requests and passing signals on, and returns the
// launcher's exit status: the program's code, 128 plus the signal that ended
// it, or 2 when it could not be executed; -1, with errno, when no child could
// be created (nothing has been reported). The program dies with the launcher.
int launchChild(const char* program, char** argv, const char* argv0, void (*whileWaiting)() = nullptr);

// The program's end as an exit status: 128 plus the signal, or the code.
int exitStatusFrom(int waitStatus);

// Ends the launcher with exitStatus, or, as a shell does, by the signal that
// ended the program when that was the terminal's SIGINT or SIGQUIT, which the
// launcher received too: so the caller's loop stops on the key as well.
[[noreturn]] void endLikeProgram(int exitStatus);

// For tests: waitpid that zeroes status before each attempt and repeats on
// EINTR; the read end of the pipe the handler writes a byte into (-1 before
// install); the request flags as recorded so far; how often a passed signal
// arrived.
int waitRetrying(int pid, int* status, int options);
int terminationWakeDescriptor();
struct RecordedRequest {
  bool requested;
  bool forward;  // SIGINT is to be passed on
};
RecordedRequest recordedTerminationRequest();
int recordedArrivals(int signalNumber);
