/*
 * drive-straight SPEED: reads robot addresses from standard input, one per line (at most 100), starts
 * communication with them and drives every wheel at SPEED, with no steering at all, until it is ended
 * by a signal. Run under swarmsim --feed-addresses it is the baseline that obstacle avoidance is
 * measured against, and the load for measuring the exchange rate at 8 and at 100 robots.
 */
#include "swarmlink-lib.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { maxRobots = 100 };

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: drive-straight SPEED < addresses\n");
    return 2;
  }
  const int speed = atoi(argv[1]);
  if (speed < -127 || speed > 127) {
    fprintf(stderr, "drive-straight: speed must be -127..127\n");
    return 2;
  }
  int addresses[maxRobots];
  int count = 0;
  while (count < maxRobots && scanf("%d", &addresses[count]) == 1) count++;
  if (count == 0) {
    fprintf(stderr, "drive-straight: no robot addresses on standard input\n");
    return 2;
  }

  startCommunication(addresses, count);
  signed char speeds[maxRobots];
  for (int i = 0; i < maxRobots; i++) speeds[i] = (signed char)speed;
  setLeftSpeedForAll(speeds);
  setRightSpeedForAll(speeds);
  /* The communication thread carries the speeds on; this thread only waits for its end. */
  for (;;) pause();
}
