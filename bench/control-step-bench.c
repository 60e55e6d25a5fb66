/* One control step of a swarm program, in C: read every robot's proximity sensors, compute the
 * wheel speeds of swarmavoid's obstacle avoidance, set every robot's speeds. control-step-bench.py
 * runs the same step in Python with numpy and runs this program beside it.
 *
 * Usage: control-step-bench ROBOTS STEPS     (addresses 1001 onwards)
 * Prints one line: robots, steps, median, 99th percentile and maximum of a step in microseconds.
 * Communication runs during the steps, as in a real program (under swarmsim, or on hardware). */
#include "swarmlink-lib.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kMaxRobots = 100, kMaxSteps = 1000000 };

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compareDoubles(const void *a, const void *b) {
  const double x = *(const double *)a;
  const double y = *(const double *)b;
  return (x > y) - (x < y);
}

static void controlStep(int robots, int prox[][8], signed char *left, signed char *right) {
  getAllProximityFromAll(prox);
  for (int i = 0; i < robots; ++i) {
    const int ahead = prox[i][0] / 2;
    int rightNear = (ahead + prox[i][1]) / 5;
    int leftNear = (ahead + prox[i][7]) / 5;
    rightNear = rightNear > 60 ? 60 : rightNear;
    leftNear = leftNear > 60 ? 60 : leftNear;
    left[i] = (signed char)(30 - rightNear);
    right[i] = (signed char)(30 - leftNear);
  }
  setLeftSpeedForAll(left);
  setRightSpeedForAll(right);
}

int main(int argc, char **argv) {
  const int robots = argc == 3 ? atoi(argv[1]) : 0;
  const int steps = argc == 3 ? atoi(argv[2]) : 0;
  if (robots < 1 || robots > kMaxRobots || steps < 1 || steps > kMaxSteps) {
    fprintf(stderr, "usage: %s ROBOTS(1..100) STEPS(1..%d)\n", argv[0], kMaxSteps);
    return 2;
  }
  int addresses[kMaxRobots];
  for (int i = 0; i < robots; ++i) {
    addresses[i] = 1001 + i;
  }
  static int prox[kMaxRobots][8];
  static signed char left[kMaxRobots];
  static signed char right[kMaxRobots];
  double *durations = malloc(sizeof(double) * (size_t)steps);
  if (durations == NULL) {
    return 1;
  }
  startCommunication(addresses, robots);
  for (int i = 0; i < steps / 10; ++i) { /* warm up */
    controlStep(robots, prox, left, right);
  }
  for (int i = 0; i < steps; ++i) {
    const double began = nowUs();
    controlStep(robots, prox, left, right);
    durations[i] = nowUs() - began;
  }
  stopAllRobots(500000);
  stopCommunication();
  qsort(durations, (size_t)steps, sizeof(double), compareDoubles);
  printf("%d %d %.3f %.3f %.3f\n", robots, steps, durations[steps / 2], durations[(size_t)steps * 99 / 100],
         durations[steps - 1]);
  free(durations);
  return 0;
}
