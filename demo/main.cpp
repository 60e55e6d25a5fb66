// swarmavoid: eight robots wander, steering away from whatever their front proximity sensors see,
// and now and then all of them take on one new random colour. SIGINT or SIGTERM stops the robots,
// stops communication and ends the program with 128 + the signal.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "swarmlink-lib.h"

namespace {

constexpr unsigned int numRobots = 8;

// How often the colour changes, counted in passes of the main loop. The loop has no pause, so
// in time this depends only on how fast the library calls return.
constexpr std::uint32_t colourPeriod = 65000;

// How long the robots get to confirm the zero speeds when the program is ended.
constexpr unsigned int stopTimeoutUs = 500000;

// The signal that asked the program to end, or 0. The handler only stores it; the main loop
// reads it on every pass.
volatile sig_atomic_t endSignal = 0;

void requestEnd(int signal) {
  if (endSignal == 0) {
    endSignal = signal;
  }
}

enum class Entry { Address, NotAnInteger, OutOfRange, InputEnded };

// Reads one whitespace-separated token from standard input and takes it as a decimal integer
// (optional sign, digits only). Digits beyond the range of int are still read to the end of the
// token, however many there are, so the whole token is refused and nothing of it is left for the
// next robot.
Entry readAddress(int *address) {
  int c = std::getchar();
  while (c != EOF && std::isspace(c) != 0) {
    c = std::getchar();
  }
  if (c == EOF) {
    return Entry::InputEnded;
  }
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    c = std::getchar();
  }
  // The magnitude, held up to one past the largest an int can take.
  constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  bool digits = false;
  bool letters = false;
  for (; c != EOF && std::isspace(c) == 0; c = std::getchar()) {
    if (std::isdigit(c) == 0) {
      letters = true;
    } else if (!letters) {
      digits = true;
      magnitude = std::min(limit + 1, magnitude * 10 + (c - '0'));
    }
  }
  if (letters || !digits) {
    return Entry::NotAnInteger;
  }
  if (magnitude > (negative ? limit : limit - 1)) {
    return Entry::OutOfRange;
  }
  *address = static_cast<int>(negative ? -magnitude : magnitude);
  return Entry::Address;
}

// Reads robot address k into *address. A token that is not a decimal integer (also one such as
// "12abc", which "%d" alone would cut to 12 and leave the rest for the next robot) or that lies
// outside the range of int is reported and thrown away, and the same robot is asked for again.
// Input that ends early ends the program: without all eight addresses there is nothing to drive,
// and nothing more will ever be typed.
void readRobotAddress(unsigned int k, int *address) {
  for (;;) {
    std::printf("\r\nInsert the robot address %u: ", k);
    // The prompt has no line feed, and stdout is fully buffered when it is not a terminal.
    std::fflush(stdout);
    switch (readAddress(address)) {
    case Entry::Address:
      return;
    case Entry::InputEnded:
      std::fprintf(stderr, "swarmavoid: input ended before robot address %u was given\n", k);
      std::exit(EXIT_FAILURE);
    case Entry::NotAnInteger:
      std::fprintf(stderr, "swarmavoid: robot address %u must be a decimal integer, please type it again\n",
                   k);
      break;
    case Entry::OutOfRange:
      std::fprintf(stderr, "swarmavoid: robot address %u must lie between %d and %d, please type it again\n",
                   k, INT_MIN, INT_MAX);
      break;
    }
  }
}

// From here on SIGINT and SIGTERM end the program through the main loop. Only this thread takes
// them: the library's communication thread, started while they are blocked, keeps them blocked.
void startCommunicationEndingOnSignals(int *robotAddress) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  struct sigaction action {};
  action.sa_handler = requestEnd;
  // Both blocked while either handler runs: when both signals are pending at once (Ctrl-C, then
  // the SIGTERM of whoever ran us, before we got the processor), the kernel delivers the lower
  // one, SIGINT, first, and it is the one recorded.
  action.sa_mask = ending;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Robot index k is the robot typed at prompt k: the addresses are registered in this order.
  startCommunication(robotAddress, static_cast<int>(numRobots));
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

// Stops the robots (the wheels of all eight at 0, confirmed within half a second), then
// communication. Returns the exit status for the signal.
int stopOnSignal(int signal) {
  const int unconfirmed = stopAllRobots(stopTimeoutUs);
  if (unconfirmed > 0) {
    std::fprintf(stderr, "swarmavoid: %d of %u robots did not confirm the stop\n", unconfirmed, numRobots);
  }
  stopCommunication();
  return 128 + signal;
}

