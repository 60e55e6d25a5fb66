/*
 * clock-edges MODE SECONDS: reads robot addresses from standard input, drives the first robot at
 * speed 20 for SECONDS of its clock, then stops it and ends. How it keeps time is what MODE says,
 * each a way a controller may wait that a faster-than-real-time run must (or cannot) follow:
 *   busy       spins on clock_gettime(CLOCK_MONOTONIC) until SECONDS have passed
 *   raw-sleep  sleeps with the nanosleep system call itself, past the C library
 *   raw-clock  spins on the clock_gettime system call itself, past the C library
 *   cond-wait  waits on a condition variable of CLOCK_MONOTONIC with pthread_cond_clockwait, as
 *              std::condition_variable::wait_for does
 *   fork       forks first: the parent drives the first robot through SWARMSIM1, the child the
 *              second through SWARMSIM2 for twice as long (run under swarmsim --base-stations 2)
 *   exec       the same with a child that execs this program again ("one" below)
 *   one        drives the robot given as a third argument, with nanosleep (the exec'd child)
 */
#define _GNU_SOURCE
#include "swarmlink-lib.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { driveSpeed = 20 };

static double seconds(const struct timespec *t) { return (double)t->tv_sec + (double)t->tv_nsec / 1e9; }

static struct timespec span(double s) {
  struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  return t;
}

static void sleepFor(double s) {
  struct timespec t = span(s);
  while (nanosleep(&t, &t) != 0) {}
}

static void spinOn(int raw, double s) {
  struct timespec t;
  if (raw)
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  else
    clock_gettime(CLOCK_MONOTONIC, &t);
  const double end = seconds(&t) + s;
  do {
    if (raw)
      syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
    else
      clock_gettime(CLOCK_MONOTONIC, &t);
  } while (seconds(&t) < end);
}

static void condWait(double s) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const struct timespec add = span(s);
  deadline.tv_sec += add.tv_sec;
  deadline.tv_nsec += add.tv_nsec;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mutex);
  /* Nothing signals it: only the time-out ends the wait. */
  while (pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline) == 0) {}
  pthread_mutex_unlock(&mutex);
}

/* One robot through one base station: drive, wait as the mode says, stop, end. */
static void drive(int address, const char *station, const char *mode, double s) {
  if (station != NULL) setenv("SWARMLINK_BASE_STATION", station, 1);
  startCommunication(&address, 1);
  setLeftSpeed(address, driveSpeed);
  setRightSpeed(address, driveSpeed);
  if (strcmp(mode, "busy") == 0)
    spinOn(0, s);
  else if (strcmp(mode, "raw-clock") == 0)
    spinOn(1, s);
  else if (strcmp(mode, "raw-sleep") == 0) {
    struct timespec t = span(s);
    syscall(SYS_nanosleep, &t, NULL);
  } else if (strcmp(mode, "cond-wait") == 0)
    condWait(s);
  else
    sleepFor(s);
  setLeftSpeed(address, 0);
  setRightSpeed(address, 0);
  /* The stop must reach the robot before the communication ends. */
  sleepFor(0.5);
  stopCommunication();
}

int main(int argc, char **argv) {
  if (argc < 3 || atof(argv[2]) <= 0) {
    fprintf(stderr, "usage: clock-edges busy|raw-sleep|raw-clock|cond-wait|fork|exec SECONDS < addresses\n"
                    "       clock-edges one SECONDS ADDRESS\n");
    return 2;
  }
  const char *mode = argv[1];
  const double s = atof(argv[2]);
  if (strcmp(mode, "one") == 0) {
    if (argc != 4) return 2;
    drive(atoi(argv[3]), NULL, mode, s);
    return 0;
  }
  int addresses[2];
  int count = 0;
  while (count < 2 && scanf("%d", &addresses[count]) == 1) count++;
  const int forking = strcmp(mode, "fork") == 0 || strcmp(mode, "exec") == 0;
  if (count < (forking ? 2 : 1)) {
    fprintf(stderr, "clock-edges: too few robot addresses on standard input\n");
    return 2;
  }
  if (!forking) {
    drive(addresses[0], NULL, mode, s);
    return 0;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("clock-edges: fork");
    return 1;
  }
  if (child == 0) {
    if (strcmp(mode, "exec") == 0) {
      char twice[32], address[16];
      snprintf(twice, sizeof twice, "%g", 2 * s);
      snprintf(address, sizeof address, "%d", addresses[1]);
      setenv("SWARMLINK_BASE_STATION", "SWARMSIM2", 1);
      execl("/proc/self/exe", argv[0], "one", twice, address, (char *)NULL);
      perror("clock-edges: exec");
      _exit(127);
    }
    drive(addresses[1], "SWARMSIM2", mode, 2 * s);
    _exit(0);
  }
  drive(addresses[0], "SWARMSIM1", mode, s);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "clock-edges: the child did not end well\n");
    return 1;
  }
  return 0;
}
