// Threads that help the main thread with one job: the single decoder's
// writer, the frame workers, the removal's walks and the closer of held
// files. Each job keeps what it hands over in state of its own, guarded by
// its crew's lock; the crew holds what every job needs the same way: threads
// started on static stacks with every signal blocked (signals stay the main
// thread's), a stop flag, the first failure, a wait that no setting of the
// clock stretches, and a join before anything the threads use is cleaned up.
// A thread that cannot start (a limit on processes) is no failure: its work
// stays with the main thread, which also serves termination requests between
// its steps: it never waits on a crew longer than a slice.
//
// Locks. A crew's lock guards its job's state and nothing else; beside the
// crews' locks there is only the held files' lock (directory/). No thread
// holds two of them at once, so no order between them is needed; and no
// file is opened, made or removed under one, so that a slow disk never
// holds up another thread's hand-over.
//
// Descriptors, under the soft limit on open files:
// - launcherOwnDescriptors for the launcher itself: the standard three, the
//   program's file, the run's directory, its mark and the signals' pipe;
// - each unpacking thread: descriptorsPerUnpackingThread (its file, a file
//   cut across frames, its directory), and an equal share of heldFilesLeave
//   less launcherOwnDescriptors for the directories it keeps open;
// - held files: what is left above heldFilesLeave, at most 8192;
// - the removal's walks: what held files leave, less launcherOwnDescriptors.
//   A subtree goes to another walk only while that budget lasts, and held
//   files give theirs back when a walk runs out.
#pragma once

#include <pthread.h>
#include <stddef.h>

inline constexpr unsigned crewCapacity = 16;
inline constexpr unsigned launcherOwnDescriptors = 64;
inline constexpr unsigned descriptorsPerUnpackingThread = 4;
inline constexpr unsigned heldFilesLeave = 256;

struct Crew {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  pthread_t threads[crewCapacity];
  unsigned started;  // threads to join
  // The job is ending: each job says whether its threads finish what is
  // queued first or drop it. Set under the lock; read without it as well.
  bool stopping;
  bool failed;
  int failureErrno;  // the first failure's
  bool monotonic;
};

// Forgets the last job's stop and failure. No thread of the crew runs.
void crewBegin(Crew& crew);
// Starts body(argument) on one more thread of the crew, on the given stack,
// with every signal blocked. false, with errno, when it cannot start.
bool crewStart(Crew& crew, void* (*body)(void*), void* stack, size_t stackSize, void* argument = nullptr);
// Asks every thread to stop and wakes them all.
void crewStop(Crew& crew);
// For checks between steps, without the lock.
bool crewStopping(const Crew& crew);
// With the lock held: records a failure, keeping the first one's errno.
// true when it was the first.
bool crewFail(Crew& crew, int error);
// With the lock held: waits for a change.
void crewWait(Crew& crew);
// With the lock held: waits for a change, at most nanoseconds long.
void crewWaitAtMost(Crew& crew, long nanoseconds);
// Waits for every thread started to end.
void crewJoin(Crew& crew);
