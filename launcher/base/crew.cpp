/*
 * Runs a job's helper threads through one cycle: crewBegin, a crewStart for each thread, crewStop
 * to end them early, then crewJoin, after which the same Crew can begin again. One condition
 * variable, paired with the crew's lock, announces the stop and can carry the job's own changes. A
 * woken thread therefore has to look at its state again before it acts.
 */
#include "crew.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

void crewBegin(Crew& crew) {
  if (!crew.monotonic) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_destroy(&crew.changed);
    pthread_cond_init(&crew.changed, &attributes);
    pthread_condattr_destroy(&attributes);
    crew.monotonic = true;
  }
  crew.started = 0;
  crew.stopping = false;
  crew.failed = false;
  crew.failureErrno = 0;
}

bool crewStart(Crew& crew, void* (*body)(void*), void* stack, size_t stackSize, void* argument) {
  if (crew.started == crewCapacity) {
    errno = EAGAIN;
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
#ifndef __SANITIZE_THREAD__
  pthread_attr_setstack(&attributes, stack, stackSize);
#else
  // The thread sanitizer's own state needs more than these stacks hold.
  (void)stack;
  (void)stackSize;
#endif
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A new thread inherits its creator's signal mask, so everything is blocked before this call;
  // blocking inside body would leave a moment in which the thread could take a signal.
  int error = pthread_create(&crew.threads[crew.started], &attributes, body, argument);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // pthread_create returns its error instead of setting errno. started stays as it was, so
    // crewJoin never touches this slot.
    errno = error;
    return false;
  }
  ++crew.started;
  return true;
}

void crewStop(Crew& crew) {
  pthread_mutex_lock(&crew.lock);
  __atomic_store_n(&crew.stopping, true, __ATOMIC_RELAXED);
  pthread_cond_broadcast(&crew.changed);
  pthread_mutex_unlock(&crew.lock);
}

bool crewStopping(const Crew& crew) { return __atomic_load_n(&crew.stopping, __ATOMIC_RELAXED); }

bool crewFail(Crew& crew, int error) {
  if (crew.failed) return false;
  crew.failed = true;
  crew.failureErrno = error;
  return true;
}

void crewWait(Crew& crew) { pthread_cond_wait(&crew.changed, &crew.lock); }

void crewWaitAtMost(Crew& crew, long nanoseconds) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += nanoseconds / 1000000000;
  until.tv_nsec += nanoseconds % 1000000000;
  // Both parts are below one second, so one carry is enough: 700000000 plus 600000000 becomes
  // 300000000 and a second more. pthread_cond_timedwait refuses a nanosecond field of 1000000000
  // or above.
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&crew.changed, &crew.lock, &until);
}

void crewJoin(Crew& crew) {
  for (unsigned i = 0; i < crew.started; ++i) pthread_join(crew.threads[i], nullptr);
  crew.started = 0;
}
