/*
 * The public header as a C program sees it: compiled as ISO C11 against swarmlink-lib.h and linked to the
 * shared library, so that a declaration C cannot parse or a call the library does not export fails the
 * build. The address of every declared function is taken; the build checks that this list names every
 * SWARMLINK_API function of the header. A few calls that need no base station are made as well.
 */
#include "swarmlink-lib.h"

#include <stddef.h>
#include <stdio.h>

/* One pointer type for functions of every signature. C allows the conversion, but a call through
   the wrong type is undefined, so the table's addresses are only compared with NULL. */
typedef void (*AnyFunction)(void);

/* Pairs a function's address with its name as written in the source, which the ENTRY macro makes
   with the # operator, so that a failure can say which function is concerned. */
struct Entry {
  const char *name;
  AnyFunction address;
};

/* clang-format off */
#define ENTRY(function) {#function, (AnyFunction)(function)}
/* clang-format on */

static const struct Entry entries[] = {
    ENTRY(startCommunication),
    ENTRY(stopCommunication),
    ENTRY(stopTransferData),
    ENTRY(resumeTransferData),
    ENTRY(getIdFromAddress),
    ENTRY(setRobotAddresses),
    ENTRY(setRobotAddress),
    ENTRY(setLeftSpeed),
    ENTRY(setRightSpeed),
    ENTRY(setLeftSpeedForAll),
    ENTRY(setRightSpeedForAll),
    ENTRY(setRed),
    ENTRY(setGreen),
    ENTRY(setBlue),
    ENTRY(setRedForAll),
    ENTRY(setGreenForAll),
    ENTRY(setBlueForAll),
    ENTRY(turnOnBackIR),
    ENTRY(turnOffBackIR),
    ENTRY(turnOnFrontIRs),
    ENTRY(turnOffFrontIRs),
    ENTRY(turnOnAllIRs),
    ENTRY(turnOffAllIRs),
    ENTRY(enableTVRemote),
    ENTRY(disableTVRemote),
    ENTRY(enableSleep),
    ENTRY(disableSleep),
    ENTRY(enableObstacleAvoidance),
    ENTRY(disableObstacleAvoidance),
    ENTRY(enableCliffAvoidance),
    ENTRY(disableCliffAvoidance),
    ENTRY(calibrateSensors),
    ENTRY(calibrateSensorsForAll),
    ENTRY(startOdometryCalibration),
    ENTRY(resetFlagTX),
    ENTRY(setSmallLed),
    ENTRY(turnOnSmallLeds),
    ENTRY(turnOffSmallLeds),
    ENTRY(setCompletePacket),
    ENTRY(setCompletePacketForAll),
    ENTRY(getProximity),
    ENTRY(getProximityAmbient),
    ENTRY(getGround),
    ENTRY(getGroundAmbient),
    ENTRY(getAllProximity),
    ENTRY(getAllProximityAmbient),
    ENTRY(getAllGround),
    ENTRY(getAllGroundAmbient),
    ENTRY(getAllProximityFromAll),
    ENTRY(getAllProximityAmbientFromAll),
    ENTRY(getAllGroundFromAll),
    ENTRY(getAllGroundAmbientFromAll),
    ENTRY(getBatteryAdc),
    ENTRY(getBatteryPercent),
    ENTRY(getAccX),
    ENTRY(getAccY),
    ENTRY(getAccZ),
    ENTRY(getSelector),
    ENTRY(getTVRemoteCommand),
    ENTRY(getOdomTheta),
    ENTRY(getOdomXpos),
    ENTRY(getOdomYpos),
    ENTRY(getLeftMotSteps),
    ENTRY(getRightMotSteps),
    ENTRY(getVerticalAngle),
    ENTRY(robotIsCharging),
    ENTRY(robotIsCharged),
    ENTRY(buttonIsPressed),
    ENTRY(getFlagTX),
    ENTRY(getFlagRX),
    ENTRY(getRFQuality),
    ENTRY(resetMessageIsSentFlag),
    ENTRY(messageIsSent),
    ENTRY(waitForUpdate),
    ENTRY(sendMessageToRobot),
    ENTRY(getCommunicationState),
    ENTRY(getAnswerAge),
    ENTRY(stopAllRobots),
    ENTRY(openCommunication),
    ENTRY(closeCommunication),
    ENTRY(usb_send),
    ENTRY(usb_receive),
    ENTRY(speed),
    ENTRY(transferData),
    ENTRY(CommThread),
};

/* Shared by check and the address loop in main. It starts at zero, as static storage does, and
   decides the exit status at the end. */
static int failures;

