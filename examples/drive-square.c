/* Drives one robot along a square from its odometry: straight ahead until it has covered one
 * side, then on the spot until its heading has turned 90 degrees to the left, four times.
 * Plain C: the library's header is a C header.
 *
 * Usage: example-drive-square ADDRESS [SIDE_MM]   (SIDE_MM: 50 to 1000, default 200)
 *
 * Odometry is the robot's own dead reckoning from its wheel steps: x and y in millimetres,
 * heading in degrees. It drifts with wheel slip, so each leg is measured from where the last one
 * ended rather than from the start. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep */ /* NOLINT(bugprone-reserved-identifier) */

#include "swarmlink-lib.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum {
  forwardSpeed = 40, /* wheel speed units, -128..127 */
  turnSpeed = 15,
  pollMs = 10,
  legTimeoutMs = 20000 /* a robot that is held or lifted must not keep the program forever */
};

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void setWheels(int address, int left, int right) {
  setLeftSpeed(address, (signed char)left);
  setRightSpeed(address, (signed char)right);
}

/* Heading change from one reading to the next, taking the wrap at +-180 degrees into account. */
static int headingStep(int from, int to) {
  int d = to - from;
  while (d > 180) {
    d -= 360;
  }
  while (d <= -180) {
    d += 360;
  }
  return d;
}

static int driveStraight(int address, double sideMm) {
  const int x0 = getOdomXpos(address);
  const int y0 = getOdomYpos(address);
  const double deadline = nowMs() + legTimeoutMs;
  setWheels(address, forwardSpeed, forwardSpeed);
  while (hypot(getOdomXpos(address) - x0, getOdomYpos(address) - y0) < sideMm) {
    if (nowMs() > deadline) {
      return -1;
    }
    pause_ms(pollMs);
  }
  return 0;
}

static int turnLeft90(int address) {
  int previous = getOdomTheta(address);
  int turned = 0;
  const double deadline = nowMs() + legTimeoutMs;
  setWheels(address, -turnSpeed, turnSpeed);
  while (turned < 90) {
    if (nowMs() > deadline) {
      return -1;
    }
    pause_ms(pollMs);
    const int heading = getOdomTheta(address);
    turned += headingStep(previous, heading);
    previous = heading;
  }
  return 0;
}

int main(int argc, char **argv) {
  char *end = NULL;
  const long address = argc >= 2 ? strtol(argv[1], &end, 10) : -1;
  if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || address < 0 || address > 0xFFFF) {
    fprintf(stderr, "usage: %s ADDRESS [SIDE_MM]\n", argv[0]);
    return 2;
  }
  double side = 200;
  if (argc == 3) {
    side = strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(side >= 50 && side <= 1000)) {
      fprintf(stderr, "%s: SIDE_MM must be a number from 50 to 1000\n", argv[0]);
      return 2;
    }
  }

  int robot = (int)address;
  startCommunication(&robot, 1);
  /* Odometry arrives in the robot's answers: wait for the first one. */
  if (waitForUpdate(robot, 2000000) != 0) {
    fprintf(stderr,
            "robot %d does not answer: is it switched on? If the line above says "
            "\"Could not find/open device\", run swarmlink-doctor.\n",
            robot);
    stopCommunication();
    return 1;
  }
  /* Several answers go by before every kind of sensor block has come in once. */
  pause_ms(200);

  int status = 0;
  for (int leg = 0; leg < 4 && status == 0; ++leg) {
    printf("side %d: from x %d mm, y %d mm, heading %d degrees\n", leg + 1, getOdomXpos(robot),
           getOdomYpos(robot), getOdomTheta(robot));
    fflush(stdout);
    if (driveStraight(robot, side) != 0 || turnLeft90(robot) != 0) {
      fprintf(stderr, "robot %d: odometry stopped changing on side %d\n", robot, leg + 1);
      status = 1;
    }
  }
  setWheels(robot, 0, 0);
  /* Make sure the stop has reached the robot before the radio goes quiet. */
  waitForUpdate(robot, 500000);
  if (status == 0) {
    printf("square done: back at x %d mm, y %d mm, heading %d degrees\n", getOdomXpos(robot),
           getOdomYpos(robot), getOdomTheta(robot));
  }
  stopCommunication();
  return status;
}
