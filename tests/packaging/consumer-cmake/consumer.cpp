// Registers one robot, lets the communication thread exchange packets with the base station for
// a moment, and checks a few results that do not depend on any robot answering.
// Usage: consumer ADDRESS. Exit status 0 when every check held.
#include <swarmlink-lib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int address = std::atoi(argv[1]);
  startCommunication(&address, 1);
  setRed(address, 250); // cut to 100 by the library
  const bool registered = getIdFromAddress(address) == 0 && getIdFromAddress(address + 1) == -1;
  // No robot answers on a bare base station: the wait ends with its time-out.
  const int waited = waitForUpdate(address, 300000);
  stopCommunication();
  std::printf("consumer: registered %d, waitForUpdate %d, speed(20) 0x%02x\n", registered ? 1 : 0, waited,
              static_cast<unsigned>(speed(20)));
  return registered && waited == 1 && speed(20) == 0x94 ? 0 : 1;
}