// --help and --version are answered before the dialogue, so that asking the program what it is
// does not start it; it takes no other argument. The text has the shape of the other tools' help.
constexpr const char *helpText =
    "Makes eight robots wander and steer away from what their front proximity sensors see; now and\n"
    "then all eight take on one new random colour. Asks for the eight robots' radio addresses on\n"
    "standard input first (\"Insert the robot address 0:\" to 7). SIGINT or SIGTERM stops the robots\n"
    "and ends it.\n"
    "Usage: swarmavoid [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Show the version and exit\n"
    "\n"
    "Exit status: 128 + the signal after SIGINT or SIGTERM (130, 143); 1 when standard input ends\n"
    "before eight addresses were given; 2 wrong usage.\n";

// Returns the exit status when the command line has been answered, or -1 to go on.
int answerCommandLine(int argc, char **argv) {
  if (argc < 2) {
    return -1;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(helpText, stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("swarmavoid %s\n", SWARMLINK_VERSION);
    return 0;
  }
  std::fprintf(stderr,
               "swarmavoid: The following argument was not expected: %s\n"
               "Run with --help for more information.\n",
               argv[1]);
  return 2;
}

} // namespace

// Proximity 0 looks straight ahead and counts for both sides at half weight; 1 looks front right,
// 7 front left. An obstacle on one side slows the opposite wheel, so the robot turns away from it;
// past a sum of 300 the wheel runs backwards at full avoidance speed. The readings are held as
// unsigned words, so a negative reading counts as a very large one.
void avoidObstacles(std::uint32_t *prox, signed char *left, signed char *right) {
  int rightProxSum = static_cast<int>((prox[0] >> 1) + prox[1]);
  int leftProxSum = static_cast<int>((prox[0] >> 1) + prox[7]);
  rightProxSum /= 5;
  leftProxSum /= 5;
  if (rightProxSum > 60) {
    rightProxSum = 60;
  }
  if (leftProxSum > 60) {
    leftProxSum = 60;
  }
  *right = static_cast<signed char>(30 - leftProxSum);
  *left = static_cast<signed char>(30 - rightProxSum);
}

// Every colourPeriod-th call draws one new colour and returns 1; every other call returns 0 and
// touches nothing. One of the three components is forced to 0 three times in four; the order of
// the rand() calls is fixed, so one seed always gives the same colours.
std::uint8_t updateRGB(signed char *red, signed char *green, signed char *blue) {
  static std::uint32_t i = 0;
  i = (i + 1) % colourPeriod;
  if (i != 0) {
    return 0;
  }
  const auto draw = [] { return static_cast<signed char>(std::rand() % 100); };
  const auto rndNum = static_cast<std::uint32_t>(std::rand() % 400);
  if (rndNum < 100) {
    *red = draw();
    *green = draw();
    *blue = 0;
  } else if (rndNum < 200) {
    *red = draw();
    *green = 0;
    *blue = draw();
  } else if (rndNum < 300) {
    *red = 0;
    *green = draw();
    *blue = draw();
  } else {
    *red = draw();
    *green = draw();
    *blue = draw();
  }
  return 1;
}

int main(int argc, char **argv) {
  if (const int status = answerCommandLine(argc, argv); status >= 0) {
    return status;
  }
  int robotAddress[numRobots] = {};
  std::uint32_t robProx[numRobots][8] = {};
  signed char robLSpeed[numRobots] = {};
  signed char robRSpeed[numRobots] = {};
  signed char robRedLed = 0;
  signed char robGreenLed = 0;
  signed char robBlueLed = 0;

  std::srand(static_cast<unsigned int>(std::time(nullptr)));
  for (unsigned int k = 0; k < numRobots; k++) {
    readRobotAddress(k, &robotAddress[k]);
  }

  startCommunicationEndingOnSignals(robotAddress);

  while (endSignal == 0) {
    // The library reports each reading as a signed word; the demo treats it as unsigned.
    getAllProximityFromAll(reinterpret_cast<int(*)[8]>(robProx));
    for (unsigned int k = 0; k < numRobots; k++) {
      avoidObstacles(robProx[k], &robLSpeed[k], &robRSpeed[k]);
    }
    setLeftSpeedForAll(robLSpeed);
    setRightSpeedForAll(robRSpeed);
    if (updateRGB(&robRedLed, &robGreenLed, &robBlueLed) == 1) {
      for (unsigned int k = 0; k < numRobots; k++) {
        setRed(robotAddress[k], static_cast<unsigned char>(robRedLed));
        setGreen(robotAddress[k], static_cast<unsigned char>(robGreenLed));
        setBlue(robotAddress[k], static_cast<unsigned char>(robBlueLed));
      }
    }
  }
  return stopOnSignal(endSignal);
}
