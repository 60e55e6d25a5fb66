/*
 * own-names: a program with functions of its own named speed and transferData, as the library's
 * exported helpers are named. Reads robot addresses from standard input (at most 100), drives
 * every robot forward at 30 for 1.5 s, then prints each robot's motor steps:
 *   robot ADDRESS left L right R
 * Its speed() encodes nothing (it returns 0, a stopped wheel) and its transferData() exchanges
 * nothing; when the library's own calls reached them, no robot would move. Exits 1 when a robot
 * did not drive or when anything but this program called its functions.
 */
#include "swarmlink-lib.h"

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

enum { maxRobots = 100, minSteps = 50 };

static int speedCalls;
static int transferCalls;

unsigned char speed(signed char value) {
  (void)value;
  speedCalls++;
  return 0;
}

void transferData(void) { transferCalls++; }

int main(void) {
  int addresses[maxRobots];
  int count = 0;
  while (count < maxRobots && scanf("%d", &addresses[count]) == 1) count++;
  if (count == 0) {
    fprintf(stderr, "own-names: no robot addresses on standard input\n");
    return 2;
  }
  /* The program's own use of its functions. */
  const int ownSpeed = speed(30);
  transferData();

  startCommunication(addresses, count);
  for (int i = 0; i < count; i++) {
    setLeftSpeed(addresses[i], 30);
    setRightSpeed(addresses[i], 30);
  }
  struct timespec wait = {1, 500000000L};
  while (nanosleep(&wait, &wait) != 0) {}
  stopCommunication();

  int failed = 0;
  for (int i = 0; i < count; i++) {
    const int left = getLeftMotSteps(addresses[i]);
    const int right = getRightMotSteps(addresses[i]);
    printf("robot %d left %d right %d\n", addresses[i], left, right);
    if (left < minSteps || right < minSteps) {
      fprintf(stderr, "own-names: robot %d did not drive (%d and %d steps)\n", addresses[i], left, right);
      failed = 1;
    }
  }
  if (ownSpeed != 0 || speedCalls != 1 || transferCalls != 1) {
    fprintf(stderr,
            "own-names: the program's speed() ran %d times and its transferData() %d times, "
            "once each by the program itself\n",
            speedCalls, transferCalls);
    failed = 1;
  }
  return failed;
}
