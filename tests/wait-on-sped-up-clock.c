/* waitForUpdate's time-out on a clock that runs faster than the kernel's timers (the program's
 * clock under swarmsim --speed, through libfaketime): the wait must end when its own clock says
 * the time-out has passed, not after the same number of microseconds of the kernel's time.
 * Run with libfaketime preloaded at the rate given as the first argument. No exchange runs (the
 * communication is never started), so nothing but the time-out can end the wait. */
#include "swarmlink-lib.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The kernel's clock, read past libfaketime, which wraps only the C library's clock calls. */
static double wallSeconds(void) {
  struct timespec t;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv) {
  const double rate = argc > 1 ? atof(argv[1]) : 1;
  const unsigned int timeoutUs = 1000000;
  const int address = 4242;
  setRobotAddresses(&address, 1);
  const double start = wallSeconds();
  const int result = waitForUpdate(address, timeoutUs);
  const double took = wallSeconds() - start;
  const double expected = 1.0 / rate;
  printf("waitForUpdate returned %d after %.3f s of wall time (%.3f s expected at x%g)\n", result, took,
         expected, rate);
  /* Within a wide margin of the time-out on the program's clock, and well short of a time-out
   * counted on the kernel's clock. */
  return result == 1 && took < expected * 3 + 0.1 && took < 0.6 ? 0 : 1;
}
