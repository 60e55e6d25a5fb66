/*
 * timed-path: reads robot addresses from standard input, one per line (at most 100), and drives
 * every robot along a path timed by its own clock: straight ahead, an arc to the left, straight
 * again, a turn on the spot, then still. It waits with nanosleep and usleep, as a plain controller
 * does, so the path it leaves is the same whatever the rate its clock runs at: the program that
 * shows a faster-than-real-time run keeps the program's time and the world's together.
 */
#define _DEFAULT_SOURCE
#include "swarmlink-lib.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

enum { maxRobots = 100 };

static int addresses[maxRobots];
static int count = 0;

static void driveAll(int left, int right) {
  for (int i = 0; i < count; i++) {
    setLeftSpeed(addresses[i], (signed char)left);
    setRightSpeed(addresses[i], (signed char)right);
  }
}

static void sleepSeconds(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&t, &t) != 0) {}
}

int main(void) {
  while (count < maxRobots && scanf("%d", &addresses[count]) == 1) count++;
  if (count == 0) {
    fprintf(stderr, "timed-path: no robot addresses on standard input\n");
    return 2;
  }
  startCommunication(addresses, count);
  driveAll(30, 30);
  sleepSeconds(2.0);
  driveAll(10, 30);
  usleep(1500000);
  driveAll(25, 25);
  sleepSeconds(1.5);
  driveAll(-20, 20);
  usleep(750000);
  driveAll(0, 0);
  /* The stop must reach the robots before the communication ends. */
  sleepSeconds(0.5);
  stopCommunication();
  return 0;
}