/* Reports a failed condition and returns, so one run shows every failure instead of ending at the
   first. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c-api-test: FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* Taken from the table itself, so a new ENTRY needs no second number kept in step. */
  const size_t count = sizeof entries / sizeof entries[0];
  size_t i;
  int j;
  const int addresses[3] = {1001, 1002, 1003};
  /* Must stay out of every address registered below, because the checks for unknown robots rest on
     it. */
  const int unknown = 777;
  int prox[8];
  int unchanged = 1;

  /* Read through a volatile pointer, so that the check is made at run time on what the loader bound. */
  for (i = 0; i < count; ++i) {
    /* A compiler may assume that a function's address is never null and drop a plain comparison. */
    const struct Entry *volatile entry = &entries[i];
    if (entry->address == NULL) {
      fprintf(stderr, "c-api-test: %s has no address\n", entry->name);
      ++failures;
    }
  }

  /* Fills rows 0 to 2 in array order, so 1002 gets row 1. The checks from here on share the
     library's table and depend on the order of these calls. */
  setRobotAddresses(addresses, 3);
  check(getIdFromAddress(1002) == 1, "the second address registered is robot 1");
  check(getIdFromAddress(unknown) == -1, "an unregistered address is not found");
  /* From here the table holds 1001, 1002 and 4242, still three robots. */
  setRobotAddress(2, 4242);
  check(getIdFromAddress(4242) == 2, "setRobotAddress gives row 2 a new robot");
  check(getIdFromAddress(1003) == -1, "row 2's previous robot is gone");

  check(getProximity(unknown, 0) == -1, "getProximity of an unknown robot is -1");
  check(getBatteryAdc(unknown) == -1, "getBatteryAdc of an unknown robot is -1");
  check(getOdomTheta(unknown) == -1, "getOdomTheta of an unknown robot is -1");
  /* Unlike the getters around it, this one answers 0 for an unknown robot, so a caller cannot tell
     that from a robot that is not charging. */
  check(robotIsCharging(unknown) == 0, "robotIsCharging of an unknown robot is 0");
  /* Exact comparison is fine here, as -1.0 has an exact floating-point representation. */
  check(getRFQuality(unknown) == -1.0, "getRFQuality of an unknown robot is -1.0");
  check(messageIsSent(unknown) == -1, "messageIsSent of an unknown robot is -1");
  check(waitForUpdate(unknown, 1000) == -1, "waitForUpdate of an unknown robot is -1");
  /* Filled with a value that is neither 0 nor the -1 of the single getters, so that writing either
     of them into the array would show. */
  for (j = 0; j < 8; ++j) prox[j] = 12345;
  getAllProximity(unknown, prox);
  /* Once one element differs, unchanged stays 0 for the rest of the loop. */
  for (j = 0; j < 8; ++j) unchanged = unchanged && prox[j] == 12345;
  check(unchanged, "getAllProximity of an unknown robot writes nothing");

  turnOnBackIR(unknown);
  /* Must run before the same command goes to 1001: the bit is still clear, so a command that
     wrongly landed in the first robot's row would be seen. */
  check(getFlagTX(1001, 0) == 0, "a command for an unknown robot reaches nobody");
  turnOnBackIR(1001);
  check(getFlagTX(1001, 0) == 1, "turnOnBackIR sets bit 0 of flag byte 0");
  /* The top bit is set for a positive speed and the lower seven bits hold the magnitude: 5 becomes
     0x80 + 5 = 0x85, while -5 becomes plain 0x05. */
  check(speed(5) == 0x85 && speed(-5) == 0x05, "speed encodes sign and magnitude");
  check(sendMessageToRobot(1001, 0, 0, 0, NULL, 0, 0, 0, 1000) == -1,
        "sendMessageToRobot without flags is -1");

  check(getCommunicationState() == SWARMLINK_STOPPED, "communication never started reads as stopped");
  check(getAnswerAge(1001) == -1LL, "a robot that never answered has no answer age");
  check(getAnswerAge(unknown) == -1LL, "an unknown robot has no answer age");
  /* Gives one robot a speed other than zero, so the stop that follows is not asked of robots that
     are all at rest. */
  setLeftSpeed(1001, 40);
  /* The result counts the robots whose stop was not confirmed. With no communication none can
     confirm, so all three rows count: 1001, 1002 and 4242. */
  check(stopAllRobots(1000000u) == 3, "stopAllRobots without communication: all three unconfirmed, at once");
  check(getCommunicationState() == SWARMLINK_STOPPED, "stopAllRobots starts nothing");
  /* Programs compile these numbers in, so changing one would break callers built against the
     earlier header. */
  check(SWARMLINK_NO_BASE_STATION == -1 && SWARMLINK_BASE_STATION_LOST == -2 && SWARMLINK_PAUSED == 2 &&
            SWARMLINK_RUNNING == 1,
        "the state constants have their documented values");

  /* Nothing was started: stopping and closing are harmless. */
  stopCommunication();
  /* Neither call has a result to check; the test passes if the program gets beyond them. */
  closeCommunication();

  printf("c-api-test: %u public functions linked, %d failures\n", (unsigned)count, failures);
  /* The count is reduced to 0 or 1 because a POSIX exit status keeps only eight bits: 256 failures
     returned as they are would read as success. */
  return failures == 0 ? 0 : 1;
}
