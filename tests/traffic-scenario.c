/*
 * traffic-scenario [SECONDS]: drives robots 1001 to 1008 with a fixed set of commands for SECONDS
 * (default 1.2), stops communication, then prints what the library read from each robot, one line
 * per robot:
 *   robot ADDRESS prox P0 .. P7 x X y Y theta T left L right R
 * The traffic capture tests run it under swarmsim with SWARMLINK_CAPTURE set and compare the
 * commands and these readings with what the dissector decodes from the capture.
 * Exits 1 when a robot never answered.
 */
#include "swarmlink-lib.h"

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { robotCount = 8 };

static void sleepSeconds(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&t, &t) != 0) {}
}

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.2;
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "traffic-scenario: SECONDS must be above 0 and at most 60\n");
    return 2;
  }
  const int robots[robotCount] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008};
  startCommunication(robots, robotCount);

  /* Forward and backward, colours, flags, small LEDs 0 and 2. */
  setLeftSpeed(1001, 40);
  setRightSpeed(1001, -25);
  setRed(1001, 50);
  setGreen(1001, 20);
  setBlue(1001, 80);
  turnOnFrontIRs(1001);
  enableObstacleAvoidance(1001);
  setSmallLed(1001, 0, 1);
  setSmallLed(1001, 2, 1);
  /* Asleep: its slot goes out in the sleep form. */
  enableSleep(1002);
  /* The ends of the speed range and the other flag bits. */
  setLeftSpeed(1003, -128);
  setRightSpeed(1003, 127);
  setRed(1003, 100);
  setBlue(1003, 7);
  turnOnBackIR(1003);
  enableTVRemote(1003);
  enableCliffAvoidance(1003);
  /* Requests that go out in exactly three packets of the robot's group. */
  calibrateSensors(1005);
  startOdometryCalibration(1006);
  setLeftSpeed(1007, -1);
  setRightSpeed(1007, 1);
  setLeftSpeed(1008, 30);
  setRightSpeed(1008, 30);

  sleepSeconds(seconds);
  stopCommunication();

  int silent = 0;
  for (int i = 0; i < robotCount; i++) {
    const int a = robots[i];
    int prox[8];
    getAllProximity(a, prox);
    printf("robot %d prox %d %d %d %d %d %d %d %d x %d y %d theta %d left %d right %d\n", a, prox[0], prox[1],
           prox[2], prox[3], prox[4], prox[5], prox[6], prox[7], getOdomXpos(a), getOdomYpos(a),
           getOdomTheta(a), getLeftMotSteps(a), getRightMotSteps(a));
    if (getBatteryAdc(a) <= 0) {
      fprintf(stderr, "traffic-scenario: robot %d never reported its battery\n", a);
      silent = 1;
    }
  }
  return silent;
}
